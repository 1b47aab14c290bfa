// The deployment as the real installer does it under Wine, run with --no-launch:
// first install, reinstall over a running client, updates with their backups, and
// the failures that end in the dialog.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "texts.h"
#include "wintest.h"

namespace {

namespace texts = quev::texts;

using wintest::content;
using wintest::Dialog;
using wintest::put;
using wintest::readFile;
using wintest::systemText;

const std::string kCaption(quev::texts::kFailureCaption);
const std::string kOldImage = "MZ an earlier client image, not the sample client";
const std::string kStaleImage = "MZ the client of the update before that";

class DeployOnWindows : public testing::Test {
protected:
    void SetUp() override {
        box = wintest::makeSandbox(wintest::testDir(L"\u7528\u6237 A"));
        ASSERT_TRUE(wintest::makeDirs(box.installDir));
        exe = box.exePath;
        version = box.installDir + L"\\version.txt";
        env[L"LOCALAPPDATA"] = box.localAppData;
        client = readFile(wintest::buildFile(L"clients\\sample-client.exe")).value_or("");
        ASSERT_GT(client.size(), 4096u);
    }

    wintest::RunResult install(const std::wstring& args) {
        return wintest::run(wintest::installerPath(), args, env);
    }
    std::string u8(const std::wstring& w) { return wintest::narrow(w); }

