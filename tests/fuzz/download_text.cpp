// The download's readings of what a server sends, for any input: a URL it reads
// writes back as one that reads the same; a Location resolves to an http or https
// URL with an absolute path and no "." or ".." segment, which a redirect from
// HTTPS follows only to HTTPS; a Retry-After is never a time in the past; a
// Content-Range's bytes lie inside its total; the record kept beside a partial
// reads back exactly as it is written.
// Input: URL \0 LOCATION \0 RETRY-AFTER \0 CONTENT-RANGE \0 PARTIAL-SOURCE.
#include <string>

#include "fuzz_support.h"
#include "quev_download.h"

namespace {

using namespace quev::client::detail;

bool sameUrl(const Url& a, const Url& b) {
    return a.https == b.https && a.host == b.host && a.port == b.port && a.path == b.path;
}

void checkUrl(const Url& u) {
    FUZZ_CHECK(!u.host.empty());
    FUZZ_CHECK(u.port >= 1 && u.port <= 65535);
    FUZZ_CHECK(!u.path.empty() && u.path.front() == '/');
    FUZZ_CHECK(u.path.find('#') == std::string::npos);
    for (const char c : u.text()) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\');
    const auto again = parseUrl(u.text());
    FUZZ_CHECK(again && sameUrl(*again, u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto f = fuzz::fields(fuzz::text(data, size), 5);
    const auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string_view(); };

    const auto url = parseUrl(field(0));
    if (url) checkUrl(*url);

    for (const char* base :
         {"https://cdn.example.org/stable/v1/quev-setup.exe?sig=1", "http://10.0.0.1:8080/a/b"}) {
        const Url from = url ? *url : *parseUrl(base);
        const auto to = resolveLocation(from, field(1));
        if (!to) continue;
        checkUrl(*to);
        const std::string path = to->path.substr(0, to->path.find('?'));
        FUZZ_CHECK(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
        const auto endsWith = [&](std::string_view end) {
            return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
        };
        FUZZ_CHECK(!endsWith("/.") && !endsWith("/.."));
        if (redirectAllowed(from, *to, true) && from.https) FUZZ_CHECK(to->https);
        if (redirectAllowed(from, *to, false)) FUZZ_CHECK(to->https);
    }

    const auto after = parseRetryAfter(field(2), 1800000000);
    if (after) FUZZ_CHECK(*after >= 0);

    const auto range = parseContentRange(field(3));
    if (range) {
        FUZZ_CHECK(range->first <= range->last);
        if (range->total) FUZZ_CHECK(range->last < *range->total);
    }

    if (const auto source = parsePartialSource(field(4))) FUZZ_CHECK(formatPartialSource(*source) == field(4));
    return 0;
}
