// quev-pack check-client under Wine, against the project's test clients and the
// example client built on the client library: the verdict line and the exit
// status for each kind of start, and the line on the image's signature after
// it. The checks run with 2 polls (--seconds 2).
#include <gtest/gtest.h>
#include <shlobj.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wintest.h"

namespace {

using wintest::narrow;

struct Output {
    DWORD status = DWORD(-1);
    std::string out, err;
    std::string signature;  // the last line of the output when it is the image's signature, taken out of `out`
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
    const std::string signatureLine = "client image: ";
    if (const size_t at = o.out.rfind("\n" + signatureLine); at != std::string::npos) {
        o.signature = o.out.substr(at + 1);
        o.out.resize(at + 1);
    }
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

// A watched place elsewhere that already held update-health.txt before the
// client started (a copy of the client beside an older check's file, a profile
// with an older client's): a client that writes nothing did not write that one.
TEST(CheckClient, AHealthFileAlreadyElsewhereIsNotTheClients) {
    const std::wstring dir = wintest::freshDir(wintest::testDir());
    ASSERT_TRUE(wintest::copyFile(client(L"client-silent"), dir + L"\\client-silent.exe"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(dir + L"\\update-health.txt", "0.8.156"));
    const Output o = checkClient(L"--image \"" + dir + L"\\client-silent.exe\" --stamp 0.8.156 --seconds 2");
    EXPECT_EQ(o.status, 1u) << o.err;
    EXPECT_EQ(
        o.out,
        "not confirmed: no update-health.txt at all within 2 polls, 1 s apart; write it at the start, before any "
        "window, in %LOCALAPPDATA%\\MireloCloud\\Quev\n");
}

// The installer reads at most 64 KiB (65536 bytes) of update-health.txt; a larger
// file is no confirmation, and the check reads it with the same limit. The
// client on the library echoes the stamp: one of 65536 bytes is confirmed, one
// byte more, or 70006 bytes, never. (Chinese letters, three bytes each, so that
// the stamp fits the command line.)
TEST(CheckClient, AConfirmationLongerThanTheInstallerReadsIsNotOne) {
    for (const size_t size : {size_t(65536), size_t(65537), size_t(70006)}) {
        SCOPED_TRACE(size);
        std::string stamp(size % 3 ? size % 3 : 3, '7');
        while (stamp.size() < size) stamp += "\u6570";
        ASSERT_EQ(stamp.size(), size);
        const Output o = checkClient(L"--image \"" + client(L"example-client") + L"\" --stamp " +
                                     wintest::widen(stamp) + L" --seconds 2");
        if (size == 65536) {
            EXPECT_EQ(o.status, 0u) << o.err;
            EXPECT_EQ(o.out.rfind("confirmed after ", 0), 0u) << o.out.substr(0, 200);
            continue;
        }
        EXPECT_EQ(o.status, 1u) << o.err;
        // (A confirmation's verdict shows the whole content: only its start here.)
        EXPECT_EQ(o.out.substr(0, 1000),
                  "not confirmed: update-health.txt holds more than 65536 bytes, all the installer reads of "
                  "it: the stamp is " +
                      std::to_string(size) +
                      " bytes long, more than any client can confirm (quev-pack check refuses it)\n");
    }
}

// Links to things elsewhere, left in the throw-away LOCALAPPDATA while the check
// runs (by the client, or anything else): the clean-up takes a link at most,
// never what it leads to, and says which it left. Wine makes no links itself,
// so they are made from the Unix side. Wine shows a link to a folder as a
// folder with the reparse-point attribute (0x410), and a link to a file as the
// file itself, with its attributes and no such flag: a clean-up that deleted it
// by name (or took its read-only attribute off to) would delete the file it
// leads to.
TEST(CheckClient, ItsCleanUpNeverGoesThroughALinkInItsFolder) {
    const std::wstring dir = wintest::freshDir(wintest::testDir());
    const std::wstring temp = dir + L"\\temp", outside = dir + L"\\outside";
    ASSERT_TRUE(wintest::makeDirs(temp));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\kept.txt", "kept"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\inner\\kept.txt", "kept too"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\file.txt", "a file"));
    ASSERT_NO_FATAL_FAILURE(wintest::put(outside + L"\\read-only.txt", "a read-only file"));
    ASSERT_TRUE(SetFileAttributesW((outside + L"\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const wintest::ScopedEnv tmp(L"TMP", temp), tempToo(L"TEMP", temp);
    const struct {
        const char* what;
        std::wstring link;
        std::string target;  // from the test's folder
        DWORD attributes;    // the link's, as Wine shows it
        bool shownAsLink;    // with the reparse-point flag: Windows removes such a link as itself
    } rows[] = {
        {"a link to a folder", L"folder-link", "outside", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
         true},
        {"a link to a file", L"file-link", "outside/file.txt", FILE_ATTRIBUTE_ARCHIVE, false},
        {"a link to a read-only file", L"read-only-link", "outside/read-only.txt",
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, false},
    };

    Output o;
    std::thread check(
        [&] { o = checkClient(L"--image \"" + client(L"client-silent") + L"\" --stamp 0.8.156 --seconds 3"); });
    // The check's folder, once its LOCALAPPDATA is there: the only entry in TEMP.
    std::wstring root, local;
    for (int i = 0; i < 1000 && local.empty(); ++i, Sleep(20)) {
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW((temp + L"\\quev-check-client-*").c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) continue;
        FindClose(find);
        root = temp + L"\\" + entry.cFileName;
        if (wintest::dirExists(root + L"\\AppData\\Local")) local = root + L"\\AppData\\Local";
    }
    std::string script = "true";
    for (const auto& row : rows)
        script += " && ln -s $(cd ../../../.. && pwd)/" + row.target + " " + narrow(row.link);
    const bool made = !local.empty() && wintest::unixShell(local, script);
    std::vector<DWORD> attributes;
    for (const auto& row : rows) {
        DWORD a = INVALID_FILE_ATTRIBUTES;
        for (int i = 0; made && i < 500 && a == INVALID_FILE_ATTRIBUTES; ++i, Sleep(20))
            a = GetFileAttributesW((local + L"\\" + row.link).c_str());
        attributes.push_back(a);
    }
    check.join();
    ASSERT_TRUE(made) << "no throw-away folder seen, or no shell to make the links";
    EXPECT_EQ(o.status, 1u) << o.err;
    EXPECT_EQ(wintest::content(outside + L"\\kept.txt"), "kept");
    EXPECT_EQ(wintest::content(outside + L"\\inner\\kept.txt"), "kept too");
    EXPECT_EQ(wintest::content(outside + L"\\file.txt"), "a file");
    EXPECT_EQ(wintest::content(outside + L"\\read-only.txt"), "a read-only file");
    EXPECT_NE(GetFileAttributesW((outside + L"\\read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
        << "the clean-up took the read-only attribute off the file a link leads to";
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_EQ(attributes[i], rows[i].attributes);
        // Windows removes a link it shows as one as the link; Wine cannot remove
        // one made on the Unix side. Any link left, the check names, with where it
        // leads, and says which folder it could not remove.
        const std::string link = narrow(local + L"\\" + rows[i].link);
        if (wintest::fileExists(local + L"\\" + rows[i].link) || wintest::dirExists(local + L"\\" + rows[i].link)) {
            EXPECT_NE(o.err.find("could not remove its throw-away folder " + narrow(root)), std::string::npos)
                << o.err;
            if (!rows[i].shownAsLink) {
                EXPECT_NE(o.err.find("left " + link + " in its throw-away folder: it leads to "), std::string::npos)
                    << o.err;
            }
        }
    }
}

// After the verdict: whether the image carries an intact Authenticode signature,
// verified by WinVerifyTrust (which under Wine takes a chain to an untrusted
// root) or against the authorities given, and the subject and issuer of the
// certificate that made it. A forgery whose digests all match (the signed
// client changed after signing, its certificate's names changed, both digests
// written anew: no key needed) is none; nor, against an authority, is the
// signature of another authority's signer of the same subject.
TEST(CheckClient, SaysWhetherTheClientImageIsSignedAndByWhom) {
    const std::wstring fixtures = wintest::buildFile(L"tests-bin\\fixtures\\");
    const std::string names =
        "C=CN, O=\"Mirelo Test, Inc.\", CN=Throw-away code signing (issued by CN=Throw-away test authority; no time "
        "stamp)";
    const std::string ca = narrow(fixtures) + "test-ca.pem";
    const struct {
        std::wstring image, options;
        std::string signature;
        bool reasonOfItsOwn;  // the line is the text above and the system's own reason after it
    } cases[] = {
        {client(L"client-confirm"), L"", "client image: not signed (no Authenticode signature)\n", false},
        {fixtures + L"signed-reporter.exe", L"",
         "client image: signed by " + names + ", verified by Windows (WinVerifyTrust)\n", false},
        {fixtures + L"signed-reporter.exe", L" --ca \"" + wintest::widen(ca) + L"\"",
         "client image: signed by " + names + ", verified against the certificate authorities in " + ca + "\n",
         false},
        {fixtures + L"signed-impostor.exe", L" --ca \"" + wintest::widen(ca) + L"\"",
         "client image: a signature block that names C=CN, O=\"Mirelo Test, Inc.\", CN=Throw-away code signing "
         "(issued by CN=Another test authority; no time stamp), not verified: its signature holds, but its "
         "certificate does not chain to the certificate authorities in " +
             ca + ": ",
         true},
        {fixtures + L"forged-reporter.exe", L"",
         "client image: signature not intact: Windows does not verify the signature (WinVerifyTrust): ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.image + c.options));
        const Output o = checkClient(L"--image \"" + c.image + L"\" --stamp 0.8.156 --seconds 1" + c.options);
        if (c.reasonOfItsOwn) {
            EXPECT_EQ(o.signature.substr(0, c.signature.size()), c.signature) << o.out << o.err;
            EXPECT_GT(o.signature.size(), c.signature.size() + 1) << "no reason given";
            EXPECT_EQ(o.signature.back(), '\n');
        } else {
            EXPECT_EQ(o.signature, c.signature) << o.out << o.err;
        }
        EXPECT_FALSE(o.out.empty()) << "no verdict before it";
    }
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
