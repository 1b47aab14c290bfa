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
    ASSERT_NO_FATAL_FAILURE(
        wintest::expectInstalls(installer, L"", wintest::testDir(L"A User"), client, "0.8.156", box));
    EXPECT_EQ(readFile(box.installDir + L"\\update-health.txt"), "0.8.156");
}

}  // namespace
