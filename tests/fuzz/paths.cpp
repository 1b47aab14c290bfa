// Paths: cleaning is idempotent and leaves no "." or ".." that could still go;
// joining never makes a share or device path out of local elements; the test for
// an absolute path agrees with a reading of the rule written here; the layout of
// an accepted LOCALAPPDATA keeps every path on that volume.
// Input: up to four path texts separated by NUL bytes.
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "layout.h"
#include "winpath.h"

namespace {

bool twoSeparators(std::string_view p) {
    return p.size() >= 2 && quev::isSeparator(p[0]) && quev::isSeparator(p[1]);
}

std::string backslashed(std::string_view p) {
    std::string out(p);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

bool looksLikeDrive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && (p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z';
}

// A cleaned path: backslashes only, never two in a row (but the two of a share),
// and after the volume either "." alone, or elements of which only leading ones
// of a path that is not rooted may be "..", none empty (but the root).
void checkClean(const std::string& c) {
    FUZZ_CHECK(!c.empty());
    FUZZ_CHECK(c.find('/') == std::string::npos);
    FUZZ_CHECK(c.find("\\\\", 1) == std::string::npos);
    const size_t vol = quev::volumeLength(c);
    std::string_view rest = std::string_view(c).substr(vol);
    if (rest.empty()) {
        FUZZ_CHECK(vol > 2);  // a share alone; a drive alone is "X:."
        return;
    }
    if (rest == ".") return;
    const bool rooted = rest[0] == '\\';
    if (vol > 2) FUZZ_CHECK(rooted);
    if (rooted) rest.remove_prefix(1);
    if (rest.empty()) return;  // the root
    FUZZ_CHECK(rest.back() != '\\');
    bool leading = true;
    for (size_t i = 0; i <= rest.size();) {
        size_t j = rest.find('\\', i);
        if (j == std::string_view::npos) j = rest.size();
        const std::string_view elem = rest.substr(i, j - i);
        FUZZ_CHECK(!elem.empty());
        // "." only where it keeps a relative path from naming a drive.
        if (elem == ".") FUZZ_CHECK(i == 0 && vol == 0 && !rooted && looksLikeDrive(rest.substr(2)));
        if (elem == "..") {
            FUZZ_CHECK(!rooted && leading);
        } else {
            leading = false;
        }
        i = j + 1;
    }
}

// A join's volume is its first element's own.
void checkJoin(const std::string& joined, std::string_view first) {
    if (first.empty()) return;
    checkClean(joined);
    FUZZ_CHECK(quev::cleanPath(joined) == joined);
    const size_t vol = quev::volumeLength(first);
    if (twoSeparators(joined)) FUZZ_CHECK(vol > 2);
    FUZZ_CHECK(joined.compare(0, vol, backslashed(first.substr(0, vol))) == 0);
}

void checkLayout(std::string_view localAppData) {
    const quev::Layout l = quev::makeLayout(localAppData);
    const std::string local = quev::cleanPath(localAppData);
    const std::string vol = local.substr(0, quev::volumeLength(local));
    const std::string* named[] = {&l.installDir,         &l.exePath,           &l.exeBackupPath,
                                  &l.versionPath,        &l.versionBackupPath, &l.healthPath,
                                  &l.exeStagedPath,      &l.updateRecordPath,  &l.updateRecordStagedPath,
                                  &l.updateDecisionPath, &l.profileDir,        &l.roamingDir};
    // A path added to the layout stops the build here until it is in the list;
    // a link added to the layout's list is checked as it is.
    static_assert(sizeof(quev::Layout) == std::size(named) * sizeof(std::string) + sizeof(l.links));
    FUZZ_CHECK(!l.links.empty());
    std::vector<const std::string*> paths(std::begin(named), std::end(named));
    for (const std::string& link : l.links) paths.push_back(&link);
    for (const std::string* p : paths) {
        FUZZ_CHECK(quev::isAbsolutePath(*p));
        FUZZ_CHECK(quev::volumeLength(*p) == vol.size());
        FUZZ_CHECK(p->compare(0, vol.size(), vol) == 0);
        // The volume's root is the share alone, or the drive and a backslash.
        FUZZ_CHECK(*p == vol ? vol.size() > 2 : (*p)[vol.size()] == '\\');
    }
    // The install folder is LOCALAPPDATA's own subfolder.
    FUZZ_CHECK(l.installDir.compare(0, local.size(), local) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> f = fuzz::fields(fuzz::text(data, size), 4);

    for (std::string_view p : f) {
        const std::string c = quev::cleanPath(p);
        checkClean(c);
        FUZZ_CHECK(quev::cleanPath(c) == c);
        FUZZ_CHECK(quev::isAbsolutePath(p) == fuzz::isAbsoluteReading(p));
        FUZZ_CHECK(quev::isAbsolutePath(c) == quev::isAbsolutePath(p));
        if (quev::isAbsolutePath(p)) checkLayout(p);
    }

    const std::string_view a = f[0], b = fuzz::field(f, 1), c = fuzz::field(f, 2), d = fuzz::field(f, 3);
    std::string_view first;
    for (std::string_view e : {a, b, c, d})
        if (first.empty()) first = e;
    checkJoin(quev::joinPath({a, b}), a.empty() ? b : a);
    checkJoin(quev::joinPath({a, b, c, d}), first);
    // A separator where local elements meet never starts a share.
    checkJoin(quev::joinPath({"\\", b, c}), "\\");
    return 0;
}
