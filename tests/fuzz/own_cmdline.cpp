// The installer's own command line: any text splits, and the two flags are set
// exactly when an argument after the program name is "--update" or "--no-launch".
// Input: the command line as text.
#include <string>
#include <vector>

#include "child/quote.h"
#include "cmdline.h"
#include "fuzz_support.h"

namespace {

// Blanks and tabs alone separate arguments: the whole rule for a line that holds
// neither a double quote nor a backslash.
std::vector<std::string> splitAtBlanks(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        const size_t j = s.find_first_of(" \t", i);
        const size_t end = j == std::string_view::npos ? s.size() : j;
        out.emplace_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    const std::vector<std::string> argv = quev::splitCommandLine(in);

    quev::Flags expected;
    for (size_t i = 1; i < argv.size(); ++i) {
        expected.update = expected.update || argv[i] == "--update";
        expected.noLaunch = expected.noLaunch || argv[i] == "--no-launch";
    }
    FUZZ_CHECK(quev::parseFlags(argv) == expected);

    // Nothing the splitter returns is lost or altered: quoted again and split
    // again, the arguments are the same.
    std::string again;
    for (const std::string& a : argv) {
        if (!again.empty()) again.push_back(' ');
        again += quev::quoteArgument(a);
    }
    FUZZ_CHECK(quev::splitCommandLine(again) == argv);

    if (in.find_first_of("\"\\") == std::string_view::npos) FUZZ_CHECK(argv == splitAtBlanks(in));
    return 0;
}
