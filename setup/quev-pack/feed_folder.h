#pragma once
// The files of the feed commands: the release folder, opened once and every
// name in it taken inside what was opened, so that a link on the way to it
// that is re-pointed during a run changes nothing; its entries looked at
// themselves, never through a link (also where Wine shows a Unix link to a
// file as the file it leads to); new files made new, flushed to the disk and
// renamed into place; and the files outside it that a command reads (the
// installer, the keys) or writes (a new key pair). Two implementations of this
// one interface: POSIX (feed_folder_posix.cpp) and Win32 (feed_folder_win.cpp).
// Paths are UTF-8. A failure is the one line that says what and where.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::pack::feedfolder {

// Nothing when it went well, else what went wrong.
using Failure = std::optional<std::string>;

// Which file a name leads to: the same for every link and spelling of one file.
struct FileId {
    std::uint64_t volume = 0, index = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

// What stands under a name, looked at itself.
enum class Kind { absent, file, link, folder, other };

// A file open for reading.
class Input {
public:
    struct Impl;
    explicit Input(std::unique_ptr<Impl> impl);
    Input(Input&&) noexcept;
    Input& operator=(Input&&) noexcept;
    ~Input();

    // The file at the path, following links (an input may be reached through
    // them); nothing, with `error`, when it is no plain file that can be read.
    static std::optional<Input> open(const std::string& path, std::string& error);
    std::uint64_t size() const;
    FileId id() const;
    // Exactly `count` bytes from `offset`; false when the file ends first or a
    // read fails.
    bool readAt(std::uint64_t offset, void* out, std::size_t count) const;
    // The next bytes from where the last read ended, at most `count`: 0 at the
    // end, below 0 when the read fails.
    long long read(void* out, std::size_t count);

private:
    std::unique_ptr<Impl> impl_;
};

// A new file being written.
class Output {
public:
    struct Impl;
    explicit Output(std::unique_ptr<Impl> impl);
    Output(Output&&) noexcept;
    Output& operator=(Output&&) noexcept;
    ~Output();  // an output not finished is closed as it is

    bool write(const void* data, std::size_t size);
    // Flushed to the disk and closed.
    Failure finish();

private:
    std::unique_ptr<Impl> impl_;
};

class Folder {
public:
    struct Impl;
    explicit Folder(std::unique_ptr<Impl> impl);
    Folder(Folder&&) noexcept;
    Folder& operator=(Folder&&) noexcept;
    ~Folder();

    // The folder at the path (which may itself be reached through links).
    static std::optional<Folder> open(const std::string& path, std::string& error);
    // A name in it as messages show it: the path as given, then the name.
    std::string shown(std::string_view name) const;

    Kind kindOf(std::string_view name) const;
    // The file a name leads to, following links; nothing when it leads nowhere.
    std::optional<FileId> idOf(std::string_view name) const;
    std::vector<std::string> names() const;
    // Whether the file at `path` lies in this folder or below it, wherever the
    // links on its path lead.
    bool holds(const std::string& path) const;

    // A plain file in the folder, never through a link.
    std::optional<Input> openInput(std::string_view name, std::string& error) const;
    // A new file under the name; it fails where anything stands there.
    std::optional<Output> create(std::string_view name, std::string& error) const;
    // `from` renamed over `to` (a plain file or nothing).
    Failure replace(std::string_view from, std::string_view to) const;
    // `from` renamed to `to`, where nothing stands: never over anything.
    Failure moveNew(std::string_view from, std::string_view to) const;
    // The entry itself (a file, or a link itself, never what it leads to).
    Failure remove(std::string_view name) const;
    // The folder's entries on the disk, after renames.
    Failure sync() const;
    // Held for this run alone (released when it ends, however it ends): a
    // failure when another run holds it.
    Failure lock();

private:
    std::unique_ptr<Impl> impl_;
};

// Outside the folder: what stands at a path, looked at itself.
Kind kindOfPath(const std::string& path);
// The file at the path, following links; nothing when it leads nowhere.
std::optional<FileId> idOfPath(const std::string& path);
// A new file with these bytes, flushed to the disk, that only the user who runs
// quev-pack can read and write when `onlyOwner` (a private key), else one that
// others may read; it fails where anything stands under the name.
Failure writeNewFile(const std::string& path, std::string_view bytes, bool onlyOwner);
// Removes a file this run made.
void removeFile(const std::string& path);
// What is wrong with a private key file's access (others may read or change
// it), or nothing; where the system keeps no such modes, nothing.
Failure privateFileAccess(const std::string& path);
// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path);

}  // namespace quev::pack::feedfolder
