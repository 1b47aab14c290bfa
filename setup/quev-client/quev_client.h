#pragma once
// The client's side of the installer: the start confirmation every client makes
// and the hand-over of its updater to a newer installer. C++17, the standard
// library and Win32 only; add quev_client.cpp and sha256.cpp to the client's build
// (link wintrust and crypt32 on Windows). Text is UTF-8 throughout.
//
//   int WINAPI wWinMain(...) {
//       const std::string version = quev::client::confirmStart();   // first, before any window
//       ...
//       // the updater, once the new installer and its .sha256 text are downloaded:
//       const quev::client::Outcome o = quev::client::startUpdate(path, sha256Text);
//       if (o.ok()) ExitProcess(0);   // at once: the installer stops this client
//       // otherwise o.error says which check failed, and for which file
//   }
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::client {

// The two folder names below LOCALAPPDATA that the installer and the client share.
inline constexpr std::string_view kInstallFolder = "MireloCloud\\Quev";
inline constexpr std::string_view kVersionFile = "version.txt";
inline constexpr std::string_view kHealthFile = "update-health.txt";
// The version a client runs as when the install folder has no usable version.txt.
inline constexpr std::string_view kFallbackVersion = "0.1.0";

// Confirms this start to the installer and returns the version to show.
// Call it first in the program, before any window is created: the installer reads
// the confirmation once a second from its first second on and gives up after the
// poll count (kPollAttempts, verify.h). It reads
// <LOCALAPPDATA of this process>\MireloCloud\Quev\version.txt (never the folder
// the client's image lies in) as UTF-8, trims white space at both ends, takes
// "0.1.0" when the file is missing, unreadable or empty, creates the folder if
// needed and writes that text, without a byte-order mark or line break, as the
// whole of update-health.txt. Once per start; the file is never deleted. A
// process without LOCALAPPDATA writes nothing and runs as "0.1.0".
std::string confirmStart();

// What confirmStart would write for version.txt's content (nothing: missing or
// unreadable): the content trimmed, or "0.1.0" when that leaves nothing.
std::string versionFrom(const std::optional<std::string>& versionFileContent);

// The text without the Unicode White_Space characters at both ends (the
// byte-order mark U+FEFF is not white space and stays).
std::string_view trimWhiteSpace(std::string_view text);

// One line of sha256sum's output: "<64 hex digits>  <file name>" (text mode) or
// "<64 hex digits> *<file name>" (binary mode).
struct ChecksumEntry {
    std::string digest;  // 64 lower-case hex digits
    std::string fileName;
};

// The entries of a .sha256 text as sha256sum writes it: one line per file, each
// ending in "\n" (or "\r\n"; the last one may end the text without it); empty
// lines are skipped, a line that starts with "\" (a name sha256sum escaped) has
// its "\\" and "\n" unescaped. Nothing, with `error` set, for a text with a line
// that is not such an entry, or with no entry at all.
std::optional<std::vector<ChecksumEntry>> parseSha256Sum(std::string_view text, std::string& error);

// The digest a .sha256 text gives for the file: its only entry, whatever name it
// names (a download is often saved under another name), or among several the one
// of this file name (compared without regard to ASCII case, as Windows compares
// names). Nothing, with `error` set, when the text gives none.
std::optional<std::string> expectedDigest(std::string_view sha256Text, std::string_view fileName,
                                          std::string& error);

// What startUpdate checks besides the checksum.
//
// The signature: WinVerifyTrust with Windows' Authenticode policy
// (WINTRUST_ACTION_GENERIC_VERIFY_V2) on the held file. The file's bytes must
// match its signature, and the signing certificate must be valid for code
// signing and chain to a root this machine trusts, as that policy decides
// (validity period, a time stamp, the machine's policy settings). Revocation is
// checked for every certificate of the chain but the root
// (WTD_REVOKE_WHOLECHAIN, WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) against what
// Windows has cached alone (WTD_CACHE_ONLY_URL_RETRIEVAL: revocation lists and
// OCSP answers it fetched before), never over the network, so the check never
// waits on a server: a certificate the cache shows revoked is refused; one of
// which the cache knows nothing is taken as it would be without a revocation
// check.
//
// The signer: the signature alone lets any certificate that a trusted
// authority issued pass. The release's own certificate is pinned exactly by its
// SHA-256 thumbprint (one certificate and no other), or by its subject and
// issuer names together (every certificate of that subject from an authority
// of that name). Every pin given must match, and a pin has the signature
// checked whether or not `signature` is set.
struct UpdateChecks {
    // The Authenticode signature, as above.
    bool signature = false;
    // The older, weaker pin, kept as it was: with `signature`, the signing
    // certificate's simple display name (its common name, as the file's
    // properties show it) must be this text exactly. Any certificate issued
    // under that name by any trusted authority passes, whoever holds it: use
    // signerSha256 or the two names below instead.
    std::string signerSubject;
    // The SHA-256 thumbprint of the signing certificate (the SHA-256 of its DER
    // encoding): 64 hex digits in either case, blanks and colons between them
    // ignored (as PowerShell's GetCertHashString("SHA256") or `openssl x509
    // -fingerprint -sha256` print it).
    std::string signerSha256;
    // The signing certificate's subject and its issuer's name, both given or
    // neither, each compared whole and byte for byte (case counts) with the
    // name as Windows writes it: the most specific part first, ", " between the
    // parts, a value with a comma, quote or other special character in double
    // quotes (CertNameToStr, X.500 form, reversed: the Subject and Issuer that
    // PowerShell shows of the certificate), for example
    // `CN=Mirelo Ltd, O="Mirelo Ltd, Shanghai", C=CN`.
    std::string signerSubjectDn;
    std::string signerIssuerDn;
};

struct Outcome {
    std::string error;  // empty: the installer was started
    bool ok() const { return error.empty(); }
};

// Hands over to the downloaded installer: opens it and keeps it open against
// writers (others may only read it) until the installer's process exists; checks
// its SHA-256 against the release's .sha256 text, and, as `checks` asks, its
// signature and signer; then starts it with the single argument "--update",
// without a console window (CREATE_NO_WINDOW), and returns. On success the caller
// ends its own process with exit status 0 at once; the installer stops any client
// that still runs. Any failure starts nothing and says which check failed and for
// which file. Downloading the installer and its .sha256 text is the caller's part.
Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256,
                    const UpdateChecks& checks = {});

namespace detail {
// startUpdate with a call made after every check passed and before the process is
// created, while the file is still held (tests try to swap it there).
Outcome startUpdate(const std::string& installerPath, std::string_view expectedSha256, const UpdateChecks& checks,
                    void (*afterChecks)(void* context), void* context);
}  // namespace detail

}  // namespace quev::client
