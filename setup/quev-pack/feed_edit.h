#pragma once
// What the feed commands change in a feed, apart from any file: the rollout as
// a release engineer writes it on the command line, the changes themselves and
// the next feed's sequence number and times. Portable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quev_feed.h"

namespace quev::pack::feededit {

namespace feed = quev::client::feed;

// A rollout as the command line gives it: stages separated by commas, each a
// share "P%" (0 to 100) and, after "@", when it starts: a time
// ("2026-12-19T02:00:00Z") or a time after now ("+1d", "+12h", "+30m"). The
// first stage may leave its time out: it starts now. "100%" alone is everyone
// at once, which the feed writes as no stages at all. So
// "1%,5%@+1d,25%@+3d,100%@+7d" offers the release to 1 % of the installs now,
// 5 % a day later, and so on. The stages' times must rise and their shares not
// fall. Nothing, with `error` naming the stage, otherwise.
std::optional<std::vector<feed::Stage>> parseRollout(std::string_view text, std::int64_t now, std::string& error);
// "everyone at once", or "1% from 2026-12-18T02:00:00Z, 25% from ...".
std::string describeRollout(const std::vector<feed::Stage>& stages);
// The share of the installs the stages offer the release at `now` (0 before
// the first stage starts, 100 without stages).
int shareAt(const std::vector<feed::Stage>& stages, std::int64_t now);

// The release folder's name of an installer: "quev-setup-<version>.exe".
std::string installerName(std::string_view version);

// A channel's feed before its first release.
feed::Feed newFeed(std::string_view channel);

// The changes. Each changes the feed, or says why it cannot (and leaves it as
// it was).
// The release goes in among the others, newest first; a version the feed
// holds already (in any spelling of it: "1.2" is "1.2.0") is refused.
std::optional<std::string> addRelease(feed::Feed& f, feed::Entry release);
std::optional<std::string> setRollout(feed::Feed& f, std::string_view version, std::vector<feed::Stage> stages);
std::optional<std::string> pull(feed::Feed& f, std::string_view version);
// The minimum ("" for none).
std::optional<std::string> setMinimum(feed::Feed& f, std::string_view version);
// The thumbprints of the installers' signing certificates (64 hex digits
// each, in either case; kept in lower case), none for an empty list.
std::optional<std::string> setSigners(feed::Feed& f, const std::vector<std::string>& thumbprints);

// The feed as it is signed at `now`: a sequence number above the last one and
// at least the time in seconds (so a feed made again from nothing, in a folder
// that was lost, still comes after every feed before it), signed now and
// expiring `validSeconds` later.
void stamp(feed::Feed& f, std::int64_t now, std::int64_t validSeconds);

}  // namespace quev::pack::feededit
