#include "winpath.h"

#include <algorithm>

namespace quev {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "\\?\": the prefix that hands the rest of the path to the system unchanged.
constexpr std::string_view kVerbatim = "\\\\?\\";

bool startsWithVerbatim(std::string_view p) { return p.substr(0, kVerbatim.size()) == kVerbatim; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

size_t findSeparator(std::string_view p, size_t from) {
    while (from < p.size() && !isSeparator(p[from])) ++from;
    return from;
}

// Length of "\\?\C:" or "\\?\UNC\srv\share" at the start; 0 for any other form.
// Either slash counts here, so a path reads the same before and after cleaning,
// which turns every slash into a backslash.
size_t verbatimVolumeLength(std::string_view p) {
    if (p.size() < 4 || !isSeparator(p[0]) || !isSeparator(p[1]) || p[2] != '?' || !isSeparator(p[3])) return 0;
    const std::string_view rest = p.substr(kVerbatim.size());
    if (rest.size() >= 2 && rest[1] == ':' && isLetter(rest[0])) return kVerbatim.size() + 2;
    if (rest.size() < 4 || !equalsIgnoringCase(rest.substr(0, 3), "UNC") || !isSeparator(rest[3])) return 0;
    // UNC\host\share, each non-empty.
    const size_t hostAt = kVerbatim.size() + 4;
    const size_t hostEnd = findSeparator(p, hostAt);
    if (hostEnd == p.size() || hostEnd == hostAt) return 0;
    const size_t shareEnd = findSeparator(p, hostEnd + 1);
    return shareEnd > hostEnd + 1 ? shareEnd : 0;
}

// "\\?\..." or "\\.\..." with either slash: a device path of some kind.
bool isDevicePath(std::string_view p) {
    return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == '?' || p[2] == '.') &&
           (p.size() == 3 || isSeparator(p[3]));
}

}  // namespace

bool isAbsolutePath(std::string_view p) {
    if (p.size() >= 3 && p[1] == ':' && isSeparator(p[2])) return isLetter(p[0]);
    return volumeLength(p) > 2;
}

size_t volumeLength(std::string_view p) {
    if (const size_t n = verbatimVolumeLength(p)) return n;
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    // \\host\share: two separators, a host, a separator, a share.
    if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
        size_t i = 3;
        while (i < p.size() && !isSeparator(p[i])) ++i;
        if (i + 1 < p.size() && !isSeparator(p[i + 1])) {
            size_t j = i + 1;
            while (j < p.size() && !isSeparator(p[j])) ++j;
            return j;
        }
    }
    return 0;
}

bool isUsableFolder(std::string_view p) {
    if (!isAbsolutePath(p)) return false;
    const bool verbatim = startsWithVerbatim(p);
    if (isDevicePath(p) && !(verbatim && verbatimVolumeLength(p) > 0)) return false;
    // A drive in the verbatim form is a drive only with its root: "\\?\C:" alone is the volume device.
    const size_t vol = volumeLength(p);
    if (verbatim && p[kVerbatim.size() + 1] == ':' && (p.size() == vol || p[vol] != '\\')) return false;
    if (verbatim && p.find('/') != std::string_view::npos) return false;
    for (size_t i = vol + 1; i < p.size();) {
        size_t j = i;
        while (j < p.size() && !isSeparator(p[j])) ++j;
        const std::string_view elem = p.substr(i, j - i);
        if (verbatim && (elem == "." || elem == ".." || (elem.empty() && j < p.size()))) return false;
        if (!elem.empty() && elem != "." && elem != ".." && (elem.back() == '.' || elem.back() == ' '))
            return false;
        i = j + 1;
    }
    return true;
}

namespace {

// cleanPath with the volume's length given: the rest is cleaned as a path on
// that volume, so separators in it never start a share of their own.
std::string cleanOnVolume(std::string_view path, size_t volLen) {
    std::string vol(path.substr(0, volLen));
    for (char& c : vol)
        if (c == '/') c = '\\';
    const std::string_view rest = path.substr(volLen);
    if (rest.empty()) {
        if (volLen > 2) return vol;  // a share is its own clean form
        return vol + ".";
    }
    // After a share or a verbatim drive the rest always hangs from the root:
    // neither has a current directory of its own ("\\?\C:x" is "\\?\C:\x").
    const bool rooted = isSeparator(rest[0]) || volLen > 2;

    std::string out;
    if (rooted) out.push_back('\\');
    // Where ".." may no longer climb: after the root, or after leading ".." elements.
    size_t floor = out.size();
    size_t i = 0;
    const size_t n = rest.size();
    while (i < n) {
        if (isSeparator(rest[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && !isSeparator(rest[j])) ++j;
        const std::string_view elem = rest.substr(i, j - i);
        i = j;
        if (elem == ".") continue;
        if (elem == "..") {
            if (out.size() > floor) {
                // Drop the last element and the separator before it.
                size_t k = out.size();
                while (k > floor && out[k - 1] != '\\') --k;
                out.resize(k > floor ? k - 1 : floor);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('\\');
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u)) out.push_back('\\');
        out += elem;
    }
    if (out.empty()) {
        out = ".";
    } else if (volLen == 0 && !rooted && out.size() >= 2 && out[1] == ':' && isLetter(out[0])) {
        // A relative path whose first element was cancelled must not come out
        // naming a drive ("a\..\C:\x" is not "C:\x"): ".\" keeps it relative.
        out.insert(0, ".\\");
    }
    return vol + out;
}

}  // namespace

std::string cleanPath(std::string_view path) { return cleanOnVolume(path, volumeLength(path)); }

std::string joinPath(std::initializer_list<std::string_view> elems) {
    std::string joined;
    bool any = false;
    size_t volLen = 0;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (any) {
            joined.push_back('\\');
        } else {
            volLen = volumeLength(e);
        }
        joined += e;
        any = true;
    }
    if (!any) return "";
    return cleanOnVolume(joined, volLen);
}

std::string parentPath(std::string_view path) {
    const size_t volLen = volumeLength(path);
    size_t i = path.size();
    while (i > volLen && !isSeparator(path[i - 1])) --i;
    std::string dir = cleanPath(path.substr(volLen, i - volLen));
    if (dir == "." && volLen > 2) return std::string(cleanPath(path.substr(0, volLen)));
    return cleanPath(std::string(path.substr(0, volLen)) + dir);
}

}  // namespace quev
