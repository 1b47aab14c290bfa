// quev-pack check-client under Wine, against the project's test clients and the
// example client built on the client library: the verdict line and the exit
// status for each kind of start. The checks run with 2 polls (--seconds 2).
#include <gtest/gtest.h>
#include <shlobj.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "wintest.h"

namespace {

using wintest::narrow;

struct Output {
    DWORD status = DWORD(-1);
    std::string out, err;
};

// Reads a pipe to its end on a thread of its own, so neither pipe can fill up.
class PipeReader {
public:
    explicit PipeReader(HANDLE pipe) : pipe_(pipe), thread_([this] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) text_.append(buffer, got);
    }) {}
    std::string finish() {
        thread_.join();
        CloseHandle(pipe_);
        return text_;
    }

private:
    HANDLE pipe_;
    std::string text_;
    std::thread thread_;
};

// quev-pack.exe with the arguments (already quoted), its output and exit status.
Output checkClient(const std::wstring& args) {
    const std::wstring exe = wintest::buildFile(L"setup\\quev-pack\\quev-pack.exe");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    Output o;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return o;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return o;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + exe + L"\" check-client " + args;
    const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    PipeReader out(outRead), err(errRead);
    if (started) {
        WaitForSingleObject(pi.hProcess, 120000);
        GetExitCodeProcess(pi.hProcess, &o.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // A console program's text lines end in "\r\n" on Windows.
    o.out = std::regex_replace(out.finish(), std::regex("\r\n"), "\n");
    o.err = std::regex_replace(err.finish(), std::regex("\r\n"), "\n");
    return o;
}

std::wstring client(const std::wstring& name) { return wintest::buildFile(L"clients\\" + name + L".exe"); }

std::wstring checkOf(const std::wstring& name) {
    return L"--image \"" + client(name) + L"\" --stamp 0.8.156 --seconds 2";
}

TEST(CheckClient, ConfirmedForClientsTheInstallerWouldAccept) {
    for (const wchar_t* name : {L"client-confirm", L"client-crlf", L"example-client"}) {
        SCOPED_TRACE(narrow(name));
        const Output o = checkClient(checkOf(name));
        EXPECT_EQ(o.status, 0u) << o.err;
        const std::string holds = std::wstring(name) == L"client-crlf" ? "\"0.8.156\\r\\n\"" : "\"0.8.156\"";
        EXPECT_TRUE(std::regex_match(o.out, std::regex("confirmed after [0-9]+ ms: update-health\\.txt holds " +
                                                         std::regex_replace(holds, std::regex("\\\\"), "\\\\") +
                                                         "\n")))
            << o.out;
    }
}

TEST(CheckClient, SaysWhyAStartWouldNotBeConfirmed) {
    struct Case {
        const wchar_t* client;
        std::string verdict;
    } cases[] = {
        {L"client-bom",
         "not confirmed: update-health.txt holds \"\\xef\\xbb\\xbf0.8.156\", and it starts with a UTF-8 byte-order "
         "mark (EF BB BF); write the version's bytes without one\n"},
        {L"client-letter",
         "not confirmed: update-health.txt holds \"v0.8.156\", and it has text before the version; write the version "
         "alone\n"},
        {L"client-silent",
         "not confirmed: no update-health.txt at all within 2 polls, 1 s apart; write it at the start, before any "
         "window, in %LOCALAPPDATA%\\MireloCloud\\Quev\n"},
        {L"client-longer",
         "not confirmed: update-health.txt holds \"0.8.1560\", and it holds another version than the stamp "
         "\"0.8.156\"; write the content of version.txt, trimmed\n"},
        {L"client-wider",
         "not confirmed: update-health.txt holds \"10.8.156\", and it holds another version than the stamp "
         "\"0.8.156\"; write the content of version.txt, trimmed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.client));
        const Output o = checkClient(checkOf(c.client));
        EXPECT_EQ(o.status, 1u) << o.err;
        EXPECT_EQ(o.out, c.verdict);
    }
}

TEST(CheckClient, TellsALateWriteFromNone) {
    // client-late-2500ms writes the version 2.5 s after its start: after the
    // second poll, within the time the check watches on.
    const Output o = checkClient(checkOf(L"client-late-2500ms"));
    EXPECT_EQ(o.status, 1u) << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, std::regex("not confirmed: update-health\\.txt was written after the last "
                                                      "poll, ([0-9]+) ms after the start \\(the installer gives up "
                                                      "after 2 polls, 1 s apart\\); write it at the start, before "
                                                      "any window\n")))
        << o.out;
    EXPECT_GE(std::stoi(m[1]), 2000);
    EXPECT_LT(std::stoi(m[1]), 4000);
}

TEST(CheckClient, WarnsOfAConfirmationAfterHalfTheWait) {
    // client-late-2500ms confirms 2.5 s after its start: within 4 polls, after 2 of them.
    const Output o = checkClient(L"--image \"" + client(L"client-late-2500ms") + L"\" --stamp 0.8.156 --seconds 4");
    EXPECT_EQ(o.status, 0u) << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        o.out, m,
        std::regex(
            "confirmed after ([0-9]+) ms: update-health\\.txt holds \"0\\.8\\.156\"; warning: that is after "
            "half of the installer's wait \\(4 polls, 1 s apart\\), so a slower start \\(a loaded machine, a "
            "scanner that holds the client\\) may confirm too late; write it earlier, before any window\n")))
        << o.out;
    EXPECT_GE(std::stoi(m[1]), 2000);
}

