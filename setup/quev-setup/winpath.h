#pragma once
// Lexical operations on Windows paths; nothing here touches the disk.
#include <initializer_list>
#include <string>
#include <string_view>

namespace quev {

// "\\" or "/".
inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A path that depends on neither the current directory nor the current drive:
// drive-absolute ("C:\..." or "C:/...") or on a full share ("\\srv\share...",
// either slash). Separators alone ("\\", "//", "\\\x") name the root of the
// current drive, and "C:x" or "\x" depend on the current directory or drive:
// none of them is absolute.
bool isAbsolutePath(std::string_view path);

// Length of the volume at the start of the path: "C:" or a share such as
// "\\srv\share" (either slash); 0 when there is none.
size_t volumeLength(std::string_view path);

// "/" becomes "\", doubled separators collapse, "." elements go, ".." removes the
// element before it (never climbing above a root), a trailing separator goes,
// the volume stays. An empty remainder is "." (or the volume of a share); a
// relative path whose first element would read as a drive keeps ".\" before it.
std::string cleanPath(std::string_view path);

// The non-empty elements joined by "\" and cleaned; "" when all are empty. The
// volume is the first element's own: separators where elements meet never make
// a share out of local elements (join("\", "a", "b") is "\a\b", not the share
// "\\a\b").
std::string joinPath(std::initializer_list<std::string_view> elems);

// Everything after the last separator removed, the rest cleaned; the parent of a
// volume root is the root itself.
std::string parentPath(std::string_view path);

}  // namespace quev
