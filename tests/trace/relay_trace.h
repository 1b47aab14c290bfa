#pragma once
// A reader for Wine's relay trace, as WINEDEBUG=+pid,+loaddll,+relay writes it:
//
//   0114:0118:Call KERNEL32.CreateFileW(00211f20 L"C:\\x.txt",40000000,00000003,...) ret=1400140a8
//   0114:0118:Ret  KERNEL32.CreateFileW() retval=0000005c ret=1400140a8
//   0114:0118:trace:loaddll:build_module Loaded L"C:\\t\\quev-setup.exe" at 0000000140000000: native
//
// Portable (no <windows.h>), so its own tests run natively as well.
//
// The reader is strict about the functions it is asked to follow: any line that
// names one of them and cannot be read completely, a return without its call, or
// a string argument that Wine cut short where the text matters, is an error, so a
// test can never pass on a trace it did not understand. Lines of other functions
// and of other debug channels are skipped.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace relaytrace {

struct Arg {
    uint64_t value = 0;               // as printed; DWORD arguments may carry garbage above bit 31
    std::optional<std::string> text;  // a string argument Wine printed, decoded to UTF-8
    bool truncated = false;           // Wine printed only the start of the string ("...")

    uint32_t dword() const { return static_cast<uint32_t>(value); }
};

struct Call {
    size_t line = 0;  // 1-based line of the Call in the trace
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string module;    // as Wine names it, e.g. "KERNEL32"
    std::string function;  // e.g. "CreateFileW"
    std::vector<Arg> args;
    uint64_t caller = 0;             // the return address ("ret=")
    std::optional<uint64_t> result;  // from the matching Ret line; none when it never returned
};

struct Module {
    uint32_t pid = 0;
    std::string path;  // UTF-8, as Wine printed it
    uint64_t base = 0;
};

struct Trace {
    std::vector<Call> calls;  // in the order of their Call lines
    std::vector<Module> modules;
};

struct ParseResult {
    Trace trace;
    std::string error;  // empty when the whole trace was read
};

// Reads the calls of the `followed` functions (names without the module) and every
// module load. A line that mentions a followed function as "<name>(" but is not
// a well-formed Call or Ret line is an error.
ParseResult parse(std::string_view text, const std::set<std::string>& followed);

// The same reading in steps: each feed takes the next complete lines of the
// trace, so a trace that grows is read once, not again from its start. After an
// error, further lines are ignored.
class Parser {
public:
    explicit Parser(std::set<std::string> followed);
    void feed(std::string_view completeLines);
    const ParseResult& result() const { return out_; }

private:
    // Each step reads one kind of line; false once the trace has an error.
    bool readLine(std::string_view line);
    bool readModuleLoad(std::string_view line, uint32_t pid);
    // A Call or Ret line of a followed function, after its name; `head` holds
    // what the line's start gave (its number, pid, tid, module, function).
    bool readCall(std::string_view line, size_t pos, Call head);
    bool readReturn(std::string_view line, size_t pos, const Call& head);
    bool fail(const std::string& why, std::string_view line);

    std::set<std::string> followed_;
    ParseResult out_;
    // Calls still waiting for their Ret, per thread (innermost last).
    std::map<std::pair<uint32_t, uint32_t>, std::vector<size_t>> open_;
    size_t lineNo_ = 0;
};

// Decodes one string as Wine's debugstr_w/debugstr_a print it (L"..." or "...",
// with \\ \" \n \r \t and \xxxx escapes, "..." after the closing quote when cut).
// Returns the number of characters consumed, or nothing when it is malformed.
std::optional<size_t> decodeString(std::string_view in, std::string& utf8, bool& truncated);

// The calls of one process made from the code in [base, base + size): the
// program's own calls, not the ones Wine's libraries make on its behalf.
std::vector<Call> callsFrom(const Trace& t, uint32_t pid, uint64_t base, uint64_t size);

// The process that loaded the image whose path ends with `fileName` (compared
// without regard to ASCII case), and where; nothing when no such load is in the trace.
std::optional<Module> processOf(const Trace& t, std::string_view fileName);

}  // namespace relaytrace
