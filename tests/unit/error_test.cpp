#include "error.h"
#include "texts.h"

#include <gtest/gtest.h>

namespace {

namespace texts = quev::texts;

TEST(ErrorText, WrapsAndNamesTheOperation) {
    const quev::Error open = quev::pathError("open", R"(C:\L\数据\a.exe)", "Access is denied.");
    EXPECT_EQ(open.text(), R"(open C:\L\数据\a.exe: Access is denied.)");
    EXPECT_EQ(open.wrap(texts::kWriteFailed).text(), R"(写入客户端失败: open C:\L\数据\a.exe: Access is denied.)");
    EXPECT_EQ(quev::renameError(R"(C:\a b)", R"(C:\c)", "m").text(), R"(rename C:\a b C:\c: m)");
    EXPECT_FALSE(quev::Error::none());
    EXPECT_TRUE(quev::Error::failure(""));
}

}  // namespace
