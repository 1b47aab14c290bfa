// A fleet on paper: a million installs checking the feed with the library's
// schedule (nextCheckTime), over two days, one release in a staged rollout, and
// what the feed and the download servers see of it. Plain figures to hold
// against a CDN's limits and its bill; the model is simple on purpose:
//   - 70 % of the machines are office machines, all in one time zone (the worst
//     case): each switched on at a time of its own between 08:00 and 10:00 and
//     off between 17:00 and 19:00, every day; 30 % run day and night. A check
//     that comes due while a machine is off is made when it is switched on.
//   - A check is two requests on the feed (the feed and its signature). Every
//     check succeeds.
//   - The release (RELEASE_BYTES) comes out at hour 2 of the first day with the
//     stages 1 % at once, 25 % from hour 26, 100 % from hour 38; an install that
//     is offered it at a check downloads it then, at a speed of its own between 2
//     and 50 Mbit/s, and does not download it again.
//   - The first day is a Monday: the office machines were off over the weekend,
//     so their checks are due and each checks when it is switched on; the
//     machines that are always on checked at some time the day before (their
//     next check lies anywhere in the schedule's first interval).
// Runs the fleet with the schedule as shipped (a day plus a random delay of up to
// a fifth of it) and without the random delay, then, for a release that rolls
// back on every machine, how many machines fetch it before a pause of the channel
// T hours after the release, and how many fetch a release that is pulled at hour
// PULL_HOUR before the pull reaches them (none after).
//   fleet [INSTALLS [RELEASE_BYTES]]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quev_download.h"

namespace {

constexpr std::int64_t kHour = 3600, kDay = 24 * kHour;
constexpr std::int64_t kSpan = 2 * kDay;      // what is counted
constexpr std::int64_t kRelease = 2 * kHour;  // the release comes out
constexpr std::int64_t kPullHour = 30;        // the pulled release's hour

struct Stage {
    std::int64_t from;
    int percent;
};
const Stage kStages[] = {{kRelease, 1}, {26 * kHour, 25}, {38 * kHour, 100}};

int percentAt(std::int64_t t) {
    int p = 0;
    for (const Stage& s : kStages)
        if (t >= s.from) p = s.percent;
    return p;
}

struct Machine {
    bool office = false;
    std::int32_t on = 0, off = 0;  // seconds of the day
    std::int32_t bucket = 0;       // 0 to 9999, its place in the rollout
    double bytesPerSecond = 0;
    bool fetched = false;
    std::int64_t fetchedAt = -1;
};

struct Figures {
    double peakChecks = 0, meanChecks = 0;  // feed requests per second
    double peakDay[2] = {0, 0};             // the peak of each day
    double peakBytes = 0, meanBytes = 0;    // download bytes per second
    double peakBytesMinute = 0;             // the busiest minute's mean
    std::int64_t peakAt = 0, fetched = 0;
    std::vector<std::int64_t> fetchTimes;  // when each install fetched the release
};

bool isOn(const Machine& m, std::int64_t t) {
    if (!m.office) return true;
    const std::int64_t s = t % kDay;
    return s >= m.on && s < m.off;
}

// The next time at or after t that the machine is on.
std::int64_t whenOn(const Machine& m, std::int64_t t) {
    if (isOn(m, t)) return t;
    const std::int64_t day = t - t % kDay;
    const std::int64_t s = t % kDay;
    return s < m.on ? day + m.on : day + kDay + m.on;
}

Figures run(std::vector<Machine> machines, bool withDelay, std::uint64_t seed, double releaseBytes,
            std::int64_t pulledAt) {
    std::mt19937_64 random(seed);
    quev::client::CheckSchedule schedule;
    std::vector<double> checks(std::size_t(kSpan), 0), bytes(std::size_t(kSpan), 0);
    std::vector<std::vector<std::int32_t>> due(static_cast<std::size_t>(kSpan));
    const std::int64_t firstSpan = withDelay ? schedule.interval + schedule.interval / 5 : schedule.interval;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const std::int64_t at =
            whenOn(machines[i], machines[i].office ? 0 : std::int64_t(random() % std::uint64_t(firstSpan)));
        if (at < kSpan) due[std::size_t(at)].push_back(std::int32_t(i));
    }
    Figures f;
    for (std::int64_t t = 0; t < kSpan; ++t) {
        for (const std::int32_t i : due[std::size_t(t)]) {
            Machine& m = machines[std::size_t(i)];
            checks[std::size_t(t)] += 2;  // the feed and its signature
            if (!m.fetched && t >= kRelease && t < pulledAt && m.bucket < percentAt(t) * 100) {
                m.fetched = true;
                m.fetchedAt = t;
                ++f.fetched;
                f.fetchTimes.push_back(t);
                const std::int64_t seconds =
                    std::max<std::int64_t>(1, std::int64_t(releaseBytes / m.bytesPerSecond));
                for (std::int64_t s = t; s < std::min(kSpan, t + seconds); ++s)
                    bytes[std::size_t(s)] += releaseBytes / double(seconds);
            }
            const std::int64_t next =
                quev::client::detail::nextCheckTime(t, 0, 0, schedule, withDelay ? random() : 0);
            const std::int64_t at = whenOn(m, next);
            if (at < kSpan) due[std::size_t(at)].push_back(i);
        }
        due[std::size_t(t)].clear();
        due[std::size_t(t)].shrink_to_fit();
    }
    double sumChecks = 0, sumBytes = 0;
    for (std::int64_t t = 0; t < kSpan; ++t) {
        sumChecks += checks[std::size_t(t)];
        sumBytes += bytes[std::size_t(t)];
        if (checks[std::size_t(t)] > f.peakChecks) {
            f.peakChecks = checks[std::size_t(t)];
            f.peakAt = t;
        }
        f.peakBytes = std::max(f.peakBytes, bytes[std::size_t(t)]);
        double& day = f.peakDay[t / kDay];
        day = std::max(day, checks[std::size_t(t)]);
    }
    for (std::int64_t t = 0; t + 60 <= kSpan; t += 60) {
        double minute = 0;
        for (std::int64_t s = t; s < t + 60; ++s) minute += bytes[std::size_t(s)];
        f.peakBytesMinute = std::max(f.peakBytesMinute, minute / 60);
    }
    f.meanChecks = sumChecks / double(kSpan);
    f.meanBytes = sumBytes / double(kSpan);
    return f;
}

