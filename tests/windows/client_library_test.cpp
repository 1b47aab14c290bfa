// The client library under Wine: confirmStart's file and its report (a busy
// file, the last update's record), and the hand-over's checks, paths, refusals,
// abandon and job. The installer it starts is the reporter fixture, which records
// its command line and image. A process hands over once, so every test runs in a
// process of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quev_client.h"
#include "wintest.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace {

using wintest::narrow;
using wintest::readFile;
using wintest::widen;

// The SHA-256 of a file by the system's own provider, as lower-case hex.
std::string systemSha256(const std::wstring& path) {
    const std::optional<std::string> bytes = readFile(path);
    if (!bytes) return "";
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    std::string hex;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
            BYTE digest[32];
            DWORD size = sizeof digest;
            if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes->data()), DWORD(bytes->size()), 0) &&
                CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0))
                for (DWORD i = 0; i < size; ++i) {
                    char two[3];
                    wsprintfA(two, "%02x", digest[i]);
                    hex += two;
                }
            CryptDestroyHash(hash);
        }
        CryptReleaseContext(provider, 0);
    }
    return hex;
}

class ConfirmStart : public testing::Test {
protected:
    void SetUp() override {
        root = wintest::freshDir(wintest::testDir());
        installDir = root + L"\\Local\\MireloCloud\\Quev";
    }
    std::optional<std::string> health() const { return readFile(installDir + L"\\update-health.txt"); }

    std::wstring root, installDir;
};

