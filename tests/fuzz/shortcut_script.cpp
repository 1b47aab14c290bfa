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
#include "encoded_command.h"
#include "fuzz_support.h"
#include "psquote.h"
#include "utf.h"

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

    const std::optional<std::string> bytes = pstest::base64Decode(quev::encodedCommand(script));
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(*bytes == quev::utf16le(units));
    FUZZ_CHECK(quev::base64(*bytes) == quev::encodedCommand(script));
    return 0;
}
