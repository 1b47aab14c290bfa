// The error dialog under Wine's X11 driver (each test has its own Xvfb display).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "wintest.h"

namespace {

using namespace std::string_literals;

TEST(Message, ShowsOneDialogWithTheCaptionAndTheLinesUnchanged) {
    const std::string caption = "Mirelo数据台 QUEV 安装失败";
    const std::string text = "第一行\n第二行: C:\\路径\\x.exe\n\nlast line.";
    wintest::DialogReader reader;
    quev::message(caption, text);  // returns once the reader has pressed OK
    EXPECT_EQ(reader.dialogs(), (std::vector<wintest::Dialog>{{caption, text}}));
}

struct Box {
    std::wstring caption;
    std::wstring text;  // the message's Static child; empty when it has none
};

// Presses OK on every message box of this process, including one without any
// text (which DialogReader waits for forever), and records what each showed.
// The records are complete once the closer is destroyed.
class BoxCloser {
public:
    explicit BoxCloser(std::vector<Box>& out) : out_(out), thread_([this] { loop(); }) {}
    ~BoxCloser() {
        stop_ = true;
        thread_.join();
    }

private:
    static BOOL CALLBACK found(HWND hwnd, LPARAM self) {
        wchar_t cls[64];
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 64) &&
            std::wstring(cls) == L"#32770")
            reinterpret_cast<BoxCloser*>(self)->close(hwnd);
        return TRUE;
    }
    static BOOL CALLBACK staticText(HWND child, LPARAM out) {
        wchar_t cls[64], buf[1024];
        if (GetClassNameW(child, cls, 64) && _wcsicmp(cls, L"Static") == 0) {
            const int n = GetWindowTextW(child, buf, 1024);
            if (n > 0) *reinterpret_cast<std::wstring*>(out) = std::wstring(buf, n);
        }
        return TRUE;
    }
    void close(HWND hwnd) {
        if (std::find(closed_.begin(), closed_.end(), hwnd) != closed_.end()) return;
        closed_.push_back(hwnd);
        wchar_t buf[1024];
        Box box;
        box.caption.assign(buf, GetWindowTextW(hwnd, buf, 1024));
        EnumChildWindows(hwnd, staticText, reinterpret_cast<LPARAM>(&box.text));
        out_.push_back(box);
        PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    }
    void loop() {
        while (!stop_) {
            Sleep(200);  // give a new box time to fill in its texts
            EnumWindows(found, reinterpret_cast<LPARAM>(this));
        }
    }
    std::vector<Box>& out_;
    std::vector<HWND> closed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
        std::vector<Box> shown;
        {
            BoxCloser closer(shown);
            quev::message(c.caption, c.text);  // must come back, not crash
        }
        ASSERT_EQ(shown.size(), 1u);
        const bool nulInText = c.text.find('\0') != std::string::npos;
        if (nulInText) {
            EXPECT_EQ(shown[0].text, L"");
            EXPECT_EQ(shown[0].caption, wintest::widen(c.caption));
        } else {
            EXPECT_EQ(shown[0].text, wintest::widen(c.text));
            // The system's default caption, not the part before the NUL.
            EXPECT_EQ(shown[0].caption.find(L"标"), std::wstring::npos) << wintest::narrow(shown[0].caption);
        }
    }
}

}  // namespace
