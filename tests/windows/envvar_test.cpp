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

TEST(EnvironmentVariable, AValueLongerThanAPathComesWhole) {
    const std::wstring value(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUEV_TEST_LONG", value.c_str()));
    EXPECT_EQ(quev::environmentVariable("QUEV_TEST_LONG"), std::string(5000, 'x'));
    SetEnvironmentVariableW(L"QUEV_TEST_LONG", nullptr);
}

}  // namespace