TEST_F(ConfirmStart, EchoesTheTrimmedVersionFromLocalAppDataAsTheWholeFile) {
    struct Case {
        const char* name;
        std::optional<std::string> versionFile;  // nothing: no install folder at all
        std::optional<std::string> oldHealth;
        std::string version;
    } cases[] = {
        {"plain", "0.8.156", std::nullopt, "0.8.156"},
        {"with a line break and blanks", " 0.8.156\r\n", std::nullopt, "0.8.156"},
        {"over a longer old confirmation", "1.2", std::string("0.8.155 of an earlier start"), "1.2"},
        {"empty version file", "", std::nullopt, "0.1.0"},
        {"no folder yet", std::nullopt, std::nullopt, "0.1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wintest::removeTree(root + L"\\Local");
        if (c.versionFile) {
            ASSERT_TRUE(wintest::makeDirs(installDir));
            ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", *c.versionFile));
        }
        if (c.oldHealth) {
            ASSERT_TRUE(wintest::writeFile(installDir + L"\\update-health.txt", *c.oldHealth));
        }
        wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
        EXPECT_EQ(quev::client::confirmStart(), c.version);
        EXPECT_EQ(health(), c.version);  // no byte-order mark, no line break
    }
}

TEST_F(ConfirmStart, NeverLooksBesideItsOwnImage) {
    // A version.txt beside this program must not count; LOCALAPPDATA's does.
    const std::wstring besideImage = wintest::testBinDir() + L"\\MireloCloud\\Quev";
    ASSERT_TRUE(wintest::makeDirs(besideImage));
    ASSERT_TRUE(wintest::writeFile(besideImage + L"\\version.txt", "9.9.9"));
    ASSERT_TRUE(wintest::makeDirs(installDir));
    ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", "0.8.156"));
    wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
    EXPECT_EQ(quev::client::confirmStart(), "0.8.156");
    EXPECT_EQ(health(), "0.8.156");
    EXPECT_FALSE(wintest::fileExists(besideImage + L"\\update-health.txt"));
    wintest::removeTree(wintest::testBinDir() + L"\\MireloCloud");
}

// A file held open without any sharing (as a scanner may hold it) until released.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path)
        : h_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr)) {}
    ~HeldFile() { release(); }
    bool held() const { return h_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (held()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

TEST_F(ConfirmStart, TheReportSaysWhenTheHealthFileStaysHeld) {
    ASSERT_TRUE(wintest::makeDirs(installDir));
    ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", "0.8.156"));
    HeldFile held(installDir + L"\\update-health.txt");
    ASSERT_TRUE(held.held());
    wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
    const quev::client::StartReport r = quev::client::confirmStartReport();
    EXPECT_EQ(r.version, "0.8.156");
    EXPECT_FALSE(r.written);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.systemError, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(r.error, "cannot write " + narrow(installDir) +
                           "\\update-health.txt: " + wintest::systemText(ERROR_SHARING_VIOLATION) +
                           " (0x00000020), still after 10 tries 500 ms apart");
}

TEST_F(ConfirmStart, AHealthFileHeldForAMomentIsWrittenOnALaterTry) {
    ASSERT_TRUE(wintest::makeDirs(installDir));
    ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", "0.8.156"));
    HeldFile held(installDir + L"\\update-health.txt");
    ASSERT_TRUE(held.held());
    std::thread releaser([&held] {
        Sleep(1500);
        held.release();
    });
    wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
    const quev::client::StartReport r = quev::client::confirmStartReport();
    releaser.join();
    EXPECT_TRUE(r.written) << r.error;
    EXPECT_EQ(r.systemError, 0u);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(health(), "0.8.156");
}

// Only a busy file is tried again, kHealthWriteTries times; any other failure of
// the write (here a folder in the file's place: access denied) is the answer at
// once, without a pause, so a client whose folder cannot be written shows its
// window without waiting. The pauses are counted, not waited.
TEST_F(ConfirmStart, OnlyABusyHealthFileIsTriedAgain) {
    ASSERT_TRUE(wintest::makeDirs(installDir));
    ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", "0.8.156"));
    wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
    static int pauses;
    const auto countPause = [](unsigned ms) {
        EXPECT_EQ(ms, quev::client::kHealthWriteRetryMs);
        ++pauses;
    };
    const std::string health = narrow(installDir) + "\\update-health.txt";
    {
        SCOPED_TRACE("a folder in its place");
        ASSERT_TRUE(wintest::makeDirs(installDir + L"\\update-health.txt"));
        pauses = 0;
        const quev::client::StartReport r = quev::client::detail::confirmStartReport(countPause);
        EXPECT_EQ(pauses, 0);
        EXPECT_EQ(r.systemError, DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(r.error,
                  "cannot write " + health + ": " + wintest::systemText(ERROR_ACCESS_DENIED) + " (0x00000005)");
        ASSERT_TRUE(RemoveDirectoryW((installDir + L"\\update-health.txt").c_str()));
    }
    {
        SCOPED_TRACE("held for good");
        HeldFile held(installDir + L"\\update-health.txt");
        ASSERT_TRUE(held.held());
        pauses = 0;
        const quev::client::StartReport r = quev::client::detail::confirmStartReport(countPause);
        EXPECT_EQ(pauses, quev::client::kHealthWriteTries - 1);
        EXPECT_EQ(r.systemError, DWORD(ERROR_SHARING_VIOLATION));
    }
}

TEST_F(ConfirmStart, WithoutLocalAppDataTheReportSaysNothingWasWritten) {
    wintest::ScopedEnv env(L"LOCALAPPDATA", std::nullopt);
    const quev::client::StartReport r = quev::client::confirmStartReport();
    EXPECT_EQ(r.version, "0.1.0");
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.systemError, DWORD(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(r.error, "no LOCALAPPDATA in this process's environment: update-health.txt was not written");
    EXPECT_EQ(quev::client::confirmStart(), "0.1.0");
}

// A client started before the installer makes the folders below LOCALAPPDATA as
// the installer makes them (private), so the installer finds them so; the
// existing LOCALAPPDATA keeps its own access list.
TEST_F(ConfirmStart, TheFoldersTheLibraryMakesGetTheInstallersPrivateAccessList) {
    const std::wstring local = root + L"\\Local";
    ASSERT_TRUE(wintest::makeDirs(local));
    const std::string before = wintest::daclOf(local);
    wintest::ScopedEnv env(L"LOCALAPPDATA", local);
    const quev::client::StartReport r = quev::client::confirmStartReport();
    EXPECT_TRUE(r.written) << r.error;
    ASSERT_TRUE(quev::client::detail::putHandOverRecord(local, {"0.8.157", "0.8.156", false}));
    for (const wchar_t* made : {L"\\MireloCloud", L"\\MireloCloud\\Quev", L"\\MireloCloud\\QuevClient"})
        wintest::expectPrivateFolder(local + made);
    EXPECT_NE(before.find(";;;WD)"), std::string::npos) << "LOCALAPPDATA shows no access of others: " << before;
    EXPECT_EQ(wintest::daclOf(local), before);
}

// The names in the folder (none when there is no folder).
std::vector<std::string> namesIn(const std::wstring& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

// The record of the last hand-over, in the library's own folder beside the install
// folder, as a start finds it: what the start reports and what it leaves.
TEST_F(ConfirmStart, TheLastUpdateIsReportedOnceFromTheRecord) {
    using quev::client::LastUpdate;
    using quev::client::detail::formatRecord;
    const std::wstring record = root + L"\\Local\\MireloCloud\\QuevClient\\last-update.txt";
    const std::string handedOver = formatRecord({"0.8.157", "0.8.156", false});
    const std::string reported = formatRecord({"0.8.157", "0.8.156", true});
    struct Case {
        const char* name;
        std::optional<std::string> record;  // nothing: none
        std::string version;                // in version.txt
        LastUpdate outcome;
        std::string text;
        std::optional<std::string> left;  // the record afterwards (nothing: none)
    } cases[] = {
        {"updated", handedOver, "0.8.157", LastUpdate::updated, "updated to 0.8.157", reported},
        {"updated, reported before", reported, "0.8.157", LastUpdate::nothingPending, "nothing pending",
         std::nullopt},
        {"rolled back", handedOver, "0.8.156", LastUpdate::rolledBack, "rolled back from 0.8.157", std::nullopt},
        {"rolled back after a late report", reported, "0.8.156", LastUpdate::rolledBack, "rolled back from 0.8.157",
         std::nullopt},
        {"another version since", handedOver, "0.9.0", LastUpdate::nothingPending, "nothing pending", std::nullopt},
        {"damaged", handedOver.substr(0, handedOver.size() - 3), "0.8.157", LastUpdate::nothingPending,
         "nothing pending", std::nullopt},
        {"none", std::nullopt, "0.8.157", LastUpdate::nothingPending, "nothing pending", std::nullopt},
    };
    wintest::ScopedEnv env(L"LOCALAPPDATA", root + L"\\Local");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wintest::removeTree(root + L"\\Local");
        ASSERT_TRUE(wintest::makeDirs(installDir));
        ASSERT_TRUE(wintest::writeFile(installDir + L"\\version.txt", c.version));
        if (c.record) {
            ASSERT_NO_FATAL_FAILURE(wintest::put(record, *c.record));
        }
        const quev::client::StartReport r = quev::client::confirmStartReport();
        EXPECT_TRUE(r.written) << r.error;
        EXPECT_EQ(r.lastUpdate, c.outcome);
        EXPECT_EQ(r.lastUpdateText(), c.text);
        if (c.outcome != LastUpdate::nothingPending) {
            EXPECT_EQ(r.lastUpdateFrom, "0.8.156");
        }
        EXPECT_EQ(readFile(record), c.left);
        // Nothing else is left in the library's folder, and nothing of it in the installer's.
        EXPECT_EQ(namesIn(root + L"\\Local\\MireloCloud\\QuevClient"),
                  c.left ? std::vector<std::string>{"last-update.txt"} : std::vector<std::string>{});
        EXPECT_FALSE(wintest::fileExists(installDir + L"\\last-update.txt"));
    }
}

class StartUpdate : public testing::Test {
protected:
    void SetUp() override {
        dir = wintest::freshDir(wintest::testDir());
        installer = dir + L"\\quev-setup.exe";
        ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"reporter.exe"), installer));
        log = dir + L"\\starts.log";
        reportTo = std::make_unique<wintest::ScopedEnv>(L"QUEV_REPORT_LOG", log);
        digest = systemSha256(installer);
        ASSERT_EQ(digest.size(), 64u);
        path = narrow(installer);
    }
    std::string sha256Line(const std::string& hex) const { return hex + "  quev-setup.exe\n"; }

    std::wstring dir, installer, log;
    std::unique_ptr<wintest::ScopedEnv> reportTo;
    std::string digest, path;
};

TEST_F(StartUpdate, StartsTheCheckedInstallerWithUpdateAlone) {
    const quev::client::Outcome o = quev::client::startUpdate(path, sha256Line(digest));
    ASSERT_TRUE(o.ok()) << o.error;
    const auto records = wintest::waitForRecords(log, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("cmdline"), "\"" + path + "\" --update");
    EXPECT_EQ(wintest::lower(records[0].at("image")), wintest::lower(path));
}

TEST_F(StartUpdate, RefusalsSayWhichCheckFailedAndStartNothing) {
    const std::string other(64, '0');
    struct Case {
        std::string installer, sha256, error;
    } cases[] = {
        {path, sha256Line(other),
         "the installer " + path + " does not match its checksum: its SHA-256 is " + digest +
             ", the .sha256 text gives " + other},
        {path, "<html>not found</html>\n",
         "the checksum text for " + path + " is not usable: line 1: does not start with the 64 hex digits of a SHA-256"},
        {path, "", "the checksum text for " + path + " is not usable: no checksum in it"},
        {path + ".missing", sha256Line(digest),
         "cannot open the installer " + path + ".missing: " + wintest::systemText(ERROR_FILE_NOT_FOUND) +
             " (0x00000002)"},
    };
    for (const Case& c : cases) {
        const quev::client::Outcome o = quev::client::startUpdate(c.installer, c.sha256);
        EXPECT_EQ(o.error, c.error);
    }
    Sleep(500);
    EXPECT_FALSE(wintest::fileExists(log));
}

TEST_F(StartUpdate, TheFileCannotBeSwappedBetweenTheCheckAndTheStart) {
    ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"idle.exe"), dir + L"\\other.exe"));
    struct Attempts {
        std::wstring installer, other;
        DWORD write = 0, replace = 0, rename = 0, remove = 0;
    } attempts{installer, dir + L"\\other.exe"};
    const auto trySwap = [](void* context) {
        auto& a = *static_cast<Attempts*>(context);
        HANDLE h = CreateFileW(a.installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        a.write = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        a.replace = MoveFileExW(a.other.c_str(), a.installer.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
        a.rename = MoveFileExW(a.installer.c_str(), (a.installer + L".old").c_str(), 0) ? 0 : GetLastError();
        a.remove = DeleteFileW(a.installer.c_str()) ? 0 : GetLastError();
    };
    const quev::client::Outcome o =
        quev::client::detail::startUpdate(path, sha256Line(digest), {}, trySwap, &attempts);
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(attempts.write, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_NE(attempts.replace, 0u);
    EXPECT_EQ(attempts.rename, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(attempts.remove, DWORD(ERROR_SHARING_VIOLATION));
    // What was checked is what ran: the reporter, at its own path.
    const auto records = wintest::waitForRecords(log, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(wintest::lower(records[0].at("image")), wintest::lower(path));
    EXPECT_EQ(systemSha256(installer), digest);
}

// The download reached through a folder link: dir\cur leads to dir\a, which holds
// the installer, and is pointed at dir\b, which holds another program under the
// same name (the idle fixture, which records nothing).
class StartUpdateThroughALink : public StartUpdate {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartUpdate::SetUp());
        link = std::make_unique<wintest::FolderLink>(dir, "cur", "a", "b");
        ASSERT_TRUE(link->made());
        checked = dir + L"\\a\\quev-setup.exe";
        ASSERT_TRUE(wintest::copyFile(installer, checked));
        ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"idle.exe"), dir + L"\\b\\quev-setup.exe"));
        viaLink = narrow(link->path() + L"\\quev-setup.exe");
    }
    // The one installer that ran was the checked one, and the path it was given,
    // by which it opens its own file to read its client, leads to the checked file.
    void expectTheCheckedInstallerRan() const {
        const auto records = wintest::waitForRecords(log, 1);
        ASSERT_EQ(records.size(), 1u) << "the checked installer did not run";
        const std::string image = records[0].at("image");
        EXPECT_EQ(wintest::lower(image), wintest::lower(narrow(checked)));
        EXPECT_EQ(systemSha256(widen(image)), digest);
        EXPECT_EQ(records[0].at("cmdline"), "\"" + image + "\" --update");
    }

    std::unique_ptr<wintest::FolderLink> link;
    std::wstring checked;
    std::string viaLink;
};

