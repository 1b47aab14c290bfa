// The system message text, compared with what FormatMessageW gives for US English.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "win/syserror.h"
#include "wintest.h"

namespace {

using wintest::formatMessage;

TEST(SystemMessage, KnownCodesGiveTheSystemTextWithoutTrailingLineBreaks) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                       ERROR_DISK_FULL, ERROR_ALREADY_EXISTS}) {
        SCOPED_TRACE(code);
        const std::wstring raw = formatMessage(code);
        // FormatMessageW must have text for each code, ending in a line break, so a match below
        // shows systemMessage trims it.
        ASSERT_FALSE(raw.empty());
        ASSERT_TRUE(raw.back() == L'\n' || raw.back() == L'\r');  // so the trimming is seen
        EXPECT_EQ(quev::systemMessage(code), wintest::systemText(code));
    }
}

TEST(SystemMessage, UnknownCodesGiveTheNumber) {
    for (DWORD code : {0x20000001ul, 0xFFFFFFF0ul}) {
        // FormatMessageW must find no text for these codes, so what follows tests only
        // systemMessage's fallback.
        ASSERT_TRUE(formatMessage(code).empty());
        // The fallback gives the code in decimal: 0x20000001 yields "winapi error #536870913".
        EXPECT_EQ(quev::systemMessage(code), "winapi error #" + std::to_string(code));
    }
}

}  // namespace
