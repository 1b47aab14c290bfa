/*
 * Tests findExecutable against a fake file system. Each case builds a FakeProbe from a map of path
 * to identity, fills a LookupContext and compares the returned path with the expected one, where
 * nullopt means no match. runCases then checks that every path handed to isFile starts with a
 * drive letter, colon and backslash, or with two backslashes. A relative PATH entry or a
 * root-relative spelling therefore fails a case even when the final answer is right.
 */
#include "child/lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quev::findExecutable;
using quev::LookupContext;

// A file system of a few paths. Each file has an identity: two paths with the same
// identity are one file (a hard link, or another spelling of the same path).
// Paths are compared exactly, so the extensions' case shows in the result.
class FakeProbe final : public quev::FileProbe {
public:
    // id 0 marks a directory. Any other value names a file, and entries with equal ids are one
    // file.
    struct Entry {
        int id = 0;  // 0: a directory
    };
    // Keyed by the exact path string, so "tool.EXE" and "tool.exe" are different entries, and a
    // doubled backslash finds nothing.
    std::map<std::string, Entry> entries;
    // Only isFile appends here, in call order; sameFile is not recorded, so the absoluteness check
    // in runCases covers isFile probes alone.
    std::vector<std::string> probed;

    // True only for a present entry with a nonzero id. An unknown path and a directory both read
    // as "no file".
    bool isFile(const std::string& path) override {
        probed.push_back(path);
        const auto it = entries.find(path);
        return it != entries.end() && it->second.id != 0;
    }
    // False when either path is missing or a is a directory. Otherwise the ids are compared: ids 1
    // and 1 (a hard link) give true, 1 and 2 give false. Because a's id is nonzero here, a
    // directory at b (id 0) never matches.
    bool sameFile(const std::string& a, const std::string& b) override {
        const auto ia = entries.find(a);
        const auto ib = entries.find(b);
        return ia != entries.end() && ib != entries.end() && ia->second.id != 0 && ia->second.id == ib->second.id;
    }
};

// Equal to Entry's directory id, so a case's file map can mark a folder.
constexpr int kDir = 0;
// Two absolute PATH entries, with system32 searched first.
const char* const kSysPath = R"(C:\Windows\system32;C:\Windows)";

// For path and pathExt, nullopt means the variable is unset, which is not the same as an empty
// string: PATHEXT "" still yields the default list, but PATH unset finds nothing even in the
// current directory.
struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> pathExt;
    bool noCurrentDirectory;
    std::string cwd;
    std::map<std::string, int> files;  // path -> identity (kDir for a folder)
    std::optional<std::string> expected;
};

// A new probe per case keeps each case's probed list and entries apart.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Tags every failure below with the case's description.
        SCOPED_TRACE(c.what);
        FakeProbe probe;
        for (const auto& [p, id] : c.files) probe.entries[p] = {id};
        LookupContext ctx;
        ctx.path = c.path;
        ctx.pathExt = c.pathExt;
        ctx.noCurrentDirectory = c.noCurrentDirectory;
        ctx.currentDirectory = c.cwd;
        EXPECT_EQ(findExecutable(c.name, ctx, probe), c.expected);
        // Nothing that depends on the current directory is ever looked at except
        // through the current directory's own absolute path.
        for (const std::string& p : probe.probed) {
            // rfind with position 0 is a starts-with test. For example, "C:\x\tool.exe" passes on
            // its drive form and "\\?\C:\y\tool.exe" on its double backslash, while "\x\tool.exe"
            // and "C:drel\tool.exe" fail both tests.
            const bool absolute = (p.size() >= 3 && p[1] == ':' && p[2] == '\\') || p.rfind(R"(\\)", 0) == 0;
            EXPECT_TRUE(absolute) << "probed " << p;
        }
    }
}

