// The installer's reader of its own environment: the name matched without regard
// to case, an unset variable told apart from an empty one.
#include <gtest/gtest.h>
#include <windows.h>

#include "win/envvar.h"

namespace {

TEST(EnvironmentVariable, NameMatchesWithoutRegardToCaseUnsetIsNothingEmptyIsEmpty) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_VAR", L"C:\\\u6570\u636E"));
    EXPECT_EQ(quev::environmentVariable("quev_test_var"), "C:\\数据");
    EXPECT_EQ(quev::environmentVariable("Quev_Test_Var"), "C:\\数据");

    ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_VAR", L""));
    EXPECT_EQ(quev::environmentVariable("QUEV_TEST_VAR"), "");

    ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_VAR", nullptr));
    EXPECT_EQ(quev::environmentVariable("QUEV_TEST_VAR"), std::nullopt);
}

// UTF-8 cannot carry an unpaired surrogate: the plain reader replaces it, the
// exact one (the installer's LOCALAPPDATA) reads the value as unset.
TEST(EnvironmentVariable, TheExactReaderRefusesALoneSurrogate) {
    const struct {
        std::wstring value;
        std::optional<std::string> plain, exact;
    } cases[] = {
        {std::wstring(L"C:\\a") + wchar_t(0xD800), "C:\\a\xEF\xBF\xBD", std::nullopt},
        {std::wstring(L"C:\\") + wchar_t(0xDC00) + L"b", "C:\\\xEF\xBF\xBD" "b", std::nullopt},
        {std::wstring(L"C:\\") + wchar_t(0xD83D) + wchar_t(0xDE00), "C:\\\xF0\x9F\x98\x80", "C:\\\xF0\x9F\x98\x80"},
        {L"C:\\\u6570", "C:\\\xE6\x95\xB0", "C:\\\xE6\x95\xB0"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_SURROGATE", c.value.c_str()));
        EXPECT_EQ(quev::environmentVariable("QUEV_TEST_SURROGATE"), c.plain);
        EXPECT_EQ(quev::exactEnvironmentVariable("QUEV_TEST_SURROGATE"), c.exact);
    }
    SetEnvironmentVariableW(L"QUEV_TEST_SURROGATE", nullptr);
    EXPECT_EQ(quev::exactEnvironmentVariable("QUEV_TEST_SURROGATE"), std::nullopt);
}

TEST(EnvironmentVariable, AValueLongerThanAPathComesWhole) {
    const std::wstring value(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_LONG", value.c_str()));
    EXPECT_EQ(quev::environmentVariable("QUEV_TEST_LONG"), std::string(5000, 'x'));
    SetEnvironmentVariableW(L"QUEV_TEST_LONG", nullptr);
}

}  // namespace
