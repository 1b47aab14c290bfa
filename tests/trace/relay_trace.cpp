/*
 * Turns relay-trace text into a list of followed calls and a list of module loads, then answers
 * queries on them. Parser::feed cuts the text into lines and hands each to readLine. readLine
 * sends loaddll lines to readModuleLoad, and sends Call and Ret lines of followed functions to
 * readCall and readReturn. Each call's index in out_.trace.calls goes onto a stack kept per (pid,
 * tid), and its Ret pops the innermost entry and fills in the result. The first failure sets
 * out_.error, and no lines are read after it. callsFrom and processOf then query the finished
 * Trace.
 */
#include "relay_trace.h"

#include <map>

namespace relaytrace {

namespace {

// Upper and lower case are both accepted, so "1F" and "1f" both read as 31.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// A run of hex digits at `pos` (1 to 16 of them).
std::optional<uint64_t> readHex(std::string_view s, size_t& pos) {
    // pos is left past whatever digits were read, even on failure; with no digits it stays put.
    size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && isHex(s[pos])) {
        // The check runs before the 17th digit is taken, so at most 16 digits (64 bits) are read
        // and v cannot wrap.
        if (pos - start == 16) return std::nullopt;
        v = v * 16 + uint64_t(hexValue(s[pos]));
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return v;
}

bool expect(std::string_view s, size_t& pos, std::string_view what) {
    // substr clamps at the end of s, so a short remainder simply fails to match and pos is not
    // moved.
    if (s.substr(pos, what.size()) != what) return false;
    pos += what.size();
    return true;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; for example U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|0x29=0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// "pid:tid:" at the start of a line.
bool readPrefix(std::string_view line, size_t& pos, uint32_t& pid, uint32_t& tid) {
    // Both fields are hex; for example "0024:0030:" gives pid 0x24 and tid 0x30, with pos left
    // after the second colon.
    const auto p = readHex(line, pos);
    if (!p || !expect(line, pos, ":")) return false;
    const auto t = readHex(line, pos);
    if (!t || !expect(line, pos, ":")) return false;
    pid = uint32_t(*p);
    tid = uint32_t(*t);
    return true;
}

bool readName(std::string_view line, size_t& pos, std::string& module, std::string& function) {
    // The module is the text up to the first '.', and the function runs from there to the first
    // '('. For example "KERNEL32.CreateFileW(" gives "KERNEL32" and "CreateFileW". An empty part,
    // or a '(' that comes before the '.', is rejected.
    const size_t dot = line.find('.', pos);
    const size_t paren = line.find('(', pos);
    if (dot == std::string_view::npos || paren == std::string_view::npos || dot > paren || dot == pos ||
        paren == dot + 1)
        return false;
    module = std::string(line.substr(pos, dot - pos));
    function = std::string(line.substr(dot + 1, paren - dot - 1));
    // isHex plus g-z and G-Z covers all ASCII letters and digits, so names may hold only those,
    // '_' and '-'.
    for (char c : module + function)
        if (!(isHex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_' || c == '-')) return false;
    pos = paren + 1;
    return true;
}

// One argument: a hex value, optionally followed by a blank and a string.
bool readArg(std::string_view line, size_t& pos, Arg& arg) {
    const auto v = readHex(line, pos);
    if (!v) return false;
    arg.value = *v;
    // A blank after the value brings in a quoted string, as in `12fe00 L"C:\a.lnk"`; text and
    // truncated are set only in that case.
    if (pos < line.size() && line[pos] == ' ') {
        ++pos;
        std::string text;
        bool cut = false;
        const auto used = decodeString(line.substr(pos), text, cut);
        if (!used) return false;
        pos += *used;
        arg.text = std::move(text);
        arg.truncated = cut;
    }
    return true;
}

// Whether the line names one of the followed functions as ".name(".
bool mentionsFollowed(std::string_view line, const std::set<std::string>& followed) {
    // This is a quick prefilter: a match needs a '.' right before the name and a '(' right after
    // it, so ".CreateFileWStub(" does not count. It may still match text inside a string argument.
    for (const std::string& f : followed) {
        size_t at = 0;
        while ((at = line.find(f, at)) != std::string_view::npos) {
            const bool startsName = at > 0 && line[at - 1] == '.';
            const size_t after = at + f.size();
            if (startsName && after < line.size() && line[after] == '(') return true;
            at = after;
        }
    }
    return false;
}

}  // namespace

// Reads an optional L, then a quoted string, and writes it as UTF-8. It returns the number of
// characters used, including the closing quote and any "..." mark, or nullopt if the string is
// malformed.
std::optional<size_t> decodeString(std::string_view in, std::string& utf8, bool& truncated) {
    size_t pos = 0;
    if (pos < in.size() && in[pos] == 'L') ++pos;
    if (pos >= in.size() || in[pos] != '"') return std::nullopt;
    ++pos;
    utf8.clear();
    truncated = false;
    uint32_t highSurrogate = 0;
    // Joins a high and a low surrogate into one code point; for example D83D then DE00 gives
    // 0x10000 + (0x3D<<10) + 0x200 = U+1F600. A surrogate left on its own becomes U+FFFD.
    auto put = [&](uint32_t unit) {
        if (highSurrogate && unit >= 0xDC00 && unit <= 0xDFFF) {
            appendUtf8(utf8, 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
            highSurrogate = 0;
            return;
        }
        // A high surrogate not followed by a low one is written as U+FFFD before the current unit.
        if (highSurrogate) appendUtf8(utf8, 0xFFFD);
        highSurrogate = 0;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            highSurrogate = unit;
            return;
        }
        appendUtf8(utf8, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
    };
    for (;;) {
        if (pos >= in.size()) return std::nullopt;  // no closing quote
        const char c = in[pos++];
        if (c == '"') break;
        if (c != '\\') {
            // Raw characters must be printable ASCII; anything else has to come in as an escape.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
            put(uint32_t(c));
            continue;
        }
        if (pos >= in.size()) return std::nullopt;
        const char e = in[pos++];
        switch (e) {
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case '"':
                put('"');
                break;
            case '\\':
                put('\\');
                break;
            default: {
                // \xNN: one byte (debugstr_a prints a byte so).
                if (e == 'x') {
                    if (pos + 2 > in.size() || !isHex(in[pos]) || !isHex(in[pos + 1])) return std::nullopt;
                    // The byte is taken as a code point, so \xE9 becomes U+00E9, the two UTF-8
                    // bytes C3 A9.
                    put(uint32_t(hexValue(in[pos]) * 16 + hexValue(in[pos + 1])));
                    pos += 2;
                    break;
                }
                // Four hex digits: one UTF-16 code unit.
                --pos;
                if (pos + 4 > in.size()) return std::nullopt;
                uint32_t unit = 0;
                for (int i = 0; i < 4; ++i) {
                    if (!isHex(in[pos + i])) return std::nullopt;
                    unit = unit * 16 + uint32_t(hexValue(in[pos + i]));
                }
                pos += 4;
                put(unit);
            }
        }
    }
    if (highSurrogate) appendUtf8(utf8, 0xFFFD);
    // A "..." right after the closing quote marks a cut-off string; it is consumed and reported
    // through truncated.
    if (in.substr(pos, 3) == "...") {
        truncated = true;
        pos += 3;
    }
    return pos;
}

Parser::Parser(std::set<std::string> followed) : followed_(std::move(followed)) {}

void Parser::feed(std::string_view text) {
    // lineNo_ keeps counting across feed calls, so error messages and Call::line refer to the
    // whole trace.
    for (size_t start = 0; start < text.size() && out_.error.empty();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo_;
        // Strips the '\r' of CRLF line ends so that the exact checks against the line end still
        // match.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!readLine(line)) return;
    }
}

bool Parser::fail(const std::string& why, std::string_view line) {
    // Only the first 400 characters of the line are kept. Returning false lets callers write
    // `return fail(...)`.
    out_.error = "trace line " + std::to_string(lineNo_) + ": " + why + ": " + std::string(line.substr(0, 400));
    return false;
}

bool Parser::readLine(std::string_view line) {
    size_t pos = 0;
    Call head;
    head.line = lineNo_;
    const bool prefixed = readPrefix(line, pos, head.pid, head.tid);
    // Module loads are checked before the followed-function filter, so they are recorded whatever
    // functions are followed.
    if (prefixed && line.find(":loaddll:") != std::string_view::npos) return readModuleLoad(line, head.pid);

    if (!mentionsFollowed(line, followed_)) return true;
    if (!prefixed) return fail("a followed function without the pid:tid prefix (is +pid on?)", line);
    // "Ret" is padded with two blanks, so both tags are five characters long.
    const bool isCall = line.substr(pos, 5) == "Call ";
    const bool isRet = line.substr(pos, 5) == "Ret  ";
    if (!isCall && !isRet) return fail("neither a Call nor a Ret line", line);
    pos += 5;
    if (!readName(line, pos, head.module, head.function)) return fail("unreadable function name", line);
    // A line may name a followed function only inside a string argument.
    if (followed_.count(head.function) == 0) return true;
    return isCall ? readCall(line, pos, std::move(head)) : readReturn(line, pos, head);
}

// "...:trace:loaddll:<fn> Loaded L"path" at <base>: native|builtin"
bool Parser::readModuleLoad(std::string_view line, uint32_t pid) {
    // Other loaddll messages have no " Loaded " and are skipped; 8 is the length of " Loaded ".
    const size_t at = line.find(" Loaded ");
    if (at == std::string_view::npos) return true;
    size_t p = at + 8;
    Module m;
    m.pid = pid;
    bool cut = false;
    const auto used = decodeString(line.substr(p), m.path, cut);
    // A cut-off path cannot be matched by processOf, so it counts as a failure.
    if (!used || cut) return fail("unreadable module load", line);
    p += *used;
    if (!expect(line, p, " at ")) return fail("unreadable module load", line);
    const auto base = readHex(line, p);
    if (!base) return fail("unreadable module base", line);
    m.base = *base;
    out_.trace.modules.push_back(std::move(m));
    return true;
}

// "(<arg>,<arg>,...) ret=<caller>": the call stays open until its Ret.
bool Parser::readCall(std::string_view line, size_t pos, Call call) {
    // An empty list "()" reads no arguments. Arguments are split on commas with no blanks between
    // them.
    if (pos < line.size() && line[pos] != ')') {
        for (;;) {
            Arg arg;
            if (!readArg(line, pos, arg))
                return fail("unreadable argument " + std::to_string(call.args.size() + 1), line);
            call.args.push_back(std::move(arg));
            if (pos >= line.size() || line[pos] != ',') break;
            ++pos;
        }
    }
    if (!expect(line, pos, ") ret=")) return fail("no \") ret=\" after the arguments", line);
    const auto caller = readHex(line, pos);
    if (!caller || pos != line.size()) return fail("unreadable return address", line);
    call.caller = *caller;
    // The index is taken before the push_back, so it is this call's own slot. Indices are kept
    // rather than references because the vector may reallocate.
    open_[{call.pid, call.tid}].push_back(out_.trace.calls.size());
    out_.trace.calls.push_back(std::move(call));
    return true;
}

// ") retval=<value> ret=<caller>": the result of the thread's innermost open
// call, which must be the same function returning to the same place.
bool Parser::readReturn(std::string_view line, size_t pos, const Call& head) {
    if (!expect(line, pos, ") retval=")) return fail("no \") retval=\"", line);
    const auto value = readHex(line, pos);
    if (!value || !expect(line, pos, " ret=")) return fail("unreadable return value", line);
    const auto caller = readHex(line, pos);
    if (!caller || pos != line.size()) return fail("unreadable return address", line);
    // Only followed calls are ever pushed, so nesting is tracked among those alone, separately for
    // each thread.
    auto& stack = open_[{head.pid, head.tid}];
    if (stack.empty()) return fail("a return without its call", line);
    Call& call = out_.trace.calls[stack.back()];
    if (call.function != head.function || call.module != head.module || call.caller != *caller)
        return fail("the return does not match the open call of line " + std::to_string(call.line), line);
    call.result = *value;
    stack.pop_back();
    return true;
}

// A single-pass shortcut: one Parser is fed the whole text at once.
ParseResult parse(std::string_view text, const std::set<std::string>& followed) {
    Parser parser(followed);
    parser.feed(text);
    return parser.result();
}

std::vector<Call> callsFrom(const Trace& t, uint32_t pid, uint64_t base, uint64_t size) {
    std::vector<Call> out;
    for (const Call& c : t.calls)
        if (c.pid == pid && c.caller >= base && c.caller < base + size) out.push_back(c);
    return out;
}

// Matches case-insensitively on a whole last path component, so "taskkill.exe" matches
// "c:\windows\system32\taskkill.exe" but not "mytaskkill.exe". The first match in load order is
// returned.
std::optional<Module> processOf(const Trace& t, std::string_view fileName) {
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    };
    const std::string want = lower(std::string(fileName));
    for (const Module& m : t.modules) {
        const std::string p = lower(m.path);
        if (p.size() >= want.size() && p.compare(p.size() - want.size(), want.size(), want) == 0 &&
            (p.size() == want.size() || p[p.size() - want.size() - 1] == '\\'))
            return m;
    }
    return std::nullopt;
}

}  // namespace relaytrace
