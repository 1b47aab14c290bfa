#include "child/environment.h"

namespace quev {

namespace {

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The name of an entry. Entries such as "=C:=C:\dir" keep the per-drive current
// directories: their name starts with "=", so the search for "=" starts after it.
std::u16string_view entryName(std::u16string_view entry) {
    const size_t eq = entry.find(u'=', 1);
    return eq == std::u16string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::u16string_view environmentBlockView(const char16_t* block) {
    if (block == nullptr) return {};
    const char16_t* p = block;
    while (*p) {
        while (*p) ++p;
        ++p;  // past the entry's NUL
    }
    return std::u16string_view(block, size_t(p - block) + 1);
}

std::u16string childEnvironment(std::u16string_view parentBlock, std::u16string_view systemRoot) {
    static constexpr std::u16string_view kName = u"SYSTEMROOT";
    std::u16string out;
    bool present = false;
    size_t pos = 0;
    while (pos < parentBlock.size()) {
        size_t end = parentBlock.find(u'\0', pos);
        if (end == std::u16string_view::npos) end = parentBlock.size();
        const std::u16string_view entry = parentBlock.substr(pos, end - pos);
        pos = end + 1;
        if (entry.empty()) break;  // the end of the block
        if (sameName(entryName(entry), kName)) present = true;
        out += entry;
        out.push_back(u'\0');
    }
    if (!present) {
        out += kName;
        out.push_back(u'=');
        out += systemRoot;
        out.push_back(u'\0');
    }
    out.push_back(u'\0');
    return out;
}

}  // namespace quev