TEST_F(StartUpdateThroughALink, ALinkPointedElsewhereBetweenTheCheckAndTheStartChangesNothing) {
    ASSERT_TRUE(link->readyToRepoint());
    const auto repointNow = [](void* context) {
        EXPECT_TRUE(static_cast<wintest::FolderLink*>(context)->repoint());
    };
    const quev::client::Outcome o =
        quev::client::detail::startUpdate(viaLink, sha256Line(digest), {}, repointNow, link.get());
    ASSERT_TRUE(o.ok()) << o.error;
    expectTheCheckedInstallerRan();
}

TEST_F(StartUpdateThroughALink, ALinkPointedElsewhereBetweenThePreparationAndTheCommitChangesNothing) {
    ASSERT_TRUE(link->readyToRepoint());
    quev::client::HandOver h = quev::client::prepareUpdate(viaLink, sha256Line(digest));
    ASSERT_TRUE(h.ready()) << h.error();
    ASSERT_TRUE(link->repoint());
    const quev::client::Outcome o = h.commit();
    ASSERT_TRUE(o.ok()) << o.error;
    expectTheCheckedInstallerRan();
}

// Windows renames no folder that holds an open file; Wine does. There the commit
// finds that the installer's own path leads elsewhere, and starts nothing.
TEST_F(StartUpdateThroughALink, ACommitWhoseInstallerNoLongerLiesAtItsPathStartsNothing) {
    quev::client::HandOver h = quev::client::prepareUpdate(viaLink, sha256Line(digest));
    ASSERT_TRUE(h.ready()) << h.error();
    const quev::UniqueHandle suspended(OpenProcess(SYNCHRONIZE, FALSE, h.processId()));
    if (!MoveFileExW((dir + L"\\a").c_str(), (dir + L"\\a-moved").c_str(), 0)) {
        ASSERT_TRUE(h.commit().ok());
        expectTheCheckedInstallerRan();
        return;
    }
    ASSERT_TRUE(wintest::makeDirs(dir + L"\\a"));
    ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"idle.exe"), checked));
    EXPECT_EQ(h.commit().error, "cannot start the installer " + viaLink + ": " + narrow(checked) +
                                    " no longer leads to the file that was checked");
    EXPECT_FALSE(h.ready());
    EXPECT_EQ(WaitForSingleObject(suspended.unsafeGet(), 5000), WAIT_OBJECT_0);
    Sleep(500);
    EXPECT_FALSE(wintest::fileExists(log));
}

