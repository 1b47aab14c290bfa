// Finding a tool: for any PATH and PATHEXT and any file system made up here, the
// lookup returns only a file that is there, in an absolute PATH entry (never a
// relative or separator-only one), never one found only in the current
// directory, and nothing when the current directory holds a different file of
// that name; and it does find the first such file when nothing speaks against it.
// Input: a control byte (bit 0: PATH unset, bit 1: PATHEXT unset, bit 2:
// NoDefaultCurrentDirectoryInExePath), then NUL-separated fields: the name,
// PATH, PATHEXT, the current directory, and then the files, each one byte
// naming its identity (files of one identity are one file) and its path.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child/lookup.h"
#include "fuzz_support.h"
#include "winpath.h"

namespace {

class InventedFiles final : public quev::FileProbe {
public:
    std::map<std::string, char, std::less<>> files;
    bool isFile(const std::string& path) override { return files.count(path) != 0; }
    bool sameFile(const std::string& a, const std::string& b) override {
        const auto ia = files.find(a), ib = files.find(b);
        return ia != files.end() && ib != files.end() && ia->second == ib->second;
    }
};

std::vector<std::string> entries(std::string_view list) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : list) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    std::erase_if(out, [](const std::string& e) { return e.empty(); });
    return out;
}

std::vector<std::string> extensions(const std::optional<std::string>& pathExt) {
    if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i <= pathExt->size(); ++i) {
        if (i == pathExt->size() || (*pathExt)[i] == ';') {
            if (!cur.empty()) out.push_back(cur[0] == '.' ? cur : "." + cur);
            cur.clear();
        } else {
            const char c = (*pathExt)[i];
            cur.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
        }
    }
    return out;
}

// The names a folder is asked for, in order.
std::vector<std::string> candidates(std::string_view dir, std::string_view name, const std::vector<std::string>& exts) {
    const std::string base = quev::joinPath({dir, name});
    std::vector<std::string> out;
    if (name.find('.') != std::string_view::npos) out.push_back(base);
    for (const std::string& e : exts) out.push_back(base + e);
    return out;
}

std::optional<std::string> firstIn(std::string_view dir, std::string_view name, const std::vector<std::string>& exts,
                                   InventedFiles& fs) {
    for (const std::string& c : candidates(dir, name, exts))
        if (fs.isFile(c)) return c;
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const std::vector<std::string_view> f = fuzz::fields(fuzz::text(data + 1, size - 1), SIZE_MAX);
    const std::string_view name = f[0];
    quev::LookupContext ctx;
    if (!(control & 1)) ctx.path = std::string(fuzz::field(f, 1));
    if (!(control & 2)) ctx.pathExt = std::string(fuzz::field(f, 2));
    ctx.noCurrentDirectory = control & 4;
    ctx.currentDirectory = std::string(fuzz::field(f, 3));
    InventedFiles fs;
    for (size_t i = 4; i < f.size(); ++i)
        if (f[i].size() > 1) fs.files.emplace(std::string(f[i].substr(1)), f[i][0]);

    const std::optional<std::string> found = quev::findExecutable(name, ctx, fs);

    const bool bare = !name.empty() && name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos &&
                      name != "." && name != "..";
    const std::vector<std::string> exts = extensions(ctx.pathExt);
    std::optional<std::string> inCurrent;
    if (bare && !ctx.noCurrentDirectory && !ctx.currentDirectory.empty())
        inCurrent = firstIn(ctx.currentDirectory, name, exts, fs);
    std::optional<std::string> expected;
    for (const std::string& e : entries(ctx.path.value_or(""))) {
        if (!bare || !fuzz::isAbsoluteReading(e)) continue;
        if ((expected = firstIn(e, name, exts, fs))) break;
    }
    if (expected && inCurrent && !fs.sameFile(*inCurrent, *expected)) expected.reset();

    if (found) {
        FUZZ_CHECK(bare);
        FUZZ_CHECK(fs.isFile(*found));
        FUZZ_CHECK(quev::isAbsolutePath(*found));
        // One of the names asked of an absolute PATH entry.
        bool fromPath = false;
        for (const std::string& e : entries(*ctx.path))
            if (fuzz::isAbsoluteReading(e))
                for (const std::string& c : candidates(e, name, exts)) fromPath = fromPath || c == *found;
        FUZZ_CHECK(fromPath);
        // Never a file the current directory holds a different one of.
        if (inCurrent) FUZZ_CHECK(fs.sameFile(*inCurrent, *found));
    }
    FUZZ_CHECK(found == expected);
    return 0;
}