    wintest::Sandbox box;
    wintest::EnvChanges env;
    std::wstring exe, version;
    std::string client;
};

TEST_F(DeployOnWindows, FirstInstallWritesTheClientAndItsStamp) {
    const auto r = install(L"--no-launch");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(content(exe) == client) << "the installed image differs from the sample client";
    EXPECT_EQ(content(version), "0.8.156");
    EXPECT_EQ(GetFileAttributesW(exe.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(wintest::fileExists(exe + L".previous"));
    EXPECT_FALSE(wintest::fileExists(version + L".previous"));
}

// The file's identity on its volume: a new one when another file takes the name.
std::optional<std::pair<DWORD, DWORD>> fileIndex(const std::wstring& path) {
    const quev::UniqueFile h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.unsafeGet(), &info)) return std::nullopt;
    return std::pair{info.nFileIndexHigh, info.nFileIndexLow};
}

// The new image is written beside the client and moved over it whole, so a copy
// that fails or is cut short never leaves a partial client behind the shortcuts.
TEST_F(DeployOnWindows, ReinstallStopsTheRunningClientAndReplacesItWhole) {
    // An earlier sample client (with bytes appended: longer, still a program) runs as
    // the installed client; an earlier update left backups.
    put(exe, client + std::string(5000, 'x'));
    put(version, "0.8.155");
    put(exe + L".previous", kStaleImage);
    put(version + L".previous", "0.8.154");
    const auto before = fileIndex(exe);
    ASSERT_TRUE(before);

    const wintest::Child running = wintest::start(exe, L"", {{L"LOCALAPPDATA", box.localAppData}});
    ASSERT_TRUE(running);
    // Its handshake shows it has started. The client creates the file, then writes
    // it, so the wait is for its contents.
    const std::wstring health = box.installDir + L"\\update-health.txt";
    for (int i = 0; i < 200 && readFile(health).value_or("").empty(); ++i) Sleep(50);
    ASSERT_EQ(content(health), "0.8.155");
    // While it runs, its image cannot be written.
    const quev::UniqueFile w(CreateFileW(exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(w) << "the running client's image could be opened for writing";

    const auto r = install(L"--no-launch");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(running.endsWithin(10000)) << "the running client was not stopped";

    EXPECT_TRUE(content(exe) == client) << "not the new image";
    EXPECT_EQ(content(version), "0.8.156");
    EXPECT_NE(fileIndex(exe), before) << "the image was rewritten in place, not replaced whole";
    EXPECT_FALSE(wintest::fileExists(exe + L".new"));
    EXPECT_EQ(content(exe + L".previous"), kStaleImage);
    EXPECT_EQ(content(version + L".previous"), "0.8.154");
}

TEST_F(DeployOnWindows, UpdateKeepsThePreviousPairAsBackups) {
    const struct {
        const char* name;
        bool stale;         // an earlier update left .previous files
        bool stampPresent;  // the previous install has its version.txt
    } cases[] = {{"over an install", false, true},
                 {"stale backups replaced", true, true},
                 {"version.txt missing: only the image is backed up", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wintest::removeTree(box.installDir);
        ASSERT_TRUE(wintest::makeDirs(box.installDir));
        put(exe, kOldImage);
        if (c.stampPresent) put(version, "0.8.155");
        if (c.stale) {
            put(exe + L".previous", kStaleImage);
            put(version + L".previous", "0.8.154");
        }
        const auto r = install(L"--update --no-launch");
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(content(exe) == client);
        EXPECT_EQ(content(version), "0.8.156");
        EXPECT_TRUE(content(exe + L".previous") == kOldImage) << "no backup of the previous image";
        EXPECT_EQ(content(version + L".previous"), c.stampPresent ? "0.8.155" : "<absent>");
    }
}

// A file's identity in the form an installer from before the 128-bit IDs wrote
// in its record: the 32-bit volume serial, the 64-bit index and the last-write
// time, in upper-case hex.
std::string olderIdentity(const std::wstring& path) {
    const quev::UniqueFile h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.unsafeGet(), &info)) return "";
    char text[8 + 1 + 16 + 1 + 16 + 1] = {};
    std::snprintf(text, sizeof text, "%08lX-%08lX%08lX-%08lX%08lX", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                  info.nFileIndexLow, info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return text;
}

// An update that such an installer left undecided: its record names the client
// it kept aside and the one it put in place, in the older identity form. The
// next update keeps that backup as the client to go back to and replaces the
// client in place; it never takes the record for decided.
TEST_F(DeployOnWindows, AnUpdateLeftUndecidedInTheOlderIdentityFormKeepsItsBackup) {
    put(exe + L".previous", kStaleImage);
    put(version + L".previous", "0.8.154");
    put(exe, kOldImage);
    put(version, "0.8.155");
    const std::string kept = olderIdentity(exe + L".previous"), inPlace = olderIdentity(exe);
    ASSERT_EQ(kept.size(), 8u + 1 + 16 + 1 + 16);
    put(box.installDir + L"\\update-pending", kept + "\n" + inPlace + "\n");
    const auto r = install(L"--update --no-launch");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(content(exe) == client);
    EXPECT_EQ(content(version), "0.8.156");
    EXPECT_EQ(content(exe + L".previous"), kStaleImage) << "the client to go back to is gone";
    EXPECT_EQ(content(version + L".previous"), "0.8.154");
}

// Hard links planted where the installer writes: under the staged name, to the
// client itself; and the stamp, to a file outside the folder. The update keeps
// the client whole as its backup (a write through the staged link would have
// cut it in place and kept the new image as the "backup"), and the outside file
// keeps its bytes.
TEST_F(DeployOnWindows, AnUpdateWritesThroughNoPlantedHardLink) {
    for (const wchar_t* args : {L"--update --no-launch", L"--no-launch"}) {
        SCOPED_TRACE(u8(args));
        wintest::removeTree(box.installDir);
        ASSERT_TRUE(wintest::makeDirs(box.installDir));
        const std::wstring outside = box.localAppData + L"\\outside.txt";
        put(exe, kOldImage);
        put(outside, "0.8.155");
        ASSERT_TRUE(CreateHardLinkW((exe + L".new").c_str(), exe.c_str(), nullptr));
        ASSERT_TRUE(CreateHardLinkW(version.c_str(), outside.c_str(), nullptr));
        const auto r = install(args);
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(content(exe) == client);
        EXPECT_EQ(content(version), "0.8.156");
        EXPECT_EQ(content(outside), "0.8.155") << "written through the stamp's link";
        if (std::wstring(args) == L"--update --no-launch") {
            EXPECT_EQ(content(exe + L".previous"), kOldImage) << "the backup is not the client from before";
            EXPECT_EQ(content(version + L".previous"), "0.8.155");
        }
        EXPECT_FALSE(wintest::fileExists(exe + L".new"));
    }
}

TEST_F(DeployOnWindows, AReadOnlyClientCannotBeRewritten) {
    put(exe, kOldImage);
    put(version, "0.8.155");
    ASSERT_TRUE(SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
    wintest::DialogReader reader;
    const auto r = install(L"--no-launch");
    EXPECT_EQ(r.exitCode, 1u);
    const std::string text =
        std::string(texts::kWriteFailed) + ": open " + u8(exe) + ": " + systemText(ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.dialogs(), (std::vector<Dialog>{{kCaption, text}}));
    EXPECT_TRUE(content(exe) == kOldImage) << "the previous image was changed";
    EXPECT_EQ(content(version), "0.8.155");
}

TEST_F(DeployOnWindows, AFailedBackupLeavesTheLiveFilesAlone) {
    put(exe, kOldImage);
    put(version, "0.8.155");
    // A folder that is not empty cannot be deleted, nor replaced by the rename.
    put(exe + L".previous\\inside", "x");
    wintest::DialogReader reader;
    const auto r = install(L"--update --no-launch");
    EXPECT_EQ(r.exitCode, 1u);
    const std::string text = std::string(texts::kBackupFailed) + ": rename " + u8(exe) + " " + u8(exe) +
                             ".previous: " + systemText(ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.dialogs(), (std::vector<Dialog>{{kCaption, text}}));
    EXPECT_TRUE(content(exe) == kOldImage) << "the previous image was changed";
    EXPECT_EQ(content(version), "0.8.155");
    EXPECT_EQ(content(exe + L".previous\\inside"), "x");
}

}  // namespace