TEST_F(StartUpdate, AnUnsignedInstallerIsRefusedWhenTheSignatureIsAskedFor) {
    quev::client::UpdateChecks checks;
    checks.signature = true;
    const quev::client::Outcome o = quev::client::startUpdate(path, sha256Line(digest), checks);
    EXPECT_EQ(o.error, "the installer " + path + " is not signed");
    Sleep(500);
    EXPECT_FALSE(wintest::fileExists(log));
}

// The authority's certificate (a file of the fixtures) trusted in this prefix.
void trust(const std::wstring& der) {
    const std::optional<std::string> ca = readFile(wintest::testBinDir() + L"\\fixtures\\" + der);
    ASSERT_TRUE(ca) << narrow(der);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca->data()),
                                                 DWORD(ca->size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
}

// signed-reporter.exe: the reporter signed by a throw-away authority
// (make_signed_fixture.sh), whose certificate test-ca.der the test trusts in its
// own prefix. (Wine's WinVerifyTrust takes a chain to an authority it does not
// trust as valid, so the untrusted case cannot be shown here; it checks the
// file's digest against the signature, which the altered copy shows.)
TEST_F(StartUpdate, ASignedInstallerPassesWhenUnalteredAndFromTheNamedSigner) {
    const std::wstring signedFixture = wintest::testBinDir() + L"\\fixtures\\signed-reporter.exe";
    const std::optional<std::string> ca = readFile(wintest::testBinDir() + L"\\fixtures\\test-ca.der");
    ASSERT_TRUE(ca);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca->data()),
                                                 DWORD(ca->size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    quev::client::UpdateChecks checks;
    checks.signature = true;

    // One byte of the program changed after signing (and a checksum of the
    // changed file, so that only the signature can tell).
    std::optional<std::string> read = readFile(signedFixture);
    ASSERT_TRUE(read);
    std::string& bytes = *read;
    bytes[0x400] = char(bytes[0x400] ^ 0xFF);
    ASSERT_TRUE(wintest::writeFile(installer, bytes));
    const quev::client::Outcome altered = quev::client::startUpdate(path, sha256Line(systemSha256(installer)), checks);
    EXPECT_EQ(altered.error.rfind("the installer " + path + " has no valid signature: ", 0), 0u) << altered.error;

    ASSERT_TRUE(wintest::copyFile(signedFixture, installer));
    digest = systemSha256(installer);
    checks.signerSubject = "Another signer";
    const quev::client::Outcome otherSigner = quev::client::startUpdate(path, sha256Line(digest), checks);
    EXPECT_EQ(otherSigner.error,
              "the installer " + path + " is signed by \"Throw-away code signing\", not by \"Another signer\"");
    Sleep(500);
    EXPECT_FALSE(wintest::fileExists(log));

    checks.signerSubject = "Throw-away code signing";
    const quev::client::Outcome o = quev::client::startUpdate(path, sha256Line(digest), checks);
    ASSERT_TRUE(o.ok()) << o.error;
    const auto records = wintest::waitForRecords(log, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("cmdline"), "\"" + path + "\" --update");
}