// A PATH match counts only when the current directory holds no file under that name, or only the
// same file. The current-directory check also sees PATHEXT spellings such as taskkill.com. A match
// in the current directory alone is never returned, and with noCurrentDirectory set that directory
// is ignored. The drive-root case, with cwd "C:\", expects nullopt, so C:\taskkill.exe must be
// probed as that exact string and not with a doubled backslash.
TEST(FindExecutable, CurrentDirectoryMatchMustBeTheSameFileAsThePathMatch) {
    const std::string tk = R"(C:\Windows\system32\taskkill.exe)";
    runCases({
        {"found through PATH, nothing in the current directory", "taskkill.exe", kSysPath, std::nullopt, false,
         R"(C:\work)", {{tk, 1}}, tk},
        {"a different file of that name in the current directory", "taskkill.exe", kSysPath, std::nullopt, false,
         R"(C:\work)", {{tk, 1}, {R"(C:\work\taskkill.exe)", 2}}, std::nullopt},
        {"a different file that matches only through PATHEXT in the current directory", "taskkill", kSysPath,
         std::nullopt, false, R"(C:\work)", {{tk, 1}, {R"(C:\work\taskkill.com)", 2}}, std::nullopt},
        {"the same file under another name (a hard link) in the current directory", "taskkill.exe", kSysPath,
         std::nullopt, false, R"(C:\work)", {{tk, 1}, {R"(C:\work\taskkill.exe)", 1}}, tk},
        {"the current directory is the system folder", "taskkill.exe", kSysPath, std::nullopt, false,
         R"(C:\Windows\system32)", {{tk, 1}}, tk},
        {"a match only in the current directory", "taskkill.exe", kSysPath, std::nullopt, false, R"(C:\work)",
         {{R"(C:\work\taskkill.exe)", 2}}, std::nullopt},
        {"NoDefaultCurrentDirectoryInExePath: the current directory is not searched", "taskkill.exe", kSysPath,
         std::nullopt, true, R"(C:\work)", {{tk, 1}, {R"(C:\work\taskkill.exe)", 2}}, tk},
        {"NoDefaultCurrentDirectoryInExePath and a match only in the current directory", "taskkill.exe", kSysPath,
         std::nullopt, true, R"(C:\work)", {{R"(C:\work\taskkill.exe)", 2}}, std::nullopt},
        {"a folder of that name in the current directory is no match", "taskkill.exe", kSysPath, std::nullopt,
         false, R"(C:\work)", {{tk, 1}, {R"(C:\work\taskkill.exe)", kDir}}, tk},
        {"the current directory at a drive root", "taskkill.exe", kSysPath, std::nullopt, false, R"(C:\)",
         {{tk, 1}, {R"(C:\taskkill.exe)", 2}}, std::nullopt},
        {"nothing anywhere", "taskkill.exe", kSysPath, std::nullopt, false, R"(C:\work)", {}, std::nullopt},
    });
}

// PATH entries are taken in order: ";" inside quotes stays in the entry and the quotes are
// dropped. Empty, relative, device-form and dot- or blank-ending entries are skipped. In the
// separators-only case the files at "\tool.exe" and similar paths would fail the absoluteness
// check if probed, so they are never tried.
TEST(FindExecutable, PathIsSplitOutsideQuotesAndRelativeEntriesNeverMatch) {
    runCases({
        {"the first PATH directory that holds it wins", "tool.exe", R"(C:\a;C:\b)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\a\tool.exe)", 1}, {R"(C:\b\tool.exe)", 2}}, R"(C:\a\tool.exe)"},
        {"a folder in an earlier PATH directory is skipped", "tool.exe", R"(C:\a;C:\b)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\a\tool.exe)", kDir}, {R"(C:\b\tool.exe)", 2}}, R"(C:\b\tool.exe)"},
        {"a \";\" inside quotes belongs to the entry", "tool.exe", R"("C:\a;b";C:\c)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\a;b\tool.exe)", 1}, {R"(C:\c\tool.exe)", 2}}, R"(C:\a;b\tool.exe)"},
        {"quotes inside an entry are removed", "tool.exe", R"(C:\"Program Files"\x)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\Program Files\x\tool.exe)", 1}}, R"(C:\Program Files\x\tool.exe)"},
        {"empty entries are skipped", "tool.exe", R"(;;C:\x;;)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\x\tool.exe)", 1}}, R"(C:\x\tool.exe)"},
        {"a trailing separator on an entry", "tool.exe", R"(C:\x\)", std::nullopt, false, R"(C:\work)",
         {{R"(C:\x\tool.exe)", 1}}, R"(C:\x\tool.exe)"},
        {"a share in PATH is absolute", "tool.exe", R"(\\srv\tools)", std::nullopt, false, R"(C:\work)",
         {{R"(\\srv\tools\tool.exe)", 1}}, R"(\\srv\tools\tool.exe)"},
        {"a match only through relative entries", "tool.exe", R"(.;bin;..\up;\rooted;C:drel)", std::nullopt,
         false, R"(C:\work)", {}, std::nullopt},
        {"entries of separators only name the current drive's root", "tool.exe",
         R"(\\;//;\\\x;//x;\\srv;\\srv\;C:\x)", std::nullopt, false, R"(C:\work)",
         {{R"(\tool.exe)", 1}, {R"(\x\tool.exe)", 2}, {R"(\srv\tool.exe)", 3}, {R"(C:\x\tool.exe)", 4}},
         R"(C:\x\tool.exe)"},
        {"device forms and elements ending in a dot or a blank are skipped", "tool.exe",
         R"(\\.\pipe\x;\\?\GLOBALROOT\x;C:\bin.;C:\bin ;\\?\C:\y)", std::nullopt, false, R"(C:\work)",
         {{R"(\\.\pipe\x\tool.exe)", 1}, {R"(\\?\GLOBALROOT\x\tool.exe)", 2}, {R"(C:\bin.\tool.exe)", 3},
          {R"(C:\bin \tool.exe)", 4}, {R"(\\?\C:\y\tool.exe)", 5}},
         R"(\\?\C:\y\tool.exe)"},
        {"a relative entry before an absolute one yields nothing", "tool.exe", R"(bin;C:\x)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\x\tool.exe)", 1}}, R"(C:\x\tool.exe)"},
        {"PATH unset", "tool.exe", std::nullopt, std::nullopt, false, R"(C:\work)", {{R"(C:\work\tool.exe)", 1}},
         std::nullopt},
    });
}