std::string clock(std::int64_t t) {
    char out[32];
    std::snprintf(out, sizeof out, "day %lld %02lld:%02lld", (long long)(t / kDay + 1),
                  (long long)(t % kDay / kHour), (long long)(t % kHour / 60));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t installs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const double releaseBytes = argc > 2 ? std::strtod(argv[2], nullptr) : 20382208;
    std::mt19937_64 random(20261218);
    std::vector<Machine> machines(installs);
    for (Machine& m : machines) {
        m.office = random() % 100 < 70;
        m.on = std::int32_t(8 * kHour + std::int64_t(random() % std::uint64_t(2 * kHour)));
        m.off = std::int32_t(17 * kHour + std::int64_t(random() % std::uint64_t(2 * kHour)));
        m.bucket = std::int32_t(random() % 10000);
        const double mbit = 2 + double(random() % 4801) / 100.0;  // 2 to 50 Mbit/s
        m.bytesPerSecond = mbit * 1e6 / 8;
    }
    std::printf(
        "fleet: %zu installs (70 %% office machines on 08:00-10:00 to 17:00-19:00 in one time zone, 30 %% "
        "always on), 48 h, checks every 24 h (2 feed requests each)\n",
        installs);
    std::printf(
        "release of %.0f bytes at day 1 02:00, rollout 1 %% at once, 25 %% from day 2 02:00, 100 %% from "
        "day 2 14:00; downloads at 2 to 50 Mbit/s each\n\n",
        releaseBytes);
    const Figures with = run(machines, true, 1, releaseBytes, kSpan);
    const Figures without = run(machines, false, 1, releaseBytes, kSpan);
    std::printf("%-34s %18s %18s\n", "", "with random delay", "without");
    std::printf("%-34s %18.0f %18.0f\n", "feed requests/s, peak", with.peakChecks, without.peakChecks);
    std::printf("%-34s %18s %18s\n", "  (at)", clock(with.peakAt).c_str(), clock(without.peakAt).c_str());
    std::printf("%-34s %18.0f %18.0f\n", "  peak on day 1 (Monday morning)", with.peakDay[0], without.peakDay[0]);
    std::printf("%-34s %18.0f %18.0f\n", "  peak on day 2", with.peakDay[1], without.peakDay[1]);
    std::printf("%-34s %18.1f %18.1f\n", "feed requests/s, mean", with.meanChecks, without.meanChecks);
    std::printf("%-34s %18.0f %18.0f\n", "download MB/s, peak second", with.peakBytes / 1e6,
                without.peakBytes / 1e6);
    std::printf("%-34s %18.0f %18.0f\n", "download MB/s, peak minute", with.peakBytesMinute / 1e6,
                without.peakBytesMinute / 1e6);
    std::printf("%-34s %18.1f %18.1f\n", "download MB/s, mean", with.meanBytes / 1e6, without.meanBytes / 1e6);
    std::printf("%-34s %18lld %18lld\n", "installs that downloaded it", (long long)with.fetched,
                (long long)without.fetched);
    std::printf("%-34s %18.1f %18.1f\n", "download TB over the two days", with.meanBytes * double(kSpan) / 1e12,
                without.meanBytes * double(kSpan) / 1e12);

    std::printf(
        "\na release that rolls back on every machine (the schedule as shipped): machines that fetch it\n"
        "before the channel is paused T hours after the release\n");
    for (const int t : {1, 2, 4, 8, 12, 24, 30, 36, 46}) {
        std::int64_t n = 0;
        for (const std::int64_t at : with.fetchTimes) n += at < kRelease + t * kHour ? 1 : 0;
        std::printf("  T = %2d h: %8lld  (%.2f %% of the fleet)\n", t, (long long)n,
                    100.0 * double(n) / double(installs));
    }
    const Figures pulled = run(machines, true, 1, releaseBytes, kPullHour * kHour);
    std::printf(
        "\na release pulled at hour %lld (day 2 06:00): %lld installs fetched it before the pull, none after; "
        "download TB over the two days %.2f\n",
        (long long)kPullHour, (long long)pulled.fetched, pulled.meanBytes * double(kSpan) / 1e12);
    return 0;
}
