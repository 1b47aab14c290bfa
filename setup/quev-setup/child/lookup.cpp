#include "child/lookup.h"

#include <vector>

#include "winpath.h"

namespace quev {

namespace {

// PATH split at ";" outside double quotes, the quotes removed, empty entries skipped.
std::vector<std::string> splitPathList(std::string_view list) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (const char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// PATHEXT lower-cased, split at ";", each with a leading "."; the classic list
// when the variable is unset or empty.
std::vector<std::string> extensions(const std::optional<std::string>& pathExt) {
    if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= pathExt->size()) {
        size_t end = pathExt->find(';', pos);
        if (end == std::string::npos) end = pathExt->size();
        std::string ext = pathExt->substr(pos, end - pos);
        pos = end + 1;
        if (ext.empty()) continue;
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (ext[0] != '.') ext.insert(ext.begin(), '.');
        out.push_back(ext);
    }
    return out;
}

bool hasExtension(std::string_view name) { return name.find('.') != std::string_view::npos; }

// The first candidate in the folder that is a file: the name unchanged when it
// has an extension, then the name with each extension appended.
std::optional<std::string> findIn(const std::string& dir, std::string_view name,
                                  const std::vector<std::string>& exts, FileProbe& probe) {
    const std::string base = joinPath({dir, name});
    if (hasExtension(name) && probe.isFile(base)) return base;
    for (const std::string& ext : exts) {
        const std::string candidate = base + ext;
        if (probe.isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name, const LookupContext& ctx, FileProbe& probe) {
    if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    const std::vector<std::string> exts = extensions(ctx.pathExt);

    std::optional<std::string> inCurrent;
    if (!ctx.noCurrentDirectory && !ctx.currentDirectory.empty())
        inCurrent = findIn(ctx.currentDirectory, name, exts, probe);

    for (const std::string& dir : splitPathList(ctx.path.value_or(""))) {
        // A relative entry is resolved against the current directory: never
        // trusted; nor is one that names no plain folder (see isUsableFolder).
        if (!isUsableFolder(dir)) continue;
        std::optional<std::string> found = findIn(dir, name, exts, probe);
        if (!found) continue;
        if (inCurrent && !probe.sameFile(*inCurrent, *found)) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

}  // namespace quev
