/*
 * Turns what one watched start of a client showed (a ClientRun) into a single verdict line.
 * verdict tries its cases in a fixed order and uses the first that fits. For a content of
 * update-health.txt that does not confirm, it asks contentProblem why; for an exit status, it asks
 * exceptionOf whether that status names a crash. escaped renders any bytes as a quoted, printable
 * literal, so a verdict never spans lines. The helpers in the unnamed namespace serve
 * contentProblem: they tell a byte-order mark, UTF-16 text and a version buried in other text
 * apart.
 */
#include "client_verdict.h"

#include <cstdio>

#include "handshake.h"

namespace quev::pack {

namespace {

// Matched as a prefix of the raw content, before any trimming.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Compared with the trimmed content. When the stamp is itself this value, the fallback case is
// skipped and such a content falls through to the whole-version cases.
constexpr std::string_view kFallback = "0.1.0";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// UTF-16 text: a byte-order mark of UTF-16, or ASCII with a NUL after (or
// before) every byte.
bool looksLikeUtf16(std::string_view s) {
    if (startsWith(s, "\xFF\xFE") || startsWith(s, "\xFE\xFF")) return true;
    // Below two bytes there is no pair to judge, and a two-byte byte-order mark was already
    // tested.
    if (s.size() < 2) return false;
    // NULs are counted at even and odd offsets. Example: "1\0.\0" has size 4 and half 2, with
    // oddNul 2 and evenNul 0, so it counts as UTF-16. A single NUL in "1.2\0.3" (size 6, half 3)
    // gives oddNul 1 and does not count.
    size_t evenNul = 0, oddNul = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') ++(i % 2 ? oddNul : evenNul);
    const size_t half = s.size() / 2;
    return (oddNul >= half && evenNul == 0) || (evenNul >= half && oddNul == 0);
}

std::string ms(long long v) { return std::to_string(v) + " ms"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the stamp stands in the text as a whole version, or npos: not run on by a
// digit, or by a dot and a digit, at either end ("1.2.30", "11.2.3" and "1.2.3.4"
// are other versions than "1.2.3"; "v1.2.3" and "1.2.3." hold it).
size_t wholeVersionAt(std::string_view text, std::string_view stamp) {
    // Every occurrence is tried, each search restarting one byte past the last, so a whole match
    // after a run-on one is still found. In "1.2.30 1.2.3" with stamp "1.2.3", the match at 0 runs
    // on into '0'; the one at 7 is whole, and 7 is returned.
    for (size_t at = text.find(stamp); at != std::string_view::npos; at = text.find(stamp, at + 1)) {
        const size_t end = at + stamp.size();
        const bool runOnBefore =
            at > 0 && (isDigit(text[at - 1]) || (text[at - 1] == '.' && at > 1 && isDigit(text[at - 2])));
        const bool runOnAfter =
            end < text.size() &&
            (isDigit(text[end]) || (text[end] == '.' && end + 1 < text.size() && isDigit(text[end + 1])));
        if (!runOnBefore && !runOnAfter) return at;
    }
    return std::string_view::npos;
}

}  // namespace

// Example: the bytes a, CR and 0xEF give "a\r\xef", with the quotes. Quotes and backslashes are
// escaped too, so the literal reads back unambiguously. Bytes are tested as unsigned, so 0x80 and
// above are hex-escaped rather than printed.
std::string escaped(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\0') out += "\\0";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else if (b < 0x20 || b >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else out += c;
    }
    return out + "\"";
}

std::string contentProblem(std::string_view content, std::string_view stamp) {
    // A confirming content has no problem. The checks below run from the most specific to the most
    // general, and the first that fits gives the message.
    if (quev::isConfirmed(content, stamp)) return "";
    if (startsWith(content, kBom))
        return "it starts with a UTF-8 byte-order mark (EF BB BF); write the version's bytes without one";
    // This is tested before the NUL check, because UTF-16 text of ASCII is full of NULs and would
    // otherwise get the vaguer NUL message.
    if (looksLikeUtf16(content))
        return "it is UTF-16 text; write the version as UTF-8 bytes, without a byte-order mark";
    if (content.find('\0') != std::string_view::npos) return "it holds a NUL byte; write the version's bytes alone";
    // The later checks look at the content without surrounding white space, so positions below are
    // within the trimmed text and white space alone is never called text around the version.
    const std::string_view trimmed = quev::trimWhiteSpace(content);
    if (trimmed.empty()) return "it is empty; write the version read from version.txt";
    if (trimmed == kFallback && stamp != kFallback)
        return "it holds \"0.1.0\", the fallback for a missing version.txt: the client did not read version.txt in "
               "%LOCALAPPDATA%\\MireloCloud\\Quev";
    if (const size_t at = wholeVersionAt(trimmed, stamp); at != std::string_view::npos) {
        // Example: stamp "1.2.3" in trimmed "v1.2.3" stands at 1, so `before` holds and `after`
        // does not, giving "text before the version".
        const bool before = at > 0, after = at + stamp.size() < trimmed.size();
        return std::string("it has text ") +
               (before && after ? "before and after"
                : before        ? "before"
                                : "after") +
               " the version; write the version alone";
    }
    // Reached when no occurrence of the stamp stands whole, for instance "1.2.30" against stamp
    // "1.2.3".
    return "it holds another version than the stamp " + escaped(stamp) +
           "; write the content of version.txt, trimmed";
}

std::optional<std::string> exceptionOf(unsigned long exitCode) {
    // A process ended by an exception exits with its code: an NTSTATUS of error
    // severity (0xC...), a language runtime's own exception code (0xE...), or an
    // unhandled breakpoint. Exit statuses a program returns, even negative ones
    // (0xFFFFFFxx), are not taken for one.
    if (exitCode != 0x80000003UL && (exitCode < 0xC0000000UL || exitCode >= 0xF0000000UL)) return std::nullopt;
    struct Known {
        unsigned long code;
        const char* what;
    };
    static constexpr Known known[] = {
        {0x80000003UL, "a breakpoint"},
        {0xC0000005UL, "an access violation"},
        {0xC000001DUL, "an illegal instruction"},
        {0xC0000094UL, "an integer division by zero"},
        {0xC00000FDUL, "a stack overflow"},
        {0xC000007BUL, "an image of the wrong kind: a DLL for another processor"},
        {0xC0000135UL, "a DLL it needs was not found"},
        {0xC0000139UL, "a function it needs was not found in a DLL"},
        {0xC0000142UL, "a DLL it needs failed to initialise"},
        {0xC0000374UL, "a corrupted heap"},
        {0xC0000409UL, "a fail-fast exit: a stack buffer overrun, abort() or std::terminate()"},
        {0xE06D7363UL, "a C++ exception that nothing caught"},
        {0xE0434352UL, "a .NET exception that nothing caught"},
    };
    char hex[16];
    // The code is written as eight uppercase hex digits. 0xC0000005 gives "exception 0xC0000005,
    // an access violation"; an in-range code absent from the table gives only "exception 0x…".
    std::snprintf(hex, sizeof hex, "0x%08lX", exitCode);
    std::string text = std::string("exception ") + hex;
    for (const Known& k : known)
        if (k.code == exitCode) return text + ", " + k.what;
    return text;
}

std::string verdict(const ClientRun& run) {
    // run.seconds is both the number of polls and the length of the wait in seconds, since the
    // polls are one a second.
    const std::string polls = std::to_string(run.seconds) + " polls, 1 s apart";
    if (run.confirmed) {
        std::string line =
            "confirmed after " + ms(run.confirmedAfterMs) + ": update-health.txt holds " + escaped(*run.health);
        // The test is in whole milliseconds: with 10 polls, 5000 ms does not warn and 5001 ms
        // does. The result stays a confirmation either way.
        if (run.confirmedAfterMs * 2 > run.seconds * 1000LL)
            line +=
                "; warning: that is after half of the installer's wait (" + polls +
                "), so a slower start (a loaded machine, a scanner that holds the client) may confirm too late; "
                "write it earlier, before any window";
        return line;
    }
    std::optional<std::string> crash;
    long long endedAfterMs = run.exitedAfterMs;
    // A debugger attached by the crash handler takes precedence over an exit status. Its time is
    // used as the end, as the crashed process may be kept alive past it.
    if (run.debuggerAttached) {
        crash = "the system's crash handler attached a debugger to it (an unhandled exception)";
        endedAfterMs = run.debuggerAfterMs;
    } else if (run.exitedWith) {
        crash = exceptionOf(*run.exitedWith);
    }
    // `exited` is a suffix for the not-confirmed lines below, so a crash or exit is still told
    // when another reason leads. The crash line leaves it off, as that line already says it.
    std::string exited;
    if (crash) exited = " (the client crashed after " + ms(endedAfterMs) + ": " + *crash + ")";
    else if (run.exitedWith)
        exited = " (the client ended with exit status " + std::to_string(*run.exitedWith) + " after " +
                 ms(run.exitedAfterMs) + ")";
    // The reasons go from what the file showed to what the process did: too large, wrong content,
    // written late, written elsewhere, then crashed, ended, and absent.
    if (run.healthTooLarge) {
        const std::string limit = std::to_string(quev::kMaxHandshakeFileSize);
        return "not confirmed: update-health.txt holds more than " + limit +
               " bytes, all the installer reads of it" +
               (run.stamp.size() > quev::kMaxHandshakeFileSize
                    ? ": the stamp is " + std::to_string(run.stamp.size()) +
                          " bytes long, more than any client can confirm (quev-pack check refuses it)"
                    : "; write the version alone") +
               exited;
    }
    if (run.health)
        return "not confirmed: update-health.txt holds " + escaped(*run.health) + ", and " +
               contentProblem(*run.health, run.stamp) + exited;
    if (run.writtenLateAfterMs)
        return "not confirmed: update-health.txt was written after the last poll, " + ms(*run.writtenLateAfterMs) +
               " after the start (the installer gives up after " + polls +
               "); write it at the start, before any window" + exited;
    if (!run.writtenElsewhere.empty())
        return "not confirmed: update-health.txt was written in " + run.writtenElsewhere +
               ", not in the LOCALAPPDATA the client was given: " + run.elsewhereReason +
               "; take the folder from the LOCALAPPDATA variable" + exited;
    if (crash)
        return "not confirmed: the client crashed after " + ms(endedAfterMs) +
               ", before it wrote update-health.txt: " + *crash;
    // This applies only when the job emptied and an exit status is known. A client that exited
    // without crashing while its other processes ran on gets the last line, with the exit suffix.
    if (run.nothingLeft && run.exitedWith)
        return "not confirmed: the client ended with exit status " + std::to_string(*run.exitedWith) + " after " +
               ms(run.exitedAfterMs) +
               " without writing update-health.txt, and nothing it started runs on; write it at the start, before "
               "any window, in %LOCALAPPDATA%\\MireloCloud\\Quev";
    return "not confirmed: no update-health.txt at all within " + polls +
           "; write it at the start, before any window, in %LOCALAPPDATA%\\MireloCloud\\Quev" + exited;
}

}  // namespace quev::pack
