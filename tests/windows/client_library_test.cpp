// The client library under Wine: confirmStart's file, and startUpdate's checks
// and hand-over. The installer it starts is the reporter fixture, which records
// its command line and image.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "quev_client.h"
#include "wintest.h"

#include <wincrypt.h>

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

// The signer pinned exactly: the signing certificate's SHA-256 thumbprint, or
// its subject and its issuer's names together. signed-impostor.exe is signed by
// another certificate of the very same subject, from another authority (both
// trusted here): the display name alone (the older check, kept as it was)
// passes it; the pins refuse it, and every name that is not the signer's whole
// (another, a prefix, a longer one, in other case). The thumbprints come from
// openssl (make_signed_fixture.sh).
TEST_F(StartUpdate, TheSignerPinNamesTheReleaseCertificateExactly) {
    ASSERT_NO_FATAL_FAILURE(trust(L"test-ca.der"));
    ASSERT_NO_FATAL_FAILURE(trust(L"test-ca-2.der"));
    const auto thumbprint = [](const wchar_t* name) {
        return readFile(wintest::testBinDir() + L"\\fixtures\\" + name).value_or("").substr(0, 64);
    };
    const std::string signer = thumbprint(L"signer.sha256"), impostor = thumbprint(L"impostor.sha256");
    ASSERT_EQ(signer.size(), 64u);
    ASSERT_NE(signer, impostor);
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
    const auto bySha256 = [](const std::string& thumbprint) {
        UpdateChecks c;
        c.signature = true;
        c.signerSha256 = thumbprint;
        return c;
    };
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
        c.signerSha256 = thumbprint;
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
        {"a thumbprint a digit short", L"signed-reporter.exe", bySha256(signer.substr(1)),
         ": the pinned thumbprint \"" + signer.substr(1) + "\" is not a SHA-256 (64 hex digits)"},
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
        {"a pin checks the signature unasked", L"reporter.exe", unasked(signer), " is not signed"},
    };
    size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each: one that was started may still run.
        const std::wstring file = dir + L"\\installer-" + std::to_wstring(&c - cases) + L".exe";
        ASSERT_TRUE(wintest::copyFile(wintest::fixture(c.file), file));
        const quev::client::Outcome o =
            quev::client::startUpdate(narrow(file), sha256Line(systemSha256(file)), c.checks);
        EXPECT_EQ(o.error, c.error.empty() ? "" : "the installer " + narrow(file) + c.error);
        started += o.ok();
    }
    EXPECT_EQ(wintest::waitForRecords(log, started).size(), started);
    Sleep(500);
    EXPECT_EQ(wintest::readRecords(log).size(), started) << "a refused installer was started";
}

}  // namespace
