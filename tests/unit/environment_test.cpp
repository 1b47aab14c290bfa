#include "child/environment.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using quev::childEnvironment;

TEST(ChildEnvironment, AddsSystemRootOnlyWhenNoEntryHasThatName) {
    struct Case {
        const char* what;
        std::u16string parent;  // the block without its final NUL
        std::u16string child;   // likewise
    } cases[] = {
        {"absent: appended", u"A=1\0PATH=C:\\x\0"s, u"A=1\0PATH=C:\\x\0SYSTEMROOT=C:\\windows\0"s},
        {"present: unchanged", u"A=1\0SYSTEMROOT=D:\\win\0"s, u"A=1\0SYSTEMROOT=D:\\win\0"s},
        {"present in another case", u"SystemRoot=D:\\win\0Z=2\0"s, u"SystemRoot=D:\\win\0Z=2\0"s},
        {"present but empty", u"systemroot=\0"s, u"systemroot=\0"s},
        {"a longer name is another variable", u"SYSTEMROOTX=1\0SYSTEMROO=2\0"s,
         u"SYSTEMROOTX=1\0SYSTEMROO=2\0SYSTEMROOT=C:\\windows\0"s},
        {"the name only in a value", u"X=SYSTEMROOT=1\0"s, u"X=SYSTEMROOT=1\0SYSTEMROOT=C:\\windows\0"s},
        {"drive entries kept", u"=C:=C:\\dir\0=D:=D:\\\0"s, u"=C:=C:\\dir\0=D:=D:\\\0SYSTEMROOT=C:\\windows\0"s},
        {"non-ASCII values kept unit for unit", u"名=值\xD800\0"s, u"名=值\xD800\0SYSTEMROOT=C:\\windows\0"s},
        {"an empty environment", u""s, u"SYSTEMROOT=C:\\windows\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string parentBlock = c.parent + u'\0';
        EXPECT_EQ(childEnvironment(parentBlock, u"C:\\windows"), c.child + u'\0');
        // The same, found in a raw block the way the system hands it over.
        EXPECT_EQ(childEnvironment(quev::environmentBlockView(parentBlock.c_str()), u"C:\\windows"),
                  c.child + u'\0');
    }
}

TEST(ChildEnvironment, BlockViewEndsAfterTheEmptyEntry) {
    const char16_t raw[] = u"A=1\0B=2\0\0C=3\0";  // C=3 lies past the end of the block
    EXPECT_EQ(quev::environmentBlockView(raw), u"A=1\0B=2\0\0"s);
    const char16_t empty[] = u"";
    EXPECT_EQ(quev::environmentBlockView(empty), u"\0"s);
    EXPECT_TRUE(quev::environmentBlockView(nullptr).empty());
}

}  // namespace
