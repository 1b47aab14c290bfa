// The verification on Windows, by WinVerifyTrust (Authenticode policy, no
// revocation check: the certificate's revocation is Windows' business where
// the client starts): the file's digest, the signature over the signed
// attributes and the chain to the machine's trusted roots. With authorities
// given, the signer's chain is built again by the system with them beside the
// signature's own certificates, and it must end in one of them.
#include <windows.h>
#include <io.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "verification.h"
#include "win/handle.h"
#include "win/syserror.h"
#include "win/wstr.h"

namespace quev::pack {

namespace {

inline BOOL closeStore(HCERTSTORE s) { return CertCloseStore(s, 0); }
using CertificateStore = BasicHandle<HCERTSTORE, nullValue<HCERTSTORE>, closeStore>;
struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// "<the system's message> (0x800B0109)".
std::string resultText(LONG result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return quev::systemMessage(static_cast<unsigned long>(result)) + " (" + code + ")";
}

// One WinVerifyTrust verification of an open file, its state kept for a look
// at the signer and closed at the end of the scope.
class WinTrust {
public:
    WinTrust(const std::wstring& path, HANDLE file) {
        fileInfo_.cbStruct = sizeof fileInfo_;
        fileInfo_.pcwszFilePath = path.c_str();
        fileInfo_.hFile = file;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = WTD_REVOKE_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        // Nothing fetched from the network to build the chain.
        data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
        result_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    WinTrust(const WinTrust&) = delete;
    WinTrust& operator=(const WinTrust&) = delete;
    ~WinTrust() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    LONG result() const { return result_; }
    CRYPT_PROVIDER_DATA* provider() const { return WTHelperProvDataFromStateData(data_.hWVTStateData); }
    // The signing certificate (the first of the signer's chain); null when none.
    PCCERT_CONTEXT signer() const {
        if (CRYPT_PROVIDER_DATA* p = provider())
            if (CRYPT_PROVIDER_SGNR* s = WTHelperGetProvSignerFromChain(p, 0, FALSE, 0))
                if (s->csCertChain > 0 && s->pasCertChain) return s->pasCertChain[0].pCert;
        return nullptr;
    }

private:
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG result_ = 0;
};

// The results by which the signature held and only the signer's certificate
// was not trusted; of those, the ones that authorities given can answer.
bool onlyTheChainFailed(LONG r) {
    for (const HRESULT chain :
         {CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, CERT_E_UNTRUSTEDTESTROOT, CERT_E_UNTRUSTEDCA, CERT_E_EXPIRED,
          CERT_E_VALIDITYPERIODNESTING, CERT_E_WRONG_USAGE, CERT_E_PURPOSE, CERT_E_REVOKED, CERT_E_CRITICAL,
          CERT_E_INVALID_POLICY, TRUST_E_BASIC_CONSTRAINTS, TRUST_E_EXPLICIT_DISTRUST, CERT_E_REVOCATION_FAILURE})
        if (r == LONG(chain)) return true;
    return false;
}
bool authoritiesCanAnswer(LONG r) {
    return r == LONG(CERT_E_UNTRUSTEDROOT) || r == LONG(CERT_E_CHAINING) || r == LONG(CERT_E_UNTRUSTEDTESTROOT);
}

std::string readAll(const std::string& path, bool& ok) {
    std::string out;
    ok = false;
    std::FILE* f = _wfopen(quev::widen(path).c_str(), L"rb");
    if (!f) return out;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    ok = !std::ferror(f);
    std::fclose(f);
    return out;
}

// The certificates of a PEM file, in a store of their own; an invalid store
// (after setting `problem`) when there are none.
CertificateStore loadAuthorities(const std::string& caFile, std::string& problem) {
    bool ok = false;
    const std::string pem = readAll(caFile, ok);
    if (!ok) {
        problem = "certificate authority file " + caFile + ": cannot be opened";
        return CertificateStore();
    }
    CertificateStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    int count = 0;
    for (size_t at = pem.find(begin); store && at != std::string::npos; at = pem.find(begin, at + begin.size())) {
        const size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                  nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                 nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store.unsafeGet(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            ++count;
    }
    if (count == 0) {
        problem = "certificate authority file " + caFile + ": no certificate in it as PEM";
        return CertificateStore();
    }
    return store;
}

// Whether the signer's chain, built by the system with the authorities beside
// the signature's own certificates, holds (the base policy, an unknown root
// allowed) and ends in one of the authorities; nothing when it does, else why not.
std::optional<std::string> chainProblem(const WinTrust& verified, PCCERT_CONTEXT signer, const Trust& trust) {
    std::string problem;
    const CertificateStore authorities = loadAuthorities(trust.caFile, problem);
    if (!authorities) return problem;
    const CertificateStore all(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!all || !CertAddStoreToCollection(all.unsafeGet(), authorities.unsafeGet(), 0, 0))
        return "its chain cannot be checked: " + quev::systemMessage(GetLastError());
    if (CRYPT_PROVIDER_DATA* p = verified.provider())
        for (DWORD i = 0; i < p->chStores; ++i) CertAddStoreToCollection(all.unsafeGet(), p->pahStores[i], 0, 0);
    LPSTR codeSigning[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = codeSigning;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, signer, nullptr, all.unsafeGet(), &para, 0, nullptr, &built))
        return "its chain cannot be built: " + quev::systemMessage(GetLastError());
    const Chain chain(built);
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), &policy, &status))
        return "its chain cannot be checked: " + quev::systemMessage(GetLastError());
    const std::string notThere = "its certificate does not chain to the certificate authorities in " + trust.caFile;
    if (status.dwError != 0) return notThere + ": " + resultText(LONG(status.dwError));
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    if (!simple || simple->cElement == 0) return notThere;
    const PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const PCCERT_CONTEXT found =
        CertFindCertificateInStore(authorities.unsafeGet(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
    if (!found) return notThere + ": its chain ends in another authority";
    CertFreeCertificateContext(found);
    return std::nullopt;
}

// A file of its own with the bytes [offset, offset + size) of `file`, deleted
// when its handle closes: WinVerifyTrust verifies whole files only.
quev::UniqueFile copyOut(std::FILE* file, std::uint64_t offset, std::uint64_t size, std::wstring& path) {
    wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"qvp", 0, name))
        return quev::UniqueFile();
    path = name;
    quev::UniqueFile copy(CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr));
    if (!copy) {
        const DWORD error = GetLastError();
        DeleteFileW(name);  // the empty file GetTempFileNameW made
        SetLastError(error);
        return copy;
    }
    if (_fseeki64(file, static_cast<long long>(offset), SEEK_SET) != 0) return quev::UniqueFile();
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t left = size; left > 0;) {
        const size_t want = static_cast<size_t>(left < buffer.size() ? left : buffer.size());
        DWORD written = 0;
        if (std::fread(buffer.data(), 1, want, file) != want ||
            !WriteFile(copy.unsafeGet(), buffer.data(), DWORD(want), &written, nullptr) || written != want)
            return quev::UniqueFile();
        left -= want;
    }
    return copy;
}