// With the installer's twenty polls: a client that crashes, or ends, at once gets
// its verdict at once, not after the forty seconds of the whole watch.
TEST(CheckClient, AClientThatCrashesOrEndsAtOnceIsToldSoWithoutWaitingOutTheWatch) {
    struct Case {
        const wchar_t* client;
        std::string verdict;  // a pattern
    } cases[] = {
        // Under Wine the crash handler (winedbg) keeps the crashed client alive
        // under its debugger; on Windows it ends with the exception's code.
        {L"client-crash",
         "not confirmed: the client crashed after [0-9]+ ms, before it wrote update-health\\.txt: (the system's crash "
         "handler attached a debugger to it \\(an unhandled exception\\)|exception 0xC0000005, an access "
         "violation)\n"},
        {L"client-ends",
         "not confirmed: the client ended with exit status 3 after [0-9]+ ms without writing update-health\\.txt, and "
         "nothing it started runs on; write it at the start, before any window, in "
         "%LOCALAPPDATA%\\\\MireloCloud\\\\Quev\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.client));
        const auto t0 = std::chrono::steady_clock::now();
        const Output o = checkClient(L"--image \"" + client(c.client) + L"\" --stamp 0.8.156");
        EXPECT_LT(wintest::msSince(t0), 15000);
        EXPECT_EQ(o.status, 1u) << o.err;
        EXPECT_TRUE(std::regex_match(o.out, std::regex(c.verdict))) << o.out;
    }
}

TEST(CheckClient, NamesTheFolderAClientWroteToInsteadOfLocalAppData) {
    PWSTR known = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)));
    const std::string folder = narrow(known) + "\\MireloCloud\\Quev";
    CoTaskMemFree(known);
    const Output o = checkClient(checkOf(L"client-known-folder"));
    EXPECT_EQ(o.status, 1u) << o.err;
    EXPECT_EQ(o.out, "not confirmed: update-health.txt was written in " + folder +
                         ", not in the LOCALAPPDATA the client was given: the user's local application data folder "
                         "(the shell's known folder); the client reads the folder from elsewhere than LOCALAPPDATA; "
                         "take the folder from the LOCALAPPDATA variable\n");
    wintest::removeTree(wintest::widen(folder));
}

TEST(CheckClient, AWrongCommandLineIsStatusTwo) {
    const std::wstring image = L" --image \"" + client(L"client-confirm") + L"\"";
    for (const std::wstring& args : {std::wstring(L""), std::wstring(L"--stamp 1.2.3"), image, image + L" --stamp 1 --seconds 0",
                                     image + L" --stamp 1 --seconds x", image + L" --stamp 1 --stamp 2",
                                     image + L" --stamp 1 --other"}) {
        SCOPED_TRACE(narrow(args));
        const Output o = checkClient(args);
        EXPECT_EQ(o.status, 2u);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("quev-pack: check-client: ", 0), 0u) << o.err;
    }
}

TEST(CheckClient, AClientThatCannotStartIsStatusOne) {
    const Output o = checkClient(L"--image C:\\no\\such\\client.exe --stamp 1.2.3 --seconds 1");
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "quev-pack: check-client: client image C:\\no\\such\\client.exe: " +
                         wintest::systemText(ERROR_PATH_NOT_FOUND) + "\n");
}

}  // namespace
