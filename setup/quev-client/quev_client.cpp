// The client's side of the installer: see quev_client.h. The text helpers are
// portable; the file, process and signature work is Win32.
#include "quev_client.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "sha256.h"
#endif

namespace quev::client {

namespace {

// The length of the White_Space character that starts the text, 0 if none.
std::size_t spaceAtStart(std::string_view t) {
    if (t.empty()) return 0;
    const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0u; };
    const unsigned c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) ||               // U+2000..U+200A
         b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2028, U+2029, U+202F
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the White_Space character that ends the text, 0 if none.
std::size_t spaceAtEnd(std::string_view t) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
        if (spaceAtStart(t.substr(t.size() - n)) == n) return n;
    return 0;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// The name after the last "\" or "/".
std::string_view baseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    for (std::size_t n; (n = spaceAtStart(text)) > 0;) text.remove_prefix(n);
    for (std::size_t n; (n = spaceAtEnd(text)) > 0;) text.remove_suffix(n);
    return text;
}

std::string versionFrom(const std::optional<std::string>& versionFileContent) {
    const std::string_view version = versionFileContent ? trimWhiteSpace(*versionFileContent) : std::string_view();
    return std::string(version.empty() ? kFallbackVersion : version);
}

std::optional<std::vector<ChecksumEntry>> parseSha256Sum(std::string_view text, std::string& error) {
    std::vector<ChecksumEntry> entries;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber);
        const bool escaped = line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < line.size() && isHex(line[digits])) ++digits;
        if (digits != 64) {
            error = where + ": does not start with the 64 hex digits of a SHA-256";
            return std::nullopt;
        }
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            error = where + ": the digest is not followed by two blanks (or a blank and \"*\") and a file name";
            return std::nullopt;
        }
        ChecksumEntry entry{lowerAscii(line.substr(0, 64)), std::string()};
        const std::string_view name = line.substr(66);
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (escaped && name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
                entry.fileName += name[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                entry.fileName += name[i];
            }
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        error = "no checksum in it";
        return std::nullopt;
    }
    return entries;
}

std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error) {
    const auto entries = parseSha256Sum(sha256Text, error);
    if (!entries) return std::nullopt;
    if (entries->size() == 1) return entries->front().digest;
    const std::string wanted = lowerAscii(baseName(fileName));
    for (const ChecksumEntry& e : *entries)
        if (lowerAscii(baseName(e.fileName)) == wanted) return e.digest;
    error = "no checksum for \"" + std::string(baseName(fileName)) + "\" among its " +
            std::to_string(entries->size()) + " entries";
    return std::nullopt;
}

#ifdef _WIN32

namespace {

// A handle closed at the end of the scope; INVALID_HANDLE_VALUE and null are no handle.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) CloseHandle(h_);
    }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code, on one line.
std::string systemText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
    text = std::string(trimWhiteSpace(text));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return text.empty() ? std::string("error ") + hex : text + " (" + hex + ")";
}

std::wstring envValue(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

std::optional<std::string> readWhole(const std::wstring& path) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr)) {
        if (got == 0) return out;
        out.append(buffer, got);
    }
    return std::nullopt;
}

// Every folder of the path from the drive (or share) on, where missing.
void makeFolders(const std::wstring& path) {
    std::size_t from = 3;
    if (path.rfind(L"\\\\", 0) == 0) {  // \\server\share\ is not made
        from = path.find(L'\\', 2);
        from = from == std::wstring::npos ? path.size() : path.find(L'\\', from + 1);
        if (from == std::wstring::npos) from = path.size();
    }
    for (std::size_t i = from; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

void writeWhole(const std::wstring& path, std::string_view data) {
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return;
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(f.get(), data.data(), DWORD(data.size()), &written, nullptr) || written == 0) return;
        data.remove_prefix(written);
    }
}

// The SHA-256 of the open file from its start, as hex; nothing after a failed read.
std::optional<std::string> hashOf(HANDLE file, DWORD& failure) {
    quev::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    for (;;) {
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            failure = GetLastError();
            return std::nullopt;
        }
        if (got == 0) return quev::toHex(hash.finish());
        hash.update(buffer.data(), got);
    }
}

// The pinned thumbprint as 64 lower-case hex digits (blanks and colons between
// the digits dropped); nothing when it is not one.
std::optional<std::string> thumbprintPin(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!isHex(c)) return std::nullopt;
        digits += lowerAscii(c);
    }
    if (digits.size() != 64) return std::nullopt;
    return digits;
}

// A distinguished name as Windows writes it: X.500 form, the most specific part
// first (what PowerShell shows as a certificate's Subject and Issuer).
std::string nameText(CERT_NAME_BLOB& name) {
    const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, flags, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, flags, text.data(), n);
    text.resize(n - 1);
    return narrow(text);
}

// The certificate's simple display name (its common name, as the file's
// properties show it).
std::string displayName(PCCERT_CONTEXT cert) {
    const DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(n, L'\0');
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);
    return narrow(name);
}

bool pinsSigner(const UpdateChecks& checks) {
    return !checks.signerSha256.empty() || !checks.signerSubjectDn.empty() || !checks.signerIssuerDn.empty();
}