// The open file's own path.
std::wstring pathOf(HANDLE file) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(file, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
    path.resize(n < path.size() ? n : 0);
    return path;
}

}  // namespace

std::optional<std::string> authoritiesProblem(const std::string& caFile) {
    std::string problem;
    if (loadAuthorities(caFile, problem)) return std::nullopt;
    return problem;
}

Verdict libraryVerdict(const Signature& block, std::FILE* file, std::uint64_t offset, std::uint64_t size,
                       const Trust& trust) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    std::wstring path = pathOf(handle);
    quev::UniqueFile copy;
    LARGE_INTEGER whole{};
    if (offset != 0 || !GetFileSizeEx(handle, &whole) || std::uint64_t(whole.QuadPart) != size) {
        copy = copyOut(file, offset, size, path);
        if (!copy)
            return verdict(Verdict::Status::broken, block,
                           "the program cannot be copied out for Windows to verify it: " +
                               quev::systemMessage(GetLastError()));
        handle = copy.unsafeGet();
    }
    const WinTrust verified(path, handle);
    const LONG result = verified.result();
    if (result != ERROR_SUCCESS && !onlyTheChainFailed(result))
        return verdict(Verdict::Status::broken, block,
                       "Windows does not verify the signature (WinVerifyTrust): " + resultText(result));
    const PCCERT_CONTEXT signer = verified.signer();
    if (!signer || block.signerCertificate.size() != signer->cbCertEncoded ||
        block.signerCertificate.compare(0, signer->cbCertEncoded,
                                        reinterpret_cast<const char*>(signer->pbCertEncoded),
                                        signer->cbCertEncoded) != 0)
        return verdict(Verdict::Status::broken, block,
                       "the certificate Windows verified the signature with is not the one the block names");
    if (trust.caFile.empty()) {
        if (result == ERROR_SUCCESS)
            return verdict(Verdict::Status::verified, block, "by Windows (WinVerifyTrust)");
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds, but Windows does not trust its certificate: " + resultText(result));
    }
    if (result != ERROR_SUCCESS && !authoritiesCanAnswer(result))
        return verdict(Verdict::Status::unverified, block,
                       "its signature holds, but Windows does not trust its certificate: " + resultText(result));
    if (const std::optional<std::string> problem = chainProblem(verified, signer, trust))
        return verdict(Verdict::Status::unverified, block, "its signature holds, but " + *problem);
    return verdict(Verdict::Status::verified, block, againstAuthorities(trust));
}

}  // namespace quev::pack
