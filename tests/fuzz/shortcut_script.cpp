// The shortcut script: for any link, target and folder text, the script's
// single-quoted strings read the way PowerShell reads them give exactly those
// values, and the Base64 that PowerShell is handed decodes to the script's
// UTF-16LE code units.
// Input: the target, the working folder and the link path, separated by NUL bytes.
#include <optional>
#include <string>
#include <vector>

#include "child/base64.h"
#include "child/shortcut_script.h"
#include "fuzz_support.h"
#include "psquote.h"
#include "utf.h"

namespace {

// Standard Base64 with "=" padding, read back; nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = s[i + k];
            int d;
            if (c >= 'A' && c <= 'Z') d = c - 'A';
            else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
            else if (c >= '0' && c <= '9') d = c - '0' + 52;
            else if (c == '+') d = 62;
            else if (c == '/') d = 63;
            else if (c == '=' && i + 4 == s.size() && k >= 2) d = 0, ++pad;
            else return std::nullopt;
            if (pad && c != '=') return std::nullopt;  // nothing after padding
            v = v << 6 | unsigned(d);
        }
        out.push_back(char(v >> 16));
        if (pad < 2) out.push_back(char(v >> 8 & 0xFF));
        if (pad < 1) out.push_back(char(v & 0xFF));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> f = fuzz::fields(fuzz::text(data, size), 3);
    const std::string_view target = f[0], workDir = fuzz::field(f, 1), link = fuzz::field(f, 2);

    const std::string script = quev::shortcutScript(target, workDir, link);
    const std::u16string units = quev::utf8ToUtf16(script);
    const std::optional<pstest::ShortcutCall> call = pstest::parseShortcutScript(units);
    FUZZ_CHECK(call.has_value());
    FUZZ_CHECK(call->linkPath == quev::utf8ToUtf16(link));
    FUZZ_CHECK(call->targetPath == quev::utf8ToUtf16(target));
    FUZZ_CHECK(call->workingDirectory == quev::utf8ToUtf16(workDir));
    FUZZ_CHECK(call->iconLocation == quev::utf8ToUtf16(target) + u",0");

    // Each value alone, quoted, is one single-quoted string of exactly that value.
    for (std::string_view v : {target, workDir, link}) {
        const std::u16string quoted = quev::utf8ToUtf16("'" + quev::singleQuoteSafe(v) + "'");
        size_t pos = 0;
        FUZZ_CHECK(pstest::readSingleQuoted(quoted, pos) == quev::utf8ToUtf16(v));
        FUZZ_CHECK(pos == quoted.size());
    }

    const std::optional<std::string> bytes = decodeBase64(quev::encodedCommand(script));
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(*bytes == quev::utf16le(units));
    FUZZ_CHECK(quev::base64(*bytes) == quev::encodedCommand(script));
    return 0;
}
