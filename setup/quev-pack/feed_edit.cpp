/*
 * Applies the feed commands' changes to a feed held in memory, with no file touched. parseRollout
 * turns the command line's stage text into Stages, which shareAt and describeRollout read back.
 * Each change either edits the feed or returns a reason and leaves it as it was. Releases are
 * matched through feed::compareVersions, so two spellings of one version count as the same
 * release. stamp comes last, before the feed is signed, and raises its sequence number and sets
 * its times.
 */
#include "feed_edit.h"

#include <algorithm>
#include <utility>

namespace quev::pack::feededit {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A decimal number of 1 to 6 digits, all of the text.
std::optional<std::int64_t> number(std::string_view s) {
    // Six digits at most keeps v below 1,000,000, so the loop cannot overflow, and even "+999999d"
    // times 86400 stays far inside int64.
    if (s.empty() || s.size() > 6) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// When a stage starts: a feed time, or "+N" and a unit after now.
std::optional<std::int64_t> when(std::string_view s, std::int64_t now) {
    // A full feed time is tried first. Otherwise "+12h" gives unit 'h', n = 12 and now + 43200.
    // Any other unit leaves seconds at 0, and text shorter than 3 ("+d") has no digits; both are
    // refused.
    if (std::optional<std::int64_t> t = feed::parseTime(s)) return t;
    if (s.size() < 3 || s.front() != '+') return std::nullopt;
    const char unit = s.back();
    const std::int64_t seconds = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 0;
    const std::optional<std::int64_t> n = number(s.substr(1, s.size() - 2));
    if (!seconds || !n) return std::nullopt;
    return now + *n * seconds;
}

feed::Entry* find(feed::Feed& f, std::string_view version) {
    for (feed::Entry& e : f.releases)
        if (feed::compareVersions(e.version, version) == 0) return &e;
    return nullptr;
}

std::string notThere(const feed::Feed& f, std::string_view version) {
    return "the " + f.channel + " feed has no release " + std::string(version);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::vector<feed::Stage>> parseRollout(std::string_view text, std::int64_t now, std::string& error) {
    std::vector<feed::Stage> stages;
    std::size_t index = 0;
    // at runs up to text.size() inclusive, so empty text or a trailing comma yields one more,
    // empty stage, which then fails the share check. For "1%,5%@+1d" the first piece is "1%" and
    // at becomes 3; the second piece ends at the text's end and sets at past it, ending the loop.
    for (std::size_t at = 0; at <= text.size(); ++index) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view stage = trimmed(text.substr(at, comma - at));
        at = comma + 1;
        const std::string here =
            "--rollout: stage " + std::to_string(index + 1) + " \"" + std::string(stage) + "\"";
        const std::size_t sign = stage.find('%');
        const std::optional<std::int64_t> percent =
            sign == std::string_view::npos ? std::nullopt : number(stage.substr(0, sign));
        if (!percent || *percent > 100) {
            error = here + " does not start with a share from 0% to 100%";
            return std::nullopt;
        }
        // The share check above ensures sign was found, so rest is everything after the '%'.
        std::string_view rest = stage.substr(sign + 1);
        std::int64_t from = now;
        if (!rest.empty()) {
            if (rest.front() != '@') {
                error = here + ": after the share comes \"@\" and when it starts";
                return std::nullopt;
            }
            const std::optional<std::int64_t> t = when(rest.substr(1), now);
            if (!t) {
                error = here + ": \"" + std::string(rest.substr(1)) +
                        "\" is neither a time such as 2026-12-19T02:00:00Z nor a time after now such as +1d, +12h "
                        "or +30m";
                return std::nullopt;
            }
            from = *t;
        } else if (index > 0) {
            error = here + " does not say when it starts (\"@+1d\", \"@2026-12-19T02:00:00Z\")";
            return std::nullopt;
        }
        if (!stages.empty() && from <= stages.back().from) {
            error = here + " starts no later than the stage before it";
            return std::nullopt;
        }
        if (!stages.empty() && *percent < stages.back().percent) {
            error = here + " offers the release to fewer installs than the stage before it";
            return std::nullopt;
        }
        stages.push_back({int(*percent), from});
    }
    // Everyone, now: the feed's "no stages".
    if (stages.size() == 1 && stages[0].percent == 100 && text.find('@') == std::string_view::npos) stages.clear();
    return stages;
}

std::string describeRollout(const std::vector<feed::Stage>& stages) {
    if (stages.empty()) return "everyone at once";
    std::string out;
    for (const feed::Stage& s : stages)
        out += (out.empty() ? "" : ", ") + std::to_string(s.percent) + "% from " + feed::formatTime(s.from);
    return out;
}

// The last stage whose start has passed gives the share. With 1% from t and 25% from t+3d, the
// share is 0 before t, 1 at t+1d and 25 from t+3d on.
int shareAt(const std::vector<feed::Stage>& stages, std::int64_t now) {
    if (stages.empty()) return 100;
    int share = 0;
    for (const feed::Stage& s : stages)
        if (s.from <= now) share = s.percent;
    return share;
}

std::string installerName(std::string_view version) { return "quev-setup-" + std::string(version) + ".exe"; }

feed::Feed newFeed(std::string_view channel) {
    feed::Feed f;
    f.channel = std::string(channel);
    return f;
}

std::optional<std::string> addRelease(feed::Feed& f, feed::Entry release) {
    if (const feed::Entry* there = find(f, release.version))
        return "the " + f.channel + " feed holds version " + there->version + " already (" + there->file + ")";
    // This keeps the releases newest first: the new one goes before the first entry older than it,
    // or at the end when none is older.
    const auto at = std::find_if(f.releases.begin(), f.releases.end(), [&](const feed::Entry& e) {
        return feed::compareVersions(e.version, release.version) < 0;
    });
    f.releases.insert(at, std::move(release));
    return std::nullopt;
}

std::optional<std::string> setRollout(feed::Feed& f, std::string_view version, std::vector<feed::Stage> stages) {
    feed::Entry* e = find(f, version);
    if (!e) return notThere(f, version);
    // Only a rollout change is refused for a pulled release; pull itself can be repeated.
    if (e->pulled) return e->version + " is pulled: it is never offered again (add a newer release instead)";
    e->rollout = std::move(stages);
    return std::nullopt;
}

std::optional<std::string> pull(feed::Feed& f, std::string_view version) {
    feed::Entry* e = find(f, version);
    if (!e) return notThere(f, version);
    // A pulled release stays in the feed, only marked; pulling it again changes nothing.
    e->pulled = true;
    return std::nullopt;
}

std::optional<std::string> setMinimum(feed::Feed& f, std::string_view version) {
    // An empty version clears the minimum.
    if (!version.empty() && !feed::isVersion(version)) {
        std::string why = "\"";
        why.append(version);
        return why + "\" is not a version (dotted decimal numbers, such as 0.8.156)";
    }
    f.minimum = std::string(version);
    return std::nullopt;
}

std::optional<std::string> setSigners(feed::Feed& f, const std::vector<std::string>& thumbprints) {
    std::vector<std::string> lower;
    for (const std::string& t : thumbprints) {
        if (t.size() != 64 || !std::all_of(t.begin(), t.end(), isHex))
            return "\"" + t + "\" is not a SHA-256 thumbprint (64 hex digits)";
        std::string l = t;
        for (char& c : l)
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        // Duplicates are dropped after lowering the case, so "AB…" and "ab…" count once. The order
        // in which thumbprints first appear is kept.
        if (std::find(lower.begin(), lower.end(), l) == lower.end()) lower.push_back(l);
    }
    f.signers = std::move(lower);
    return std::nullopt;
}

void stamp(feed::Feed& f, std::int64_t now, std::int64_t validSeconds) {
    // With sequence 5 and now 1000 the new sequence is 1000. Stamping again at 1000 gives 1001, so
    // the number rises even when the clock has not moved.
    const std::uint64_t next = f.sequence + 1;
    f.sequence = now > 0 && std::uint64_t(now) > next ? std::uint64_t(now) : next;
    f.signedAt = now;
    f.expires = now + validSeconds;
}

}  // namespace quev::pack::feededit
