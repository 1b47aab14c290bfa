// Copies of the real installer that do not hold the whole client (a download cut
// short), or hold other bytes at its length (a download tool that set the length
// first and was cut off, leaving zeros), refuse before anything is stopped,
// moved or written; a copy with bytes
// added after the client (as a signature adds them) installs as it is.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::readFile;

const std::string kCaption(quev::texts::kFailureCaption);
const std::string kOldImage = "MZ the installed client of an earlier version";
const size_t kHeaderSize = 217;

class DamagedInstaller : public testing::Test {
protected:
    void SetUp() override {
        root = wintest::freshDir(wintest::testDir());
        tools = wintest::standInTools(root + L"\\tools");
        log = root + L"\\log.txt";
        installer = readFile(wintest::installerPath()).value_or("");
        program = readFile(wintest::buildFile(L"setup\\quev-setup\\quev-setup-program.exe")).value_or("");
        client = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("");
        ASSERT_GT(program.size(), 0u);
        ASSERT_EQ(installer.size(), program.size() + kHeaderSize + 7 + client.size());
    }

    // The bytes saved as an installer of its own in a fresh download folder, run
    // with a sandbox profile (with an install of an earlier version, or none)
    // and the stand-in tools first in PATH.
    struct Outcome {
        wintest::RunResult run;
        std::vector<wintest::Dialog> dialogs;
        std::wstring path;
        wintest::Sandbox box;
    };
    Outcome runCopy(const std::string& bytes, const std::wstring& args, bool previousInstall, int row) {
        Outcome o;
        const std::wstring dir = wintest::freshDir(root + L"\\" + std::to_wstring(row));
        o.box = wintest::makeSandbox(dir + L"\\profile");
        if (previousInstall) {
            EXPECT_TRUE(wintest::makeDirs(o.box.installDir));
            EXPECT_TRUE(wintest::writeFile(o.box.exePath, kOldImage));
            EXPECT_TRUE(wintest::writeFile(o.box.installDir + L"\\version.txt", "0.8.155"));
        }
        o.path = dir + L"\\download\\quev-setup.exe";
        EXPECT_TRUE(wintest::makeDirs(dir + L"\\download"));
        EXPECT_TRUE(wintest::writeFile(o.path, bytes));
        wintest::removeFileIfAny(log);
        wintest::DialogReader reader;
        o.run = wintest::run(o.path, args,
                             {{L"LOCALAPPDATA", o.box.localAppData},
                              {L"PATH", tools + L";" + wintest::envValue(L"PATH")},
                              {L"QUEV_REPORT_LOG", log}});
        o.dialogs = reader.dialogs();
        return o;
    }

    // The copy was refused for `reason` (the one dialog, "写入客户端失败: read
    // <its path>: <reason>", exit status 1) before anything was started (no taskkill,
    // explorer or PowerShell), moved or written: the earlier install as it was,
    // or no install folder at all, and no shortcut.
    void expectRefusedAndNothingChanged(const Outcome& o, const std::string& reason, bool previousInstall) const {
        ASSERT_TRUE(o.run.started);
        EXPECT_EQ(o.run.exitCode, 1u);
        const std::string text =
            std::string(texts::kWriteFailed) + ": read " + wintest::narrow(o.path) + ": " + reason;
        EXPECT_EQ(o.dialogs, (std::vector<wintest::Dialog>{{kCaption, text}}));
        EXPECT_TRUE(wintest::readRecords(log).empty()) << "something was started";
        if (previousInstall) {
            EXPECT_EQ(readFile(o.box.exePath), kOldImage);
            EXPECT_EQ(readFile(o.box.installDir + L"\\version.txt"), "0.8.155");
            EXPECT_FALSE(wintest::fileExists(o.box.exePath + L".previous"));
            EXPECT_FALSE(wintest::fileExists(o.box.exePath + L".new"));
            EXPECT_FALSE(wintest::fileExists(o.box.installDir + L"\\version.txt.previous"));
        } else {
            EXPECT_FALSE(wintest::dirExists(o.box.localAppData + L"\\MireloCloud")) << "the folder was made";
        }
        for (const auto& link : o.box.links) EXPECT_FALSE(wintest::fileExists(link)) << wintest::narrow(link);
    }

    std::wstring root, tools, log;
    std::string installer, program, client;
};

TEST_F(DamagedInstaller, ACopyCutShortChangesNothing) {
    const std::string missing(texts::kPayloadMissing);
    const auto incomplete = [&](size_t have) {
        return std::string(texts::kPayloadIncomplete) + std::string(texts::kBytesHave) + std::to_string(have) +
               std::string(texts::kBytesNeed) + std::to_string(installer.size()) + std::string(texts::kBytesEnd);
    };
    const size_t stampAt = program.size() + kHeaderSize;
    const struct {
        const char* name;
        size_t length;
        bool previousInstall;
        std::string reason;
    } cases[] = {
        {"the program alone", program.size(), true, missing},
        {"cut in the header", program.size() + 20, true, missing},
        {"cut in the stamp", stampAt + 3, true, incomplete(stampAt + 3)},
        {"cut in the client", installer.size() / 2, true, incomplete(installer.size() / 2)},
        {"one byte short", installer.size() - 1, true, incomplete(installer.size() - 1)},
        {"one byte short, nothing installed yet", installer.size() - 1, false, incomplete(installer.size() - 1)},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runCopy(installer.substr(0, c.length), L"--update", c.previousInstall, row++);
        ASSERT_NO_FATAL_FAILURE(expectRefusedAndNothingChanged(o, c.reason, c.previousInstall));
    }
}

TEST_F(DamagedInstaller, ACopyOfTheRightLengthWithOtherBytesChangesNothing) {
    const std::string missing(texts::kPayloadMissing);
    const size_t imageAt = program.size() + kHeaderSize + 7;
    std::string zeroedTail = installer;
    std::fill(zeroedTail.begin() + imageAt + client.size() / 2, zeroedTail.end(), '\0');
    std::string oneByte = installer;
    oneByte[imageAt + 100] = char(oneByte[imageAt + 100] ^ 0x20);
    std::string stampByte = installer;
    stampByte[imageAt - 1] = '7';  // "0.8.157"
    const struct {
        const char* name;
        const std::string& bytes;
        bool previousInstall;
    } cases[] = {
        {"the client's second half zeroed, an update", zeroedTail, true},
        {"the client's second half zeroed, a first install", zeroedTail, false},
        {"one byte of the client changed", oneByte, true},
        {"the stamp changed", stampByte, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), installer.size());
        const Outcome o = runCopy(c.bytes, L"--update", c.previousInstall, row++);
        ASSERT_NO_FATAL_FAILURE(expectRefusedAndNothingChanged(o, missing, c.previousInstall));
    }
}

TEST_F(DamagedInstaller, BytesAddedAfterTheClientChangeNothingItInstalls) {
    const Outcome o = runCopy(installer + std::string(4096, '\x5A'), L"--update --no-launch", true, 0);
    EXPECT_EQ(o.run.exitCode, 0u);
    EXPECT_TRUE(o.dialogs.empty());
    EXPECT_TRUE(readFile(o.box.exePath) == client) << "the installed client is not the sample client";
    EXPECT_EQ(readFile(o.box.installDir + L"\\version.txt"), "0.8.156");
    EXPECT_EQ(readFile(o.box.exePath + L".previous"), kOldImage);
}

}  // namespace
