// The file operations of the deployment on a real (Wine) file system: what counts
// as existing, the delete with its fallbacks, rename, the whole-file write with its
// error texts, and paths past the classic 260-character limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "win/fileops.h"
#include "wintest.h"

namespace {

namespace fileops = quev::fileops;
using wintest::narrow;
using wintest::systemText;

// A fresh folder for one test, under a name with Chinese characters.
class FileOps : public testing::Test {
protected:
    void SetUp() override {
        root_ = wintest::testDir(L"\u6570\u636e");
        wintest::removeTree(root_);
        ASSERT_TRUE(wintest::makeDirs(root_));
        root = narrow(root_);
    }
    void TearDown() override { wintest::removeTree(root_); }

    std::wstring w(const std::string& p) const { return wintest::widen(p); }
    void put(const std::string& p, const std::string& data) { wintest::put(w(p), data); }
    void makeReadOnly(const std::string& p) {
        ASSERT_TRUE(SetFileAttributesW(w(p).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    std::optional<std::string> read(const std::string& p) const { return wintest::readFile(w(p)); }

    std::string root;

private:
    std::wstring root_;
};

// Symbolic links made from the Unix side of the prefix (Wine 8 does not follow the
// links its own CreateSymbolicLinkW makes; it follows Unix links, and shows no
// entry at all for a dangling one, so there the reparse-point branch is not reached).
// The folder is ASCII-named so the Unix path needs no conversion. Wine runs the
// Unix shell as a child but does not wait for it, so the test waits for the last
// link to show.
TEST_F(FileOps, ExistsFollowsLinks) {
    const std::string dir = narrow(wintest::testDir(L"links"));
    ASSERT_TRUE(wintest::makeDirs(w(dir)));
    put(dir + "\\file", "x");
    ASSERT_TRUE(wintest::unixShell(w(dir), "ln -s gone dangling && ln -s file link"));
    for (int i = 0; i < 200 && !wintest::fileExists(w(dir + "\\link")); ++i) Sleep(25);
    ASSERT_TRUE(wintest::fileExists(w(dir + "\\link"))) << "the links were not made";
    put(root + "\\file", "x");
    ASSERT_TRUE(wintest::makeDirs(w(root + "\\folder")));
    // Under Wine the two links show as their targets and the dangling one as no
    // entry at all, so both rows test the attribute query, not the reparse-point
    // branch (that one is covered by the fake system's links in the unit tests).
    // One row a line: the comments belong to their rows.
    // clang-format off
    const struct {
        std::string path;
        bool exists;
    } cases[] = {{root + "\\file", true},
                 {root + "\\folder", true},
                 {root + "\\absent", false},
                 {dir + "\\link", true},      // a link to a file: Wine shows the file
                 {dir + "\\dangling", false},  // a dangling link: Wine shows nothing
                 {root + "\\file\\below", false}};
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(fileops::exists(c.path), c.exists) << c.path;
}

TEST_F(FileOps, RemoveDeletesFilesEmptyFoldersAndReadOnlyFiles) {
    put(root + "\\file", "x");
    ASSERT_TRUE(wintest::makeDirs(w(root + "\\empty")));
    put(root + "\\read-only", "x");
    makeReadOnly(root + "\\read-only");
    for (const char* name : {"file", "empty", "read-only"}) {
        EXPECT_EQ(fileops::remove(root + "\\" + name), quev::Removal::removed) << name;
        EXPECT_EQ(GetFileAttributesW(w(root + "\\" + name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    }
}

TEST_F(FileOps, RemoveLeavesANonEmptyFolder) {
    put(root + "\\full\\inside", "x");
    EXPECT_EQ(fileops::remove(root + "\\full"), quev::Removal::refused);
    EXPECT_EQ(read(root + "\\full\\inside"), "x");
}

// What a delete that leaves the path says: nothing was there, another program
// holds the file for now (open without delete sharing), or it stays for good.
TEST_F(FileOps, RemoveSaysWhyAPathStays) {
    put(root + "\\held", "x");
    const quev::UniqueFile holder(CreateFileW(w(root + "\\held").c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.valid());
    EXPECT_EQ(fileops::remove(root + "\\held"), quev::Removal::busy);
    EXPECT_EQ(fileops::remove(root + "\\absent"), quev::Removal::absent);
    EXPECT_EQ(fileops::remove(root + "\\no folder\\absent"), quev::Removal::absent);
    EXPECT_EQ(read(root + "\\held"), "x");
}

// What no wait makes replaceable, so its "access denied" is answered at once:
// a read-only file and a folder; a plain file and a path that names nothing
// refuse nothing. (A reparse point shows as neither under Wine 8, which never
// reports one for a file; a run on Windows would add that row.)
TEST_F(FileOps, OnlyAReadOnlyFileOrAFolderRefusesReplacement) {
    put(root + "\\plain", "x");
    put(root + "\\read-only", "x");
    makeReadOnly(root + "\\read-only");
    ASSERT_TRUE(wintest::makeDirs(w(root + "\\folder")));
    const struct {
        const char* name;
        bool refuses;
    } cases[] = {{"plain", false}, {"read-only", true}, {"folder", true}, {"missing", false}};
    for (const auto& c : cases) EXPECT_EQ(fileops::refusesReplace(root + "\\" + c.name), c.refuses) << c.name;
}

TEST_F(FileOps, RenameReplacesAnExistingFile) {
    put(root + "\\a", "new");
    put(root + "\\b", "old and longer");
    EXPECT_FALSE(fileops::rename(root + "\\a", root + "\\b"));
    EXPECT_EQ(read(root + "\\b"), "new");
    EXPECT_FALSE(wintest::fileExists(w(root + "\\a")));
}

TEST_F(FileOps, RenameOntoAFolderFails) {
    put(root + "\\a", "x");
    put(root + "\\folder\\inside", "y");
    const std::string from = root + "\\a", to = root + "\\folder";
    EXPECT_EQ(fileops::rename(from, to).text(),
              "rename " + from + " " + to + ": " + systemText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read(from), "x");
}

// The rename's error carries the system's code: the backup decides on it (only
// "not found" means there is no previous client).
TEST_F(FileOps, RenameErrorsCarryTheSystemCode) {
    put(root + "\\a", "x");
    put(root + "\\folder\\inside", "y");
    const struct {
        std::string from, to;
        unsigned long code;
    } cases[] = {
        {root + "\\missing", root + "\\b", ERROR_FILE_NOT_FOUND},
        {root + "\\no-folder\\missing", root + "\\b", ERROR_PATH_NOT_FOUND},
        {root + "\\a", root + "\\folder", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        const quev::Error e = fileops::rename(c.from, c.to);
        EXPECT_EQ(e.systemCode(), c.code) << c.from;
        EXPECT_EQ(e.text(), "rename " + c.from + " " + c.to + ": " + systemText(c.code));
    }
}

// Reads stop one byte past the limit: a larger file reads as nothing, whatever
// the read size of the steps.
TEST_F(FileOps, ReadFileRefusesAFileOverTheLimit) {
    const std::string file = root + "\\update-health.txt";
    for (const size_t limit : {size_t(0), size_t(7), size_t(4096), size_t(65536), size_t(65537)}) {
        for (const size_t size : {limit, limit + 1}) {
            put(file, std::string(size, 'x'));
            EXPECT_EQ(fileops::readFile(file, limit),
                      size <= limit ? std::optional(std::string(size, 'x')) : std::nullopt)
                << size << " bytes, limit " << limit;
        }
    }
    EXPECT_EQ(fileops::readFile(root + "\\missing", 10), std::nullopt);
}

TEST_F(FileOps, WriteCreatesOrTruncates) {
    const std::string created = root + "\\new.txt", existing = root + "\\old.txt";
    put(existing, "a much longer previous content");
    for (const std::string& p : {created, existing}) {
        EXPECT_FALSE(fileops::writeFile(p, "0.8.156", 7)) << p;
        EXPECT_EQ(read(p), "0.8.156") << p;
        EXPECT_EQ(GetFileAttributesW(w(p).c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << p;
    }
    EXPECT_FALSE(fileops::writeFile(existing, "", 0));
    EXPECT_EQ(read(existing), "");
}

TEST_F(FileOps, WriteErrorsNameTheOperationAndThePath) {
    const std::string readOnly = root + "\\MireloNativeUI.exe";
    put(readOnly, "previous");
    makeReadOnly(readOnly);
    const std::string noFolder = root + "\\missing\\file";
    const std::string folder = root + "\\folder";
    ASSERT_TRUE(wintest::makeDirs(w(folder)));
    const struct {
        std::string path;
        DWORD code;
    } cases[] = {{readOnly, ERROR_ACCESS_DENIED}, {noFolder, ERROR_PATH_NOT_FOUND}, {folder, ERROR_ACCESS_DENIED}};
    for (const auto& c : cases) {
        EXPECT_EQ(fileops::writeFile(c.path, "new", 3).text(), "open " + c.path + ": " + systemText(c.code));
    }
    // The read-only file is not made writable.
    EXPECT_EQ(read(readOnly), "previous");
    EXPECT_NE(GetFileAttributesW(w(readOnly).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FileOps, AnOpenImageIsRewrittenWhenItsReadersShare) {
    // The installer shares reading and writing, so a reader that shares too does not stop it.
    const std::string p = root + "\\shared";
    put(p, "old");
    quev::UniqueFile reader(CreateFileW(w(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    EXPECT_FALSE(fileops::writeFile(p, "new", 3));
    reader.reset();
    EXPECT_EQ(read(p), "new");
}

TEST_F(FileOps, PathsPastTheClassicLimit) {
    std::string deep = root;
    while (deep.size() < 300) deep += "\\a-rather-long-folder-name-\xE6\x95\xB0\xE6\x8D\xAE";
    ASSERT_GT(wintest::widen(deep).size(), 260u);
    ASSERT_FALSE(fileops::makeDirs(deep));
    EXPECT_FALSE(fileops::makeDirs(deep));  // already there: success
    EXPECT_TRUE(fileops::exists(deep));

    const std::string file = deep + "\\MireloNativeUI.exe", moved = file + ".previous";
    ASSERT_FALSE(fileops::writeFile(file, "image", 5));
    EXPECT_TRUE(fileops::exists(file));
    EXPECT_EQ(fileops::readFile(file, 5), "image");
    ASSERT_FALSE(fileops::rename(file, moved));
    EXPECT_FALSE(fileops::exists(file));
    EXPECT_EQ(fileops::readFile(moved, 5), "image");
    (void)fileops::remove(moved);
    EXPECT_FALSE(fileops::exists(moved));
    (void)fileops::remove(deep);
    EXPECT_FALSE(fileops::exists(deep));
}

// A left-over handshake file is emptied where its holder shares writing, and
// stays as it is where the holder does not.
TEST_F(FileOps, TruncateEmptiesAFileUnlessItsHolderRefusesWriting) {
    for (const DWORD holderShares : {DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE), DWORD(FILE_SHARE_READ)}) {
        const bool sharesWriting = holderShares & FILE_SHARE_WRITE;
        SCOPED_TRACE(sharesWriting ? "the holder shares writing" : "the holder shares reading only");
        const std::string p = root + "\\update-health.txt";
        put(p, "0.8.156");
        const quev::UniqueFile holder(CreateFileW(w(p).c_str(), GENERIC_READ, holderShares, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder);
        EXPECT_EQ(fileops::truncate(p), sharesWriting);
        EXPECT_EQ(read(p), sharesWriting ? "" : "0.8.156");
    }
    EXPECT_FALSE(fileops::truncate(root + "\\absent.txt"));
}

// The last-write time is asked of the file through a handle: a write by a program
// that keeps the file open shows at once.
TEST_F(FileOps, LastWriteTimeShowsAWriteWhileTheWriterKeepsTheFileOpen) {
    const std::string p = root + "\\update-health.txt";
    put(p, "0.8.156");
    const std::optional<std::uint64_t> before = fileops::lastWriteTime(p);
    ASSERT_TRUE(before);
    Sleep(50);
    const quev::UniqueFile writer(CreateFileW(w(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.unsafeGet(), "0.8.156", 7, &written, nullptr));
    const std::optional<std::uint64_t> after = fileops::lastWriteTime(p);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_FALSE(fileops::lastWriteTime(root + "\\absent.txt"));
}

// The long-path prefix goes only before a plain drive or share path; one already
// in a device or object form keeps its own.
TEST(SystemPath, PrefixesOnlyPlainLongPaths) {
    const std::string tail = "\\" + std::string(260, 'x');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"C:\\short", "C:\\short"},
        {"C:" + tail, "\\\\?\\C:" + tail},
        {"\\\\srv\\share" + tail, "\\\\?\\UNC\\srv\\share" + tail},
        {"\\\\?\\C:" + tail, "\\\\?\\C:" + tail},
        {"\\\\?\\UNC\\srv\\share" + tail, "\\\\?\\UNC\\srv\\share" + tail},
        {"\\\\.\\C:" + tail, "\\\\.\\C:" + tail},
        {"\\??\\C:" + tail, "\\??\\C:" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(fileops::systemPath(c.in)), c.out) << c.in.substr(0, 12);
}

TEST_F(FileOps, MakeDirsFailsBelowAFile) {
    put(root + "\\file", "x");
    const std::string below = root + "\\file\\sub\\dir";
    EXPECT_EQ(fileops::makeDirs(below).text(),
              "mkdir " + root + "\\file\\sub: " + systemText(ERROR_PATH_NOT_FOUND));
}

}  // namespace

namespace {

// A hard link to a file elsewhere, planted where the installer writes: no write
// or truncate goes through it into that file. A whole-file write and the
// truncate refuse it (access denied, as a read-only file's open is); the stage
// copy removes it and makes its file new. The file it leads to keeps its bytes.
TEST_F(FileOps, NoWriteGoesThroughAHardLink) {
    const std::string client = root + "\\client.exe", planted = root + "\\planted";
    const quev::FileRange source{root + "\\source", 0, 3};
    put(source.path, "new");
    const struct {
        const char* what;
        std::function<quev::Error()> write;  // its error, or none
        std::string error;                   // "" for none
        std::optional<std::string> planted;  // what the planted name holds afterwards
    } cases[] = {
        {"whole-file write", [&] { return fileops::writeFile(planted, "new", 3); },
         "open " + planted + ": " + systemText(ERROR_ACCESS_DENIED), "client"},
        {"truncate", [&] { return fileops::truncate(planted) ? quev::Error::failure("cut") : quev::Error::none(); },
         "", "client"},
        {"stage copy", [&] { return fileops::stageCopy(client, source, planted); }, "", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(client, "client");
        DeleteFileW(w(planted).c_str());
        ASSERT_TRUE(CreateHardLinkW(w(planted).c_str(), w(client).c_str(), nullptr));
        const quev::Error e = c.write();
        EXPECT_EQ(e.text(), c.error);
        EXPECT_EQ(read(client), std::optional<std::string>("client"));
        EXPECT_EQ(read(planted), c.planted);
    }
}

// A file's identity stays through a rename and differs for another file, also
// one made new under the name of a deleted one.
TEST_F(FileOps, IdentityFollowsTheFileNotTheName) {
    const std::string a = root + "\\a", b = root + "\\b";
    put(a, "x");
    const std::optional<std::string> first = fileops::fileIdentity(a);
    ASSERT_TRUE(first);
    // The volume's 64-bit serial number and the file's 128-bit ID, where the
    // volume gives them (Wine's does), then the last-write time; after a blank,
    // the older form: the 32-bit serial, the 64-bit index and the time.
    FILE_ID_INFO id{};
    BY_HANDLE_FILE_INFORMATION info{};
    {
        const quev::UniqueFile f(CreateFileW(w(a).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(GetFileInformationByHandleEx(f.unsafeGet(), FileIdInfo, &id, sizeof id));
        ASSERT_TRUE(GetFileInformationByHandle(f.unsafeGet(), &info));
    }
    char expected[16 + 1 + 32 + 2] = {};
    int at = std::snprintf(expected, sizeof expected, "%016llX-", static_cast<unsigned long long>(id.VolumeSerialNumber));
    for (int i = 15; i >= 0; --i) at += std::snprintf(expected + at, sizeof expected - at, "%02X", id.FileId.Identifier[i]);
    EXPECT_EQ(first->substr(0, 16 + 1 + 32), expected);
    char written[1 + 16 + 1] = {}, older[8 + 1 + 16 + 1] = {};
    std::snprintf(written, sizeof written, "-%08lX%08lX", info.ftLastWriteTime.dwHighDateTime,
                  info.ftLastWriteTime.dwLowDateTime);
    std::snprintf(older, sizeof older, "%08lX-%08lX%08lX", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                  info.nFileIndexLow);
    EXPECT_EQ(first->size(), 16u + 1 + 32 + 1 + 16 + 1 + 8 + 1 + 16 + 1 + 16);
    EXPECT_EQ(*first, std::string(expected) + written + " " + older + written);
    ASSERT_TRUE(fileops::rename(a, b).ok());
    EXPECT_EQ(fileops::fileIdentity(b), first);
    EXPECT_EQ(fileops::fileIdentity(a), std::nullopt);
    Sleep(20);
    ASSERT_TRUE(DeleteFileW(w(b).c_str()));
    put(b, "x");
    EXPECT_NE(fileops::fileIdentity(b), first);
}

// The older form, the only one where a volume gives no 128-bit IDs, names the
// volume as well as the index: two files with one index on two volumes (a
// profile on another drive, a restored backup) are two files, with or without
// the 128-bit form before it. It is the form an installer from before the
// 128-bit IDs wrote in its record: the 32-bit serial, the 64-bit index, the
// last-write time, in upper-case hex.
TEST(FileIdentity, TheOlderFormNamesTheVolume) {
    BY_HANDLE_FILE_INFORMATION a{};
    a.dwVolumeSerialNumber = 0x1234ABCD;
    a.nFileIndexHigh = 0x1;
    a.nFileIndexLow = 0x2F;
    a.ftLastWriteTime = {0x89ABCDEF, 0x01DB0C3A};
    BY_HANDLE_FILE_INFORMATION b = a;
    b.dwVolumeSerialNumber = 0x0BADF00D;
    EXPECT_EQ(fileops::identityOf(a, nullptr), "1234ABCD-000000010000002F-01DB0C3A89ABCDEF");
    EXPECT_EQ(fileops::identityOf(b, nullptr), "0BADF00D-000000010000002F-01DB0C3A89ABCDEF");

    FILE_ID_INFO id{};
    id.VolumeSerialNumber = 0x00000000FEDCBA98ull;
    id.FileId.Identifier[0] = 0x2F;
    id.FileId.Identifier[8] = 0x01;
    EXPECT_EQ(fileops::identityOf(a, &id),
              "00000000FEDCBA98-0000000000000001000000000000002F-01DB0C3A89ABCDEF "
              "1234ABCD-000000010000002F-01DB0C3A89ABCDEF");
    EXPECT_NE(fileops::identityOf(a, &id), fileops::identityOf(b, &id));
}

}  // namespace
