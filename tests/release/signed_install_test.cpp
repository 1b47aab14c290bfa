// A signed release installer under Wine: it still finds the client image inside
// itself (the signature sits after it at the end of the file), writes it byte for
// byte, places the shortcuts and waits for the client's confirmation. Run by
// signing_test.sh with the installer's and the client's Unix paths in
// QUEV_SIGNED_INSTALLER and QUEV_SIGNED_CLIENT.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "wintest.h"

namespace {

using wintest::readFile;

using wintest::unixPathFrom;

TEST(SignedInstaller, InstallsTheEmbeddedClientAndWaitsForItsConfirmation) {
    const std::wstring installer = unixPathFrom(L"QUEV_SIGNED_INSTALLER");
    const std::string client = readFile(unixPathFrom(L"QUEV_SIGNED_CLIENT")).value_or("");
    ASSERT_TRUE(wintest::fileExists(installer)) << "QUEV_SIGNED_INSTALLER: " << wintest::narrow(installer);
    ASSERT_GT(client.size(), 4096u);

    wintest::Sandbox box;
    wintest::EnvChanges env;
    ASSERT_NO_FATAL_FAILURE(wintest::setUpInstallRun(wintest::testDir(L"A User"), box, env));

    wintest::DialogReader dialogs;
    const auto r = wintest::run(installer, L"", env);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(readFile(box.exePath) == client) << "the installed client is not the embedded image";
    EXPECT_EQ(readFile(box.installDir + L"\\version.txt"), "0.8.156");
    EXPECT_EQ(readFile(box.installDir + L"\\update-health.txt"), "0.8.156");
    for (const auto& link : box.links) EXPECT_TRUE(wintest::fileExists(link)) << wintest::narrow(link);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

}  // namespace
