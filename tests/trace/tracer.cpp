/*
 * Runs a program under Wine with WINEDEBUG set and the followed names stored as RelayInclude, then
 * reads only what the trace log gained during that run. runTraced records the log's size first. An
 * optional watcher thread polls the log and feeds complete lines to a Parser. Once the run ends,
 * everything past the recorded size is parsed again in one go. The process that loaded the
 * program's file then picks out the calls whose return address lies inside the program's image.
 */
#include "tracer.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "pe_headers.h"

namespace relaytrace {

namespace {

using wintest::envValue;

// The Unix path of the log as Windows reaches it: through drive Z:, the root.
std::wstring logPath() { return wintest::unixPathFrom(L"QUEV_TRACE_LOG"); }

// A missing file reads as size 0, so the whole log would then count as this run's.
uint64_t fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return 0;
    return (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

std::string readFrom(const std::wstring& path, uint64_t offset) {
    // The shared access modes let the log be read while Wine is still appending to it. If the file
    // cannot be opened, the result is an empty string.
    const quev::UniqueFile h(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    if (!h) return {};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    SetFilePointerEx(h.unsafeGet(), at, nullptr, FILE_BEGIN);
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h.unsafeGet(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

// Builds a semicolon-separated list in the set's sorted order. The value's byte count includes the
// terminating null: three one-letter names give 6 characters, so 14 bytes.
bool setRelayInclude(const std::set<std::string>& followed) {
    std::wstring list;
    for (const std::string& f : followed) {
        if (!list.empty()) list += L';';
        list += wintest::widen(f);
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Debug", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(key, L"RelayInclude", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                                   DWORD((list.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// With no separator, find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
// kept.
std::wstring fileName(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

// For a developer reading a run: one line per call of the program's own code.
void dump(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
        std::string line = std::to_string(c.line);
        line += ": ";
        line += c.function;
        line += '(';
        for (size_t i = 0; i < c.args.size(); ++i) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(c.args[i].value));
            if (i) line += ',';
            line += hex;
            if (c.args[i].text) {
                line += " \"";
                line += *c.args[i].text;
                line += c.args[i].truncated ? "\"..." : "\"";
            }
        }
        // "-" marks a call that has no Ret line.
        char result[24] = "-";
        if (c.result) std::snprintf(result, sizeof result, "%llx", static_cast<unsigned long long>(*c.result));
        std::printf("%s) = %s\n", line.c_str(), result);
    }
    std::fflush(stdout);
}

}  // namespace

uint64_t imageSize(const std::wstring& exe) {
    const std::optional<pe::Image> image = pe::read(wintest::readFile(exe).value_or(""));
    // When no image is read the size is 0, which makes the range [base, base) empty, so own gets
    // no calls.
    return image ? image->sizeOfImage : 0;
}

TracedRun runTraced(const std::wstring& exe, const std::wstring& args, const std::set<std::string>& followed,
                    wintest::EnvChanges env, const std::wstring& cwd, DWORD timeoutMs, const Watcher& watch) {
    TracedRun out;
    const std::wstring log = logPath();
    if (log.empty()) {
        out.error = "QUEV_TRACE_LOG is not set: run the test through tests/trace/traced-run.sh";
        return out;
    }
    if (!setRelayInclude(followed)) {
        out.error = "could not set RelayInclude";
        return out;
    }
    // Only the relay and module loads: no fixme or err noise between the calls.
    env[L"WINEDEBUG"] = L"-all,+pid,+loaddll,+relay";
    // Taken before the run starts, so both the watcher and the final parse begin at this run's
    // first byte.
    const uint64_t before = fileSize(log);
    std::atomic<bool> done{false};
    std::thread watcher;
    if (watch) {
        // Each round reads only what the trace gained and parses its complete
        // lines, so the watcher costs little beside the run it watches.
        watcher = std::thread([&] {
            Parser parser(followed);
            uint64_t at = before;
            std::string partial;  // the start of a line not yet complete
            while (!done) {
                const std::string gained = readFrom(log, at);
                at += gained.size();
                partial += gained;
                // Only up to the last newline is fed. For example, "a\nbc" feeds "a\n" and keeps
                // "bc" until its newline arrives.
                const size_t complete = partial.rfind('\n');
                if (complete != std::string::npos) {
                    parser.feed(std::string_view(partial).substr(0, complete + 1));
                    partial.erase(0, complete + 1);
                    // After an error the parser ignores further lines, so the watcher is not
                    // called again.
                    if (parser.result().error.empty()) watch(parser.result().trace);
                }
                Sleep(20);
            }
        });
    }
    out.run = wintest::run(exe, args, env, cwd, timeoutMs);
    // The lambda captures locals by reference, so the thread must be stopped and joined before
    // they go out of scope. It makes no last read; the parse below covers the whole log.
    done = true;
    if (watcher.joinable()) watcher.join();
    if (!out.run.started) {
        out.error = "the program did not start";
        return out;
    }
    // The trace is parsed anew rather than taken from the watcher, so the result does not depend
    // on whether a watcher ran.
    ParseResult parsed = parse(readFrom(log, before), followed);
    out.trace = std::move(parsed.trace);
    if (!parsed.error.empty()) {
        out.error = parsed.error;
        return out;
    }
    const auto program = processOf(out.trace, wintest::narrow(fileName(exe)));
    if (!program) {
        out.error = "the trace shows no process that loaded " + wintest::narrow(fileName(exe));
        return out;
    }
    out.program = *program;
    // Only calls from the program's process whose return address lies within its loaded image
    // count as its own.
    out.own = callsFrom(out.trace, program->pid, program->base, imageSize(exe));
    if (!envValue(L"QUEV_TRACE_DUMP").empty()) dump(out.own);
    return out;
}

}  // namespace relaytrace
