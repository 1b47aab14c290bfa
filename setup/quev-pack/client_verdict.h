#pragma once
// What quev-pack check-client says about a client's start: one line, in words a
// client developer acts on. Portable; the run itself is in check_client.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "verify.h"

namespace quev::pack {

// What a run of the client showed.
struct ClientRun {
    std::string stamp;
    int seconds = kPollAttempts;  // the polls, one a second, the first a second after the start
    // update-health.txt in the LOCALAPPDATA the client was given: its content at the
    // poll that confirmed or at the last poll (nothing: not there).
    std::optional<std::string> health;
    // update-health.txt held more than the installer reads of it
    // (kMaxHandshakeFileSize, handshake.h) at that poll; `health` is then nothing.
    bool healthTooLarge = false;
    bool confirmed = false;
    long long confirmedAfterMs = 0;  // from the client's start to the file's write
    // Not there at the last poll, but written later while it was still watched.
    std::optional<long long> writtenLateAfterMs;
    std::optional<std::string> lateHealth;
    // update-health.txt written in a folder the client was not given: which one.
    std::string writtenElsewhere;
    std::string elsewhereReason;  // why the client would have looked there
    // The client ended before the watch was over: its exit status.
    std::optional<unsigned long> exitedWith;
    long long exitedAfterMs = 0;
    // The watch ended early: every process of the client's job had ended.
    bool nothingLeft = false;
    // A debugger was attached to the client while it was watched: the system's
    // crash handler (Wine's winedbg keeps a crashed process alive), and when.
    bool debuggerAttached = false;
    long long debuggerAfterMs = 0;
};

// The bytes as one printable line: "\r", "\n", "\t", "\0" and other control and
// non-ASCII bytes as escapes ("\xef"), in double quotes.
std::string escaped(std::string_view bytes);

// What is wrong with a content the installer would not take as the stamp's
// confirmation (a byte-order mark, UTF-16, a NUL, text around the version,
// another version, the fallback "0.1.0"); empty when it confirms. The version is
// compared as a whole: "1.2.30" or "11.2.3" is another version than "1.2.3".
std::string contentProblem(std::string_view content, std::string_view stamp);

// For an exit status that a process ended by an exception exits with,
// "exception 0xC0000005, an access violation" (the code, and what it means when it
// is a common one); nothing for a status a program returns.
std::optional<std::string> exceptionOf(unsigned long exitCode);

// The verdict line. A confirmation after half the polls is still one (the exit
// status stays 0), with a warning.
std::string verdict(const ClientRun& run);

}  // namespace quev::pack
