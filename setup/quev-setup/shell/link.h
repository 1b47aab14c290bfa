#pragma once
// The installer's own link writer: the shell's link object (IShellLinkW with
// IPersistFile) in this process. ole32.dll and shell32.dll come from the system
// folder only and their functions are looked up by name, so the program imports
// nothing of them.
#include <optional>
#include <string>

#include "system.h"

namespace quev {

class LinkWriter {
public:
    LinkWriter() = default;
    LinkWriter(const LinkWriter&) = delete;
    LinkWriter& operator=(const LinkWriter&) = delete;
    ~LinkWriter() { end(); }

    // Starts COM on this thread (apartment-threaded); false when the libraries
    // or their functions are missing, or COM does not start. end() leaves it.
    bool begin();
    void end();

    // Nothing when the writer has not started, the file is missing or does not
    // load as a link.
    std::optional<ShortcutLink> read(const std::string& linkPath) const;
    // SetPath, SetWorkingDirectory, SetIconLocation(target, 0), then
    // IPersistFile::Save; nothing is saved when one of them fails. A link path
    // that is a hard link to another file or a symbolic link is removed first
    // (the name only) and the link saved as a new file; when that name cannot
    // be removed nothing is saved.
    void write(const std::string& target, const std::string& workDir, const std::string& linkPath) const;

private:
    bool started_ = false;
};

}  // namespace quev