// One WinVerifyTrust verification of the open file (Authenticode policy), its
// state kept for a look at the signer and closed at the end of the scope.
class Verification {
public:
    Verification(const std::wstring& path, HANDLE file, DWORD revocationChecks) {
        fileInfo_.cbStruct = sizeof fileInfo_;
        fileInfo_.pcwszFilePath = path.c_str();
        fileInfo_.hFile = file;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = revocationChecks;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        // Revocation from the cache alone, the root's left out (it has no issuer
        // to revoke it).
        data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
        status_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    Verification(const Verification&) = delete;
    Verification& operator=(const Verification&) = delete;
    ~Verification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    LONG status() const { return status_; }
    // The signing certificate (the first of the signer's chain); null when none.
    PCCERT_CONTEXT signer() const {
        if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData))
            if (CRYPT_PROVIDER_SGNR* s = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0))
                if (s->csCertChain > 0 && s->pasCertChain) return s->pasCertChain[0].pCert;
        return nullptr;
    }

private:
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

// The Authenticode check of the open file and the pins of its signer (see
// UpdateChecks); the refusal's text, or nothing.
std::string signatureError(const std::wstring& path, HANDLE file, const std::string& what,
                           const UpdateChecks& checks) {
    std::optional<std::string> thumbprint;
    if (!checks.signerSha256.empty() && !(thumbprint = thumbprintPin(checks.signerSha256)))
        return what + ": the pinned thumbprint \"" + checks.signerSha256 + "\" is not a SHA-256 (64 hex digits)";
    if (checks.signerSubjectDn.empty() != checks.signerIssuerDn.empty())
        return what + ": the signer is pinned by its " +
               (checks.signerIssuerDn.empty() ? "subject without its issuer" : "issuer without its subject") +
               " (signerSubjectDn and signerIssuerDn go together)";
    std::optional<Verification> verified;
    verified.emplace(path, file, WTD_REVOKE_WHOLECHAIN);
    // Nothing in the cache to tell whether a certificate is revoked: as without
    // the revocation check (which a second verification shows alone).
    if (verified->status() == LONG(CERT_E_REVOCATION_FAILURE)) {
        verified.reset();
        verified.emplace(path, file, WTD_REVOKE_NONE);
    }
    const LONG status = verified->status();
    if (status == LONG(TRUST_E_NOSIGNATURE)) return what + " is not signed";
    if (status != ERROR_SUCCESS) return what + " has no valid signature: " + systemText(DWORD(status));
    if (checks.signerSubject.empty() && !pinsSigner(checks)) return {};
    const PCCERT_CONTEXT cert = verified->signer();
    if (!cert) return what + " has no signing certificate to compare";
    if (!checks.signerSubject.empty())
        if (const std::string subject = displayName(cert); subject != checks.signerSubject)
            return what + " is signed by \"" + subject + "\", not by \"" + checks.signerSubject + "\"";
    if (thumbprint)
        if (const std::string actual = quev::toHex(quev::sha256(cert->pbCertEncoded, cert->cbCertEncoded));
            actual != *thumbprint)
            return what + " is signed by the certificate with the SHA-256 thumbprint " + actual + ", not " +
                   *thumbprint;
    if (!checks.signerSubjectDn.empty()) {
        const std::string subject = nameText(cert->pCertInfo->Subject), issuer = nameText(cert->pCertInfo->Issuer);
        if (subject != checks.signerSubjectDn || issuer != checks.signerIssuerDn)
            return what + " is signed by \"" + subject + "\" issued by \"" + issuer + "\", not by \"" +
                   checks.signerSubjectDn + "\" issued by \"" + checks.signerIssuerDn + "\"";
    }
    return {};
}

}  // namespace

std::string confirmStart() {
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    if (localAppData.empty()) return std::string(kFallbackVersion);
    const std::wstring folder = localAppData + L"\\" + widen(kInstallFolder);
    const std::string version = versionFrom(readWhole(folder + L"\\" + widen(kVersionFile)));
    makeFolders(folder);
    writeWhole(folder + L"\\" + widen(kHealthFile), version);
    return version;
}

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks) {
    return detail::startUpdate(installerPath, expectedSha256, checks, nullptr, nullptr);
}

namespace detail {

Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                    void (*afterChecks)(void*), void* context) {
    const std::string what = "the installer " + installerPath;
    std::string error;
    const std::optional<std::string> expected = expectedDigest(expectedSha256, installerPath, error);
    if (!expected) return {"the checksum text for " + installerPath + " is not usable: " + error};
    const std::wstring path = widen(installerPath);
    if (path.empty()) return {"no installer path given"};
    // Read sharing only: nobody can write, replace, rename or delete the file
    // while it is held, so what was checked is what gets started.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {"cannot open " + what + ": " + systemText(GetLastError())};
    DWORD readFailure = 0;
    const std::optional<std::string> actual = hashOf(file.get(), readFailure);
    if (!actual) return {"cannot read " + what + ": " + systemText(readFailure)};
    if (*actual != *expected)
        return {what + " does not match its checksum: its SHA-256 is " + *actual + ", the .sha256 text gives " +
                *expected};
    if (checks.signature || pinsSigner(checks))
        if (std::string e = signatureError(path, file.get(), what, checks); !e.empty()) return {e};
    if (afterChecks) afterChecks(context);

    std::wstring commandLine = L"\"" + path + L"\" --update";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return {"cannot start " + what + ": " + systemText(GetLastError())};
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace detail

#endif  // _WIN32

}  // namespace quev::client
