// The installer packed from the program that never starts PowerShell
// (QUEV_SHORTCUTS=own), under Wine's relay trace: with a working PowerShell first
// on its PATH (the stand-in, which would save both links), it starts taskkill
// and nothing else, and its own process saves each link and reads it back.
// The installer is QUEV_PACKED_INSTALLER (a Unix path: the one the release
// kit's quev-pack packed, tests/release/kit_test.sh) with QUEV_PACKED_CLIENT, or
// else the build's own-shortcuts installer with the sample client.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com.h"
#include "scenario.h"
#include "tracer.h"
#include "wintest.h"

namespace {

using boundary::only;
using boundary::textOf;
using relaytrace::Call;
using wintest::lower;

bool opened(const Call& c) { return c.result && *c.result != ~0ull && *c.result != 0xffffffffull; }

TEST(OwnShortcuts, BothLinksAreWrittenByTheInstallerAndNoPowerShellStarts) {
    const bool packed = !wintest::envValue(L"QUEV_PACKED_INSTALLER").empty();
    const std::wstring installer = packed ? wintest::unixPathFrom(L"QUEV_PACKED_INSTALLER")
                                          : wintest::buildFile(L"own-shortcuts\\own-shortcuts-setup.exe");
    const std::wstring clientFile =
        packed ? wintest::unixPathFrom(L"QUEV_PACKED_CLIENT") : wintest::buildFile(L"clients\\sample-client.exe");
    ASSERT_TRUE(wintest::fileExists(installer)) << wintest::narrow(installer);
    const std::string client = wintest::readFile(clientFile).value_or("");
    ASSERT_GT(client.size(), 4096u);

    wintest::Sandbox box;
    wintest::EnvChanges env;
    ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"A User"), box, env));
    relaytrace::TracedRun r;
    {
        wintest::DialogReader dialogs;
        r = relaytrace::runTraced(installer, L"--no-launch", {"CreateProcessW", "CreateFileW"}, env);
        EXPECT_TRUE(dialogs.dialogs().empty());
    }
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.run.timedOut);
    EXPECT_EQ(r.run.exitCode, 0u);
    EXPECT_TRUE(wintest::readFile(box.exePath) == client) << "the installed client is not the packed image";

    // The children: the two taskkill runs of the stops, and no PowerShell.
    const std::vector<Call> children = only(r.own, {"CreateProcessW"});
    ASSERT_EQ(children.size(), 2u);
    for (const Call& c : children) {
        EXPECT_TRUE(lower(textOf(c, 0)).ends_with("\\taskkill.exe")) << textOf(c, 0);
        EXPECT_EQ(lower(textOf(c, 1)).find("powershell"), std::string::npos) << textOf(c, 1);
    }
    for (const relaytrace::Module& m : r.trace.modules)
        EXPECT_FALSE(lower(m.path).ends_with("powershell.exe")) << "a PowerShell process ran: " << m.path;

    // Each link: saved by the installer's process (CREATE_ALWAYS, reading and
    // writing), then opened once more, for reading, and loaded as the link
    // asked for.
    for (const std::wstring& link : box.links) {
        const std::string path = wintest::narrow(link);
        SCOPED_TRACE(path);
        std::vector<Call> opens;
        for (const Call& c : r.trace.calls)
            if (c.pid == r.program.pid && c.function == "CreateFileW" && !c.args.empty() && c.args[0].text == path)
                opens.push_back(c);
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[0].args.at(1).dword(), 0xC0000000u) << "GENERIC_READ | GENERIC_WRITE";
        EXPECT_EQ(opens[0].args.at(4).dword(), DWORD(CREATE_ALWAYS));
        EXPECT_TRUE(opened(opens[0]));
        EXPECT_EQ(opens[1].args.at(1).dword(), DWORD(GENERIC_READ));
        EXPECT_EQ(opens[1].args.at(4).dword(), DWORD(OPEN_EXISTING));
        EXPECT_TRUE(opened(opens[1]));
        const wintest::ComApartment com;
        const wintest::Link read = wintest::readLink(link);
        EXPECT_TRUE(read.loaded);
        EXPECT_EQ(read.targetIdList, box.exePath);
        EXPECT_EQ(read.workDir, box.installDir);
    }
}

}  // namespace