// What the signature check asks of WinVerifyTrust, seen through the library's
// seam for it: Wine ignores the revocation flags, so their effect cannot be shown
// here, only what is asked. Every verification is of the held file, under the
// Authenticode policy, without a user interface, with revocation looked up for
// every certificate but the root, from the cache alone. When the cache cannot
// tell (CERT_E_REVOCATION_FAILURE) the file is verified once more without the
// revocation check, whose answer stands; a certificate the cache knows as
// revoked is refused, with no second verification.
struct AskedVerification {
    DWORD revocationChecks, providerFlags;
    bool operator==(const AskedVerification& o) const {
        return revocationChecks == o.revocationChecks && providerFlags == o.providerFlags;
    }
};
std::ostream& operator<<(std::ostream& out, const AskedVerification& v) {
    return out << "{revocation " << v.revocationChecks << ", provider flags 0x" << std::hex << v.providerFlags
               << std::dec << "}";
}

struct VerifyTrustStandIn {
    static inline std::vector<AskedVerification> asked;
    static inline std::vector<LONG> answers;  // by verification; kSystem: WinVerifyTrust's own answer
    static inline bool wellFormed = true;
    static constexpr LONG kSystem = 1;
    static long call(void* window, void* action, void* data) {
        auto* d = static_cast<WINTRUST_DATA*>(data);
        if (d->dwStateAction != WTD_STATEACTION_VERIFY)
            return WinVerifyTrust(static_cast<HWND>(window), static_cast<GUID*>(action), data);
        GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        wellFormed = wellFormed && std::memcmp(action, &policy, sizeof policy) == 0 &&
                     d->dwUIChoice == WTD_UI_NONE && d->dwUnionChoice == WTD_CHOICE_FILE && d->pFile &&
                     d->pFile->hFile && d->pFile->hFile != INVALID_HANDLE_VALUE;
        const size_t n = asked.size();
        asked.push_back({d->fdwRevocationChecks, d->dwProvFlags});
        const LONG answer = n < answers.size() ? answers[n] : kSystem;
        return answer == kSystem ? WinVerifyTrust(static_cast<HWND>(window), static_cast<GUID*>(action), data)
                                 : answer;
    }
};

