// The error dialog under Wine's X11 driver (each test has its own Xvfb display).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"
#include "texts.h"
#include "wintest.h"

namespace {

using namespace std::string_literals;

TEST(Message, ShowsOneDialogWithTheCaptionAndTheLinesUnchanged) {
    const std::string caption(quev::texts::kFailureCaption);
    const std::string text = "第一行\n第二行: C:\\路径\\x.exe\n\nlast line.";
    wintest::DialogReader reader;
    quev::message(caption, text);  // returns once the reader has pressed OK
    EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{caption, text}}));
}

TEST(Message, ATextOrCaptionWithANulIsPassedAsNull) {
    struct Case {
        const char* what;
        std::string caption;
        std::string text;
    } cases[] = {
        {"NUL in the text", "标题", "前\0后"s},
        {"NUL in the caption", "标\0题"s, "正文"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A box without text is pressed too, when it has stayed so for a moment.
        wintest::DialogReader reader(nullptr, 0, wintest::DialogReader::Textless::take);
        quev::message(c.caption, c.text);  // must come back, not crash
        const std::vector<wintest::Dialog> shown = reader.dialogs();
        ASSERT_EQ(shown.size(), 1u);
        const bool nulInText = c.text.find('\0') != std::string::npos;
        if (nulInText) {
            EXPECT_EQ(shown[0].text, "");
            EXPECT_EQ(shown[0].caption, c.caption);
        } else {
            EXPECT_EQ(shown[0].text, c.text);
            // The system's default caption, not the part before the NUL.
            EXPECT_EQ(shown[0].caption.find("标"), std::string::npos) << shown[0].caption;
        }
    }
}

}  // namespace