// A name that has an extension is tried bare first, then with each extension. A name with no
// extension is only tried with extensions. Extensions are lower-cased in PATHEXT order, so
// ".BAT;.EXE" finds tool.bat ahead of tool.exe and never tries tool.EXE. When PATHEXT is unset or
// empty, a default list puts .com ahead of .exe and includes .cmd and .bat.
TEST(FindExecutable, ExtensionsComeFromPathextLowerCasedAfterTheNameItself) {
    runCases({
        {"a name with an extension is tried unchanged first", "tool.exe", R"(C:\x)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\x\tool.exe)", 1}, {R"(C:\x\tool.exe.com)", 2}}, R"(C:\x\tool.exe)"},
        {"then with each extension appended", "tool.exe", R"(C:\x)", std::nullopt, false, R"(C:\work)",
         {{R"(C:\x\tool.exe.bat)", 1}}, R"(C:\x\tool.exe.bat)"},
        {"a name without an extension is never tried bare", "powershell", R"(C:\x;C:\y)", std::nullopt, false,
         R"(C:\work)", {{R"(C:\x\powershell)", 1}, {R"(C:\y\powershell.exe)", 2}}, R"(C:\y\powershell.exe)"},
        {"a bare name alone is no match", "powershell", R"(C:\x)", std::nullopt, false, R"(C:\work)",
         {{R"(C:\x\powershell)", 1}}, std::nullopt},
        {"PATHEXT lower-cased and in its order", "tool", R"(C:\x)", ".BAT;.EXE", false, R"(C:\work)",
         {{R"(C:\x\tool.exe)", 1}, {R"(C:\x\tool.bat)", 2}}, R"(C:\x\tool.bat)"},
        {"PATHEXT upper-case files are not tried", "tool", R"(C:\x)", ".EXE", false, R"(C:\work)",
         {{R"(C:\x\tool.EXE)", 1}}, std::nullopt},
        {"a \".\" added where missing, empty items skipped", "tool", R"(C:\x)", ";EXE;;", false, R"(C:\work)",
         {{R"(C:\x\tool.exe)", 1}}, R"(C:\x\tool.exe)"},
        {"PATHEXT unset: .com before .exe", "tool", R"(C:\x)", std::nullopt, false, R"(C:\work)",
         {{R"(C:\x\tool.exe)", 1}, {R"(C:\x\tool.com)", 2}}, R"(C:\x\tool.com)"},
        {"PATHEXT unset: .cmd is in the default list", "tool", R"(C:\x)", std::nullopt, false, R"(C:\work)",
         {{R"(C:\x\tool.cmd)", 1}}, R"(C:\x\tool.cmd)"},
        {"PATHEXT empty: the default list", "tool", R"(C:\x)", "", false, R"(C:\work)", {{R"(C:\x\tool.bat)", 1}},
         R"(C:\x\tool.bat)"},
        {"PATHEXT set: the default list no longer applies", "tool", R"(C:\x)", ".exe", false, R"(C:\work)",
         {{R"(C:\x\tool.cmd)", 1}}, std::nullopt},
        {"a folder with the extension is no match", "tool", R"(C:\x)", ".exe;.cmd", false, R"(C:\work)",
         {{R"(C:\x\tool.exe)", kDir}, {R"(C:\x\tool.cmd)", 1}}, R"(C:\x\tool.cmd)"},
    });
}

// Any name containing a separator or a drive prefix, "..", or the empty name yields nullopt, even
// where a file exists at the joined path.
TEST(FindExecutable, OnlyBareFileNamesAreLookedUp) {
    runCases({
        {"a relative path", R"(sub\tool.exe)", R"(C:\x)", std::nullopt, false, R"(C:\x)",
         {{R"(C:\x\sub\tool.exe)", 1}}, std::nullopt},
        {"a drive-relative name", "C:tool.exe", R"(C:\x)", std::nullopt, false, R"(C:\x)",
         {{R"(C:\x\tool.exe)", 1}}, std::nullopt},
        {"a parent reference", "..", R"(C:\x)", std::nullopt, false, R"(C:\x\y)", {{R"(C:\x)", 1}}, std::nullopt},
        {"an empty name", "", R"(C:\x)", std::nullopt, false, R"(C:\work)", {{R"(C:\x)", 1}}, std::nullopt},
    });
}

}  // namespace