TEST_F(StartUpdate, RevocationIsAskedForEveryCertificateFromTheCacheAndAnUnknownOneIsVerifiedWithout) {
    ASSERT_NO_FATAL_FAILURE(trust(L"test-ca.der"));
    const std::wstring file = dir + L"\\signed.exe";
    ASSERT_TRUE(wintest::copyFile(wintest::fixture(L"signed-reporter.exe"), file));
    const quev::UniqueFile held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    const DWORD fromTheCache = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    const AskedVerification withRevocation{WTD_REVOKE_WHOLECHAIN, fromTheCache},
        without{WTD_REVOKE_NONE, fromTheCache};
    const std::string what = "the installer " + narrow(file);
    const LONG system = VerifyTrustStandIn::kSystem;
    const struct Case {
        const char* name;
        std::vector<LONG> answers;
        std::vector<AskedVerification> asked;
        std::string refusedWith;  // the code the refusal names; empty: it passes
    } cases[] = {
        {"the cache knows the chain", {system}, {withRevocation}, ""},
        {"the cache cannot tell", {LONG(CERT_E_REVOCATION_FAILURE), system}, {withRevocation, without}, ""},
        {"the cache cannot tell, and the signature does not hold",
         {LONG(CERT_E_REVOCATION_FAILURE), LONG(TRUST_E_BAD_DIGEST)},
         {withRevocation, without},
         "0x80096010"},
        {"the cache knows it revoked", {LONG(CERT_E_REVOKED)}, {withRevocation}, "0x800B010C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyTrustStandIn::asked.clear();
        VerifyTrustStandIn::answers = c.answers;
        VerifyTrustStandIn::wellFormed = true;
        quev::client::UpdateChecks checks;
        checks.signature = true;
        const std::string error =
            quev::client::detail::signatureError(file, held.unsafeGet(), what, checks, VerifyTrustStandIn::call);
        if (c.refusedWith.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error.rfind(what + " has no valid signature: ", 0), 0u) << error;
            EXPECT_NE(error.find(c.refusedWith), std::string::npos) << error;
        }
        EXPECT_EQ(VerifyTrustStandIn::asked, c.asked);
        EXPECT_TRUE(VerifyTrustStandIn::wellFormed);
    }
}

TEST_F(StartUpdate, AFolderWithChineseLettersPassedAsUtf16Works) {
    const std::wstring folder = wintest::freshDir(wintest::testDir(L"\u4e0b\u8f7d \u6587\u4ef6"));  // 下载 文件
    const std::wstring chinese = folder + L"\\quev-setup.exe";
    ASSERT_TRUE(wintest::copyFile(installer, chinese));
    const quev::client::Outcome o = quev::client::startUpdate(chinese, sha256Line(digest));
    ASSERT_TRUE(o.ok()) << o.error;
    const auto records = wintest::waitForRecords(log, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("cmdline"), "\"" + narrow(chinese) + "\" --update");
    EXPECT_EQ(wintest::lower(records[0].at("image")), wintest::lower(narrow(chinese)));
}

TEST_F(StartUpdate, APathInTheAnsiCodePageIsRefusedByName) {
    // "下载" in code page 936, as path::string() gives it under MSVC on Chinese Windows.
    const std::string ansi = "C:\\t\\\xCF\xC2\xD4\xD8\\quev-setup.exe";
    const quev::client::Outcome o = quev::client::startUpdate(ansi, sha256Line(digest));
    EXPECT_EQ(
        o.error,
        "the installer path is not UTF-8 text (a path in the ANSI code page, as std::filesystem::path::string() "
        "or an ...A function gives it?): pass it as UTF-8 or as a std::wstring");
}

TEST_F(StartUpdate, OneProcessHandsOverOnce) {
    ASSERT_TRUE(quev::client::startUpdate(path, sha256Line(digest)).ok());
    EXPECT_EQ(quev::client::startUpdate(path, sha256Line(digest)).error,
              "an update was already handed over from this process");
    quev::client::HandOver again = quev::client::prepareUpdate(path, sha256Line(digest));
    EXPECT_FALSE(again.ready());
    EXPECT_EQ(again.error(), "an update was already handed over from this process");
    Sleep(1000);
    EXPECT_EQ(wintest::waitForRecords(log, 1).size(), 1u);
}

