#include "child/shortcut_script.h"

#include "child/base64.h"
#include "utf.h"

namespace quev {

namespace {

// The five quote characters in UTF-8. A lead byte is never a continuation byte, so
// matching these byte sequences finds exactly the code points the UTF-16
// conversion will produce, even next to malformed bytes.
constexpr std::string_view kQuotes[] = {
    "'",
    "\xE2\x80\x98",  // U+2018 LEFT SINGLE QUOTATION MARK
    "\xE2\x80\x99",  // U+2019 RIGHT SINGLE QUOTATION MARK
    "\xE2\x80\x9A",  // U+201A SINGLE LOW-9 QUOTATION MARK
    "\xE2\x80\x9B",  // U+201B SINGLE HIGH-REVERSED-9 QUOTATION MARK
};

}  // namespace

std::string singleQuoteSafe(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        // A quote character is written twice, anything else once.
        size_t quote = 0;
        for (std::string_view q : kQuotes) {
            if (value.substr(i, q.size()) == q) {
                quote = q.size();
                break;
            }
        }
        if (quote == 0) {
            out.push_back(value[i++]);
            continue;
        }
        out.append(value.substr(i, quote)).append(value.substr(i, quote));
        i += quote;
    }
    return out;
}

std::string shortcutScript(std::string_view target, std::string_view workDir, std::string_view linkPath) {
    const std::string values[] = {singleQuoteSafe(linkPath), singleQuoteSafe(target), singleQuoteSafe(workDir),
                                  singleQuoteSafe(target)};
    std::string out;
    size_t next = 0;
    size_t from = 0;
    // Exactly four "%s" in the template; each is replaced by its value verbatim.
    for (size_t at = kShortcutTemplate.find("%s"); at != std::string_view::npos;
         at = kShortcutTemplate.find("%s", from)) {
        out.append(kShortcutTemplate.substr(from, at - from));
        out.append(values[next++]);
        from = at + 2;
    }
    out.append(kShortcutTemplate.substr(from));
    return out;
}

std::string encodedCommand(std::string_view script) { return base64(utf16le(utf8ToUtf16(script))); }

}  // namespace quev
