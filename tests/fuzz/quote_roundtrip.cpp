// The child's command line read back: for any list of arguments without NUL,
// the standard splitter gives back exactly the name and those arguments.
// Input: the arguments separated by NUL bytes (an empty input is no argument).
#include <optional>
#include <string>
#include <vector>

#include "child/quote.h"
#include "cmdline.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    std::vector<std::string> args;
    if (!in.empty())
        for (std::string_view f : fuzz::fields(in, SIZE_MAX)) args.emplace_back(f);

    const std::optional<std::string> line = quev::commandLine("child.exe", args);
    FUZZ_CHECK(line.has_value());
    std::vector<std::string> expected = {"child.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    FUZZ_CHECK(quev::splitCommandLine(*line) == expected);

    // Each argument alone is exactly one argument again.
    for (const std::string& a : args)
        FUZZ_CHECK(quev::splitCommandLine(quev::quoteArgument(a)) == std::vector<std::string>{a});

    // A NUL anywhere cannot reach the child: no command line at all.
    if (!args.empty()) {
        std::vector<std::string> withNul = args;
        withNul[size % args.size()].insert(0, 1, '\0');
        FUZZ_CHECK(!quev::commandLine("child.exe", withNul).has_value());
    }
    return 0;
}