TEST_F(StartUpdate, AHandOverAbandonedOrDroppedStartsNothingAndAnotherMayFollow) {
    quev::client::HandOver first = quev::client::prepareUpdate(path, sha256Line(digest));
    ASSERT_TRUE(first.ready()) << first.error();
    EXPECT_EQ(first.version(), "");  // the reporter carries no payload
    const quev::UniqueHandle suspended(OpenProcess(SYNCHRONIZE, FALSE, first.processId()));
    ASSERT_TRUE(suspended);
    quev::client::HandOver second = quev::client::prepareUpdate(path, sha256Line(digest));
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.error(), "an update is already being handed over from this process");
    first.abandon();
    EXPECT_FALSE(first.ready());
    EXPECT_EQ(WaitForSingleObject(suspended.unsafeGet(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(first.commit().error, "no update is prepared");
    {
        quev::client::HandOver dropped = quev::client::prepareUpdate(path, sha256Line(digest));
        ASSERT_TRUE(dropped.ready()) << dropped.error();
    }
    // Nothing ran, and the file is free again.
    Sleep(500);
    EXPECT_FALSE(wintest::fileExists(log));
    EXPECT_TRUE(MoveFileExW(installer.c_str(), (installer + L".moved").c_str(), 0));
}

// The test process in a job of its own, as a launcher puts a client (kept open to
// the end of the process, which it holds); the installer waits, suspended, while
// the test looks where it is.
class JobOfTheClient : public StartUpdate {
protected:
    bool installerInJob(DWORD limits) {
        static const quev::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = limits;
        EXPECT_TRUE(
            SetInformationJobObject(job.unsafeGet(), JobObjectExtendedLimitInformation, &info, sizeof info));
        EXPECT_TRUE(AssignProcessToJobObject(job.unsafeGet(), GetCurrentProcess()));
        quev::client::HandOver h = quev::client::prepareUpdate(path, sha256Line(digest));
        EXPECT_TRUE(h.ready()) << h.error();
        const quev::UniqueHandle installer(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, h.processId()));
        BOOL in = FALSE;
        EXPECT_TRUE(IsProcessInJob(installer.unsafeGet(), job.unsafeGet(), &in));
        EXPECT_TRUE(h.commit().ok());
        EXPECT_EQ(wintest::waitForRecords(log, 1).size(), 1u);
        return in;
    }
};

TEST_F(JobOfTheClient, TheInstallerLeavesAJobThatAllowsIt) {
    EXPECT_FALSE(installerInJob(JOB_OBJECT_LIMIT_BREAKAWAY_OK));
}

TEST_F(JobOfTheClient, TheInstallerStaysInAJobThatAllowsNoBreakaway) { EXPECT_TRUE(installerInJob(0)); }

// The signer pinned exactly: the signing certificate's SHA-256 thumbprint, or
// its subject and its issuer's names together. signed-impostor.exe is signed by
// another certificate of the very same subject, from another authority (both
// trusted here): the display name alone (the older check, kept as it was)
// passes it; the pins refuse it, and every name that is not the signer's whole
// (another, a prefix, a longer one, in other case). signed-renewed.exe is signed
// by the signer's certificate renewed (a new key, the same subject and
// authority): the names pass it, the old thumbprint alone refuses it, the old and
// the new together pass it. The thumbprints come from openssl
// (make_signed_fixture.sh), one of them as its -fingerprint line prints it.
TEST_F(StartUpdate, TheSignerPinNamesTheReleaseCertificateExactly) {
    ASSERT_NO_FATAL_FAILURE(trust(L"test-ca.der"));
    ASSERT_NO_FATAL_FAILURE(trust(L"test-ca-2.der"));
    const auto thumbprint = [](const wchar_t* name) {
        return readFile(wintest::testBinDir() + L"\\fixtures\\" + name).value_or("").substr(0, 64);
    };
    const std::string signer = thumbprint(L"signer.sha256"), impostor = thumbprint(L"impostor.sha256"),
                      renewed = thumbprint(L"renewed.sha256");
    ASSERT_EQ(signer.size(), 64u);
    ASSERT_NE(signer, impostor);
    ASSERT_EQ(renewed.size(), 64u);
    ASSERT_NE(signer, renewed);
    // "sha256 Fingerprint=49:DA:...", with its line break.
    const std::string printed = readFile(wintest::testBinDir() + L"\\fixtures\\signer.fingerprint").value_or("");
    ASSERT_EQ(printed.rfind("sha256 Fingerprint=", 0), 0u) << printed;
    std::string typo = signer;  // a digit mistyped as the letter O
    typo[typo.find_first_of("0123456789")] = 'O';
    std::string shouted;  // as openssl's -fingerprint writes it: capitals, colons between the bytes
    for (size_t i = 0; i < 64; ++i) {
        if (i && i % 2 == 0) shouted += ':';
        shouted += char(std::toupper(static_cast<unsigned char>(signer[i])));
    }
    const std::string subject = "CN=Throw-away code signing, O=\"Mirelo Test, Inc.\", C=CN";
    const std::string issuer = "CN=Throw-away test authority", otherIssuer = "CN=Another test authority";
    const auto signedBy = [&](const std::string& by, const std::string& from, const std::string& pin,
                              const std::string& pinFrom) {
        return " is signed by \"" + by + "\" issued by \"" + from + "\", not by \"" + pin + "\" issued by \"" +
               pinFrom + "\"";
    };
    using quev::client::UpdateChecks;
    const auto byThumbprints = [](std::vector<std::string> thumbprints) {
        UpdateChecks c;
        c.signature = true;
        c.signerSha256 = std::move(thumbprints);
        return c;
    };
    const auto bySha256 = [&](const std::string& thumbprint) { return byThumbprints({thumbprint}); };
    const auto byNames = [](const std::string& subjectName, const std::string& issuerName) {
        UpdateChecks c;
        c.signature = true;
        c.signerSubjectDn = subjectName;
        c.signerIssuerDn = issuerName;
        return c;
    };
    const auto byDisplayName = [](const std::string& name) {
        UpdateChecks c;
        c.signature = true;
        c.signerSubject = name;
        return c;
    };
    const auto unasked = [](const std::string& thumbprint) {  // `signature` not set
        UpdateChecks c;
        c.signerSha256 = {thumbprint};
        return c;
    };
    struct Case {
        const char* name;
        const wchar_t* file;  // a fixture
        UpdateChecks checks;
        std::string error;  // after "the installer <path>"; empty: it starts
    } cases[] = {
        {"the thumbprint", L"signed-reporter.exe", bySha256(signer), ""},
        {"the thumbprint in capitals, with colons", L"signed-reporter.exe", bySha256(shouted), ""},
        {"the thumbprint, on the impostor's file", L"signed-impostor.exe", bySha256(signer),
         " is signed by the certificate with the SHA-256 thumbprint " + impostor + ", not " + signer},
        {"another thumbprint", L"signed-reporter.exe", bySha256(impostor),
         " is signed by the certificate with the SHA-256 thumbprint " + signer + ", not " + impostor},
        {"the old and the renewed certificate's thumbprints", L"signed-reporter.exe",
         byThumbprints({impostor, signer}), ""},
        {"two thumbprints, neither the signer's", L"signed-impostor.exe", byThumbprints({signer, shouted}),
         " is signed by the certificate with the SHA-256 thumbprint " + impostor + ", not any of " + signer + ", " +
             signer},
        {"a thumbprint a digit short", L"signed-reporter.exe", bySha256(signer.substr(1)),
         ": the pinned thumbprint \"" + signer.substr(1) + "\" is not a SHA-256 (64 hex digits)"},
        {"a thumbprint with a typo", L"signed-reporter.exe", bySha256(typo),
         ": the pinned thumbprint \"" + typo + "\" is not a SHA-256 (64 hex digits)"},
        {"the thumbprint as openssl prints it", L"signed-reporter.exe", bySha256(printed), ""},
        {"the thumbprint as older openssl prints it", L"signed-reporter.exe",
         bySha256("SHA256" + printed.substr(6)), ""},
        {"a renewed certificate, the names", L"signed-renewed.exe", byNames(subject, issuer), ""},
        {"a renewed certificate, the old thumbprint", L"signed-renewed.exe", bySha256(signer),
         " is signed by the certificate with the SHA-256 thumbprint " + renewed + ", not " + signer},
        {"a renewed certificate, the old and the new thumbprints", L"signed-renewed.exe",
         byThumbprints({signer, renewed}), ""},
        {"the names", L"signed-reporter.exe", byNames(subject, issuer), ""},
        {"the names, on the impostor's file", L"signed-impostor.exe", byNames(subject, issuer),
         signedBy(subject, otherIssuer, subject, issuer)},
        {"another name", L"signed-reporter.exe", byNames("CN=Another signer", issuer),
         signedBy(subject, issuer, "CN=Another signer", issuer)},
        {"a prefix of the name", L"signed-reporter.exe", byNames("CN=Throw-away code signing", issuer),
         signedBy(subject, issuer, "CN=Throw-away code signing", issuer)},
        {"a longer name", L"signed-reporter.exe", byNames(subject + ", L=Elsewhere", issuer),
         signedBy(subject, issuer, subject + ", L=Elsewhere", issuer)},
        {"the name in other case", L"signed-reporter.exe", byNames(wintest::lower(subject), issuer),
         signedBy(subject, issuer, wintest::lower(subject), issuer)},
        {"a subject without its issuer", L"signed-reporter.exe", byNames(subject, ""),
         ": the signer is pinned by its subject without its issuer (signerSubjectDn and signerIssuerDn go "
         "together)"},
        {"the display name alone passes the impostor", L"signed-impostor.exe",
         byDisplayName("Throw-away code signing"), ""},
        // The display name is compared whole too.
        {"another display name", L"signed-reporter.exe", byDisplayName("Another signer"),
         " is signed by \"Throw-away code signing\", not by \"Another signer\""},
        {"a prefix of the display name", L"signed-reporter.exe", byDisplayName("Throw-away"),
         " is signed by \"Throw-away code signing\", not by \"Throw-away\""},
        {"a longer display name", L"signed-reporter.exe", byDisplayName("Throw-away code signing 2"),
         " is signed by \"Throw-away code signing\", not by \"Throw-away code signing 2\""},
        {"the display name in other case", L"signed-reporter.exe", byDisplayName("throw-away code signing"),
         " is signed by \"Throw-away code signing\", not by \"throw-away code signing\""},
        {"a pin checks the signature unasked", L"reporter.exe", unasked(signer), " is not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = dir + L"\\installer-" + std::to_wstring(&c - cases) + L".exe";
        ASSERT_TRUE(wintest::copyFile(wintest::fixture(c.file), file));
        // A process hands over once: a hand-over whose checks pass is abandoned
        // (HandOver's end), so the next case may prepare one.
        const quev::client::HandOver h =
            quev::client::prepareUpdate(narrow(file), sha256Line(systemSha256(file)), c.checks);
        EXPECT_EQ(h.error(), c.error.empty() ? "" : "the installer " + narrow(file) + c.error);
        EXPECT_EQ(h.ready(), c.error.empty());
    }
    Sleep(500);
    EXPECT_EQ(wintest::readRecords(log).size(), 0u) << "an abandoned or refused installer was started";
}

}  // namespace
