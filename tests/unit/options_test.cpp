// quev-pack's option reader, which every command (check-client too) reads its
// command line with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace {

using quev::pack::readOptions;

std::optional<std::string> notZero(const std::string& value) {
    if (value != "0") return std::nullopt;
    return "--n takes no 0";
}

TEST(QuevPackOptions, TakesBothFormsAnywhereAmongTheOtherArguments) {
    std::optional<std::string> image, stamp, n, ca;
    std::vector<std::string> positional;
    EXPECT_EQ(
        readOptions({"first", "--image", "--stamp", "--stamp=", "second", "--n=7", "--ca=C:\\CN=a\\ca.pem"},
                    {{"--image", &image}, {"--stamp", &stamp}, {"--n", &n, notZero}, {"--ca", &ca}}, &positional),
        std::nullopt);
    EXPECT_EQ(image, "--stamp");  // the argument after the name is its value, whatever it looks like
    EXPECT_EQ(stamp, "");         // given, and empty
    EXPECT_EQ(n, "7");
    EXPECT_EQ(ca, "C:\\CN=a\\ca.pem");  // the name ends at the first "=": the rest is the value
    EXPECT_EQ(positional, (std::vector<std::string>{"first", "second"}));
}

// The first wrong argument is the one named, whatever follows it.
TEST(QuevPackOptions, NamesTheFirstWrongArgument) {
    const struct {
        std::vector<std::string> args;
        bool positional;
        std::string wrong;
    } cases[] = {
        {{"--colour"}, true, "unknown option --colour"},
        {{"--colour=red", "--image"}, true, "unknown option --colour"},
        {{"--=x"}, true, "unknown option --"},
        {{"x", "--image", "a"}, true, ""},
        {{"x", "--colour"}, false, "unexpected argument x"},
        {{"-x"}, false, "unexpected argument -x"},
        {{"--image"}, true, "--image needs a value"},
        {{"--image", "a", "--image=b"}, true, "--image given twice"},
        {{"--n", "0", "--colour"}, true, "--n takes no 0"},
        {{"--n", "0", "--n", "1"}, true, "--n takes no 0"},
        {{"--n", "1", "--n", "0"}, true, "--n given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::optional<std::string> image, n;
        std::vector<std::string> positional;
        const std::optional<std::string> wrong =
            readOptions(c.args, {{"--image", &image}, {"--n", &n, notZero}}, c.positional ? &positional : nullptr);
        EXPECT_EQ(wrong.value_or(""), c.wrong);
    }
}

}  // namespace
