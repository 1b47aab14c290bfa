#include "winpath.h"

namespace quev {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isAbsolutePath(std::string_view p) {
    if (p.size() >= 3 && p[1] == ':' && isSeparator(p[2])) return isLetter(p[0]);
    return volumeLength(p) > 2;
}

size_t volumeLength(std::string_view p) {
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
    const bool rooted = isSeparator(rest[0]);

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
