// A machine's life of runs, checked against a small reference model: every
// sequence of up to three runs, each a plain install, an update, an update
// without a start or a reinstall without a start, with a client that confirms or
// one that stays silent; each run possibly ended after any call that changes the
// disk (and once half way through the image write), or with one call failing in
// each way the fake can make it fail (for good, or for a moment), or with files
// busy, a client image still mapped after it was stopped, or the update's
// record held by a program that shares neither writing nor deleting from the
// moment it is made to the end of the run. Every sequence runs
// on a disk without limit and on one with room for two clients and the small
// files only. After every run the folder is checked against what the model says
// may be there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_system.h"
#include "install.h"
#include "layout.h"
#include "texts.h"

namespace {

namespace texts = quev::texts;

using quevtest::content;
using quevtest::FakeSystem;
using quevtest::FaultKind;
using quevtest::kLayout;
using quevtest::kLocalAppData;
namespace fakecalls = quevtest::fakecalls;

const std::string kAbsent = "<absent>";

// Client n and its stamp; client 0 is installed before the first run. All
// images have one size, larger than all the small files together, so a disk's
// room counts in clients.
constexpr size_t kImageSize = 256;
std::string image(int n) {
    std::string bytes = "MZ client " + std::to_string(n) + " image";
    bytes.resize(kImageSize, '.');
    return bytes;
}
std::string stampOf(int n) { return "1." + std::to_string(n); }
// The client whose complete image the bytes are; -1 for none.
int clientOf(const std::string& bytes) {
    for (int n = 0; n <= 3; ++n)
        if (bytes == image(n)) return n;
    return -1;
}
int stampClient(const std::string& bytes) {
    for (int n = 0; n <= 3; ++n)
        if (bytes == stampOf(n)) return n;
    return -1;
}

// What the client writes into the handshake file at its start: the stamp it
// finds, or its own default when there is none.
constexpr const char* kDefaultVersion = "0.1.0";

enum class Mode { plain, update, updateNoLaunch, noLaunch };

// How a run meets trouble: not at all; every move's first try refused for a
// moment (a sharing or a lock violation); the client's image still mapped for
// a few sleeps, or for good, after it was stopped; the record held by a
// program that shares reading alone, from when it is made (or from the start,
// when it is there) past every wait, let go when the run ends; one call
// failing (`at`, in one of the ways `kind` names).
enum class Trouble { none, busy, lockViolation, mappedBriefly, mappedForGood, recordHeld, failingCall };

struct Run {
    Mode mode;
    bool confirms;
    Trouble trouble = Trouble::none;
    size_t at = SIZE_MAX;  // the failing call's index
    FaultKind kind = FaultKind::fail;
    size_t cut = SIZE_MAX;  // calls made before the run is ended; SIZE_MAX: not ended
    bool midWrite = false;

    bool update() const { return mode == Mode::update || mode == Mode::updateNoLaunch; }
    bool launches() const { return mode == Mode::plain || mode == Mode::update; }
    bool ended() const { return cut != SIZE_MAX; }
    // Trouble the installer waits out, which must not change what the run does.
    bool waitedOut() const {
        return trouble == Trouble::none || trouble == Trouble::busy || trouble == Trouble::lockViolation ||
               trouble == Trouble::mappedBriefly;
    }
    std::string describe(const std::vector<std::string>& calls) const {
        static const char* const modes[] = {"plain", "--update", "--update --no-launch", "--no-launch"};
        static const char* const troubles[] = {"",
                                               ", busy files",
                                               ", locked files",
                                               ", image mapped briefly",
                                               ", image mapped for good",
                                               ", the record held sharing reading alone",
                                               ""};
        std::string s = modes[int(mode)];
        if (launches()) s += confirms ? " (confirming)" : " (silent)";
        s += troubles[int(trouble)];
        if (trouble == Trouble::failingCall)
            s += ", call " + std::to_string(at) + " (" + (at < calls.size() ? calls[at] : "?") + ") " +
                 quevtest::failureText(kind);
        if (ended()) s += ", ended after " + std::to_string(cut) + " calls" + (midWrite ? " mid-write" : "");
        return s;
    }
};

// The disk a sequence runs on: without limit, or with room for two clients,
// the installer's own file and the small files (stamps, the record, the
// handshake file), so that an update fits only when it deletes the last
// update's backups before it writes the new image.
struct Volume {
    const char* name;
    std::optional<std::uint64_t> capacity;
};
constexpr std::uint64_t kSmallFiles = 128;
static_assert(kSmallFiles < kImageSize);
std::uint64_t roomForTwoClients() {
    FakeSystem sys;
    quevtest::plantInstaller(sys, image(1));
    return sys.files.at(quevtest::kInstallerPath).size() + 2 * kImageSize + kSmallFiles;
}

// What the model knows between runs.
struct Model {
    // While an update is undecided: the client to go back to; -1: none.
    int goBackTo = -1;
    // Every client that was at exePath when an update began.
    std::set<int> keptOnce;
    // The client the last decision left in place for good: the last one whose
    // start an update saw confirmed, or one a run put in place and ended with
    // success; client 0 to begin with. It is never rolled back past and never
    // lost.
    int confirmed = 0;
};

// A stamp file's content; an empty one is none (the client falls back to its
// default for it as for a missing one).
std::string stampAt(const FakeSystem::Disk& d, const std::string& path) {
    const std::string bytes = content(d, path);
    return bytes.empty() ? kAbsent : bytes;
}

// The clients and stamps at their names, read off a disk.
struct Folder {
    std::string exeBytes, backupBytes, stampBytes, stampBackupBytes;
    int exe, backup, stamp, stampBackup;
    bool recorded;  // a record that is not empty

    explicit Folder(const FakeSystem::Disk& d)
        : exeBytes(content(d, kLayout.exePath)),
          backupBytes(content(d, kLayout.exeBackupPath)),
          stampBytes(stampAt(d, kLayout.versionPath)),
          stampBackupBytes(stampAt(d, kLayout.versionBackupPath)),
          exe(clientOf(exeBytes)),
          backup(clientOf(backupBytes)),
          stamp(stampClient(stampBytes)),
          stampBackup(stampClient(stampBackupBytes)),
          recorded(!content(d, kLayout.updateRecordPath).empty() &&
                   content(d, kLayout.updateRecordPath) != kAbsent) {}

    bool holds(int client) const { return client >= 0 && (exe == client || backup == client); }
    // The client's stamp beside it: at versionPath for the client at its own
    // name (or, while a record is left, still beside the backup name to follow
    // it, when a rollback was ended between the two); beside the backup, or
    // left behind at versionPath while no client is at its own name, for the
    // kept one.
    bool stamped(int client) const {
        if (client < 0) return false;
        if (exe == client)
            return stamp == client ||
                   (recorded && backupBytes == kAbsent && stampBytes == kAbsent && stampBackup == client);
        if (backup == client) return stampBackup == client || (exeBytes == kAbsent && stamp == client);
        return false;
    }
};

FakeSystem machineFrom(const FakeSystem::Disk& disk, const Run& r, int client, const Volume& volume) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.files = disk.files;
    sys.dirs = disk.dirs;
    sys.writeTimes = disk.writeTimes;
    sys.ids = disk.ids;
    sys.capacity = volume.capacity;
    quevtest::plantInstaller(sys, image(client));
    // The client an earlier run started still runs when this one begins.
    if (sys.files.count(kLayout.exePath)) sys.locked.insert(kLayout.exePath);
    const bool confirms = r.confirms;
    sys.onLaunch = [confirms](FakeSystem& m, const std::string& path) {
        m.locked.insert(path);
        if (!confirms) return;
        const auto stamp = m.files.find(kLayout.versionPath);
        m.files[kLayout.healthPath] = stamp != m.files.end() ? stamp->second : kDefaultVersion;
    };
    switch (r.trouble) {
        case Trouble::busy:
        case Trouble::lockViolation: {
            // A scanner holds the files for a moment: the first try of each move fails.
            const FaultKind kind = r.trouble == Trouble::busy ? FaultKind::busy : FaultKind::lockViolation;
            sys.failCall(fakecalls::replaceFile(kLayout.exeStagedPath, kLayout.exePath), kind);
            sys.failCall(fakecalls::rename(kLayout.exePath, kLayout.exeBackupPath), kind);
            sys.failCall(fakecalls::rename(kLayout.exeBackupPath, kLayout.exePath), kind);
            break;
        }
        case Trouble::mappedBriefly:
            sys.mappedAfterEnd = 3;
            break;
        case Trouble::mappedForGood:
            sys.mappedAfterEnd = 1000;
            break;
        case Trouble::recordHeld:
            sys.sealWhenMade.insert(kLayout.updateRecordPath);
            if (sys.files.count(kLayout.updateRecordPath)) sys.sealed.insert(kLayout.updateRecordPath);
            break;
        case Trouble::failingCall:
            sys.failAt(r.at, r.kind);
            break;
        case Trouble::none:
            break;
    }
    if (r.ended()) sys.endRunAfter(r.cut, r.midWrite);
    return sys;
}

quev::Error runInstaller(FakeSystem& sys, const Run& r, int n) {
    return quev::install(sys, quevtest::installerPayload(image(n), stampOf(n)),
                         {.noLaunch = !r.launches(), .update = r.update()});
}

bool changesDisk(const std::string& call) {
    const std::string op = fakecalls::operation(call);
    for (const char* changing : {fakecalls::kWriteFile, fakecalls::kStageCopy, fakecalls::kRename,
                                 fakecalls::kReplaceFile, fakecalls::kRemove, fakecalls::kTruncate})
        if (op == changing) return true;
    return false;
}

// The ending points worth trying for a run: after each call that changes the
// disk (an ending point after a mere question leaves the same disk as one
// after the call before it), and half way through the image write.
std::vector<std::pair<size_t, bool>> endingPoints(const std::vector<std::string>& calls) {
    std::vector<std::pair<size_t, bool>> out = {{0, false}};
    for (size_t i = 0; i < calls.size(); ++i) {
        if (changesDisk(calls[i])) out.push_back({i + 1, false});
        if (calls[i] == fakecalls::stageCopy(kLayout.exePath, kLayout.exeStagedPath)) out.push_back({i, true});
    }
    return out;
}

// One run as the model sees it: what was there before, what the run left, and
// how it ended.
struct Step {
    const Run& run;
    int n;  // the run's client
    const Model& before;
    Folder was, is;
    quev::Error error;
    size_t notices;
    const FakeSystem::Disk& after;
    bool smallDisk;

    int target() const {
        // The client a rollback of this run must restore: the one before the
        // undecided update this run finishes, or the one in place now.
        if (!run.update()) return -1;
        return before.goBackTo >= 0 ? before.goBackTo : was.exe;
    }
};

class Lifetime {
public:
    explicit Lifetime(Volume volume) : volume_(volume) {}

    size_t sequences = 0, runs = 0, equal = 0;
    size_t perDepth[4] = {};
    std::string failure;  // the first sequence that broke the model

    // Depth-first over the sequences. What follows a run depends only on the
    // disk it leaves and the model, so a state met before at the same depth is
    // not explored again (its sequences count as checked, `equal`). The third
    // run tries every mode and client without trouble and with an image mapped
    // for good, and a fixed spread (every `stride`-th) of its ending points and
    // failing calls, which keeps the check within seconds.
    void explore(const FakeSystem::Disk& disk, const Model& model, int n, const std::string& history,
                 size_t stride, bool mayFail = true) {
        if (n > 3 || !failure.empty()) return;
        size_t sampled = 0;
        for (const auto& [r, calls] : options(disk, n, mayFail)) {
            if (!failure.empty()) return;
            if (n == 3 && (r.ended() || r.trouble == Trouble::failingCall) && sampled++ % stride != 0) continue;
            if (n == 3 && r.trouble != Trouble::none && r.trouble != Trouble::mappedForGood &&
                r.trouble != Trouble::failingCall)
                continue;
            FakeSystem::Disk after;
            Model next;
            ++sequences;
            ++perDepth[n];
            const std::string here = history + " | " + r.describe(calls);
            if (!step(disk, model, r, n, here, after, next)) return;
            if (n == 3) continue;
            const bool failed = r.trouble == Trouble::failingCall;
            if (!seen_[n].insert(key(after, next) + (mayFail && !failed ? "" : " failed")).second) {
                ++equal;
                continue;
            }
            explore(after, next, n + 1, here, stride, mayFail && !failed);
        }
    }

private:
    // Every option for one run on this disk: each mode and client, with each
    // kind of trouble, ended at each point, and (`mayFail`) with each call
    // failing in each way it can (the calls of a run without trouble; of calls
    // made again alike, such as the polls, the first two).
    std::vector<std::pair<Run, std::vector<std::string>>> options(const FakeSystem::Disk& disk, int n,
                                                                  bool mayFail) {
        std::vector<std::pair<Run, std::vector<std::string>>> out;
        for (const Mode mode : {Mode::plain, Mode::update, Mode::updateNoLaunch, Mode::noLaunch}) {
            for (const bool confirms : {true, false}) {
                const Run plain{mode, confirms};
                if (!plain.launches() && !confirms) continue;
                FakeSystem probe = machineFrom(disk, plain, n, volume_);
                (void)runInstaller(probe, plain, n);
                ++runs;
                const std::vector<std::string>& calls = probe.calls();
                for (const Trouble t : {Trouble::none, Trouble::busy, Trouble::lockViolation,
                                        Trouble::mappedBriefly, Trouble::mappedForGood, Trouble::recordHeld})
                    out.push_back({Run{mode, confirms, t}, calls});
                for (const auto& [cut, mid] : endingPoints(calls))
                    out.push_back({Run{mode, confirms, Trouble::none, SIZE_MAX, FaultKind::fail, cut, mid}, calls});
                std::map<std::string, int> made;
                for (size_t i = 0; mayFail && i < calls.size(); ++i) {
                    if (++made[calls[i]] > 2) continue;
                    std::vector<FaultKind> kinds = probe.faultKinds(i);
                    for (const FaultKind k : probe.transientKinds(i)) kinds.push_back(k);
                    for (const FaultKind k : kinds) out.push_back({Run{mode, confirms, Trouble::failingCall, i, k}, calls});
                }
            }
        }
        return out;
    }

    // Runs `r` as run number `n` (its client is client n) on `disk`, takes the
    // model's step, checks the result against both, and hands the disk and
    // model on.
    bool step(const FakeSystem::Disk& disk, const Model& before, const Run& r, int n, const std::string& where,
              FakeSystem::Disk& after, Model& next) {
        FakeSystem sys = machineFrom(disk, r, n, volume_);
        const quev::Error e = runInstaller(sys, r, n);
        ++runs;
        after = sys.ended();
        const Step s{r, n, before, Folder(disk), Folder(after), e, sys.messages().size(), after,
                     volume_.capacity.has_value()};
        next = advance(s);
        const std::string broken = firstBroken(s, next);
        if (broken.empty()) return true;
        failure = std::string(volume_.name) + ": " + where + ": " + broken + describe(s);
        return false;
    }

    // The first demand of the model that the run broke; "" for none.
    static std::string firstBroken(const Step& s, const Model& next) {
        std::string broken = checkClients(s);
        if (broken.empty()) broken = checkStamps(s);
        if (broken.empty()) broken = checkDecision(s, next);
        if (broken.empty()) broken = checkConfirmedKept(s, next);
        if (broken.empty()) broken = checkOutcome(s);
        if (broken.empty()) broken = checkLeftOvers(s, next);
        return broken;
    }

    // What the run left and said, for a failure's message.
    static std::string describe(const Step& s) {
        const auto name = [](const std::string& bytes, int client) {
            return client >= 0 ? "client " + std::to_string(client) : bytes.size() > 32 ? "a partial image" : bytes;
        };
        return " (exe " + name(s.is.exeBytes, s.is.exe) + ", backup " + name(s.is.backupBytes, s.is.backup) +
               ", stamp " + s.is.stampBytes + ", stamp backup " + s.is.stampBackupBytes + ", error \"" +
               s.error.text() + "\")";
    }

    // Only complete clients that some run installed, at either name; the
    // backup one that was in place as an update began; a client at one of the
    // two names at every moment.
    static std::string checkClients(const Step& s) {
        std::set<int> kept = s.before.keptOnce;
        if (s.run.update() && s.was.exe >= 0) kept.insert(s.was.exe);
        if (s.is.exeBytes != kAbsent && (s.is.exe < 0 || s.is.exe > s.n)) return "exePath holds no complete client";
        if (s.is.backupBytes != kAbsent && s.is.backup < 0) return "the backup is no complete client";
        if (s.is.backup >= 0 && !kept.count(s.is.backup)) return "the backup was never in place as an update began";
        if (s.is.exe < 0 && s.is.backup < 0) return "no client at either name";
        return "";
    }

    // Each stamp beside its own client; with no client at its name, the stamp
    // there can only be the kept one's, moved aside next. Where nothing failed,
    // the client an update keeps never loses its stamp, and a client that
    // comes back brings it.
    static std::string checkStamps(const Step& s) {
        if (s.is.stampBytes != kAbsent && s.is.stamp != (s.is.exe >= 0 ? s.is.exe : s.is.backup))
            return "the stamp is not its client's";
        if (s.is.backup >= 0 && s.is.stampBackupBytes != kAbsent && s.is.stampBackup != s.is.backup)
            return "the stamp backup is not its client's";
        if (s.run.trouble != Trouble::failingCall && s.run.update()) {
            const int kept = s.target();
            if (s.was.stamped(kept) && s.is.holds(kept) && !s.is.stamped(kept)) return "the kept client lost its stamp";
        }
        return "";
    }

    // The model's step. A run that ends with success has decided for its
    // client; an update that went back to where it began has decided too; any
    // other outcome of an update leaves it undecided, with the client to go
    // back to kept as the backup. A run ended from outside is taken as its disk
    // shows it.
    static Model advance(const Step& s) {
        Model next = s.before;
        if (s.run.update() && s.was.exe >= 0) next.keptOnce.insert(s.was.exe);
        const int target = s.target();
        const auto decideFor = [&](int client) {
            next.goBackTo = -1;
            next.confirmed = client;
        };
        if (!s.run.update()) {
            // A new client in place decides any undecided update.
            if (s.is.exe == s.n) decideFor(s.n);
        } else if (!s.run.ended() && !s.error) {
            decideFor(s.n);
        } else if (s.run.ended() && s.is.exe == s.n && !s.is.recorded) {
            decideFor(s.n);  // confirmed, or decided without a start
        } else if (target >= 0 && s.is.exe != target) {
            next.goBackTo = target;  // undecided
        } else {
            next.goBackTo = -1;  // back where the update began
        }
        return next;
    }

    // What the model's step demands of the disk: success only with the new
    // client in place; while an update is undecided, the client to go back to
    // as the backup; nothing of a rollback but the client the update began
    // with.
    static std::string checkDecision(const Step& s, const Model& next) {
        if (!s.run.ended() && !s.error && s.is.exe != s.n) return "success without the new client";
        if (!s.run.update()) return "";
        if (next.goBackTo >= 0 && s.is.backup != next.goBackTo)
            return "an undecided update lost the client to go back to";
        const int target = s.target();
        if (!s.run.ended() && s.notices > 0 && s.is.exe != target)
            return "the notice came, but not with the client to go back to";
        if (!s.run.ended() && s.error.text() == texts::kRolledBack && s.is.exe != target)
            return "rolled back to another client";
        return "";
    }

    // The client last decided for stays, at its own name or as the backup, until
    // another one is decided for.
    static std::string checkConfirmedKept(const Step& s, const Model& next) {
        if (!s.is.holds(next.confirmed))
            return "client " + std::to_string(next.confirmed) + ", the last one decided for, is gone";
        return "";
    }

    // A run without trouble it cannot wait out: the outcome its mode and
    // client call for. On the small disk the same, where the run needs room
    // for no more than two clients: a plain run beside a backup, or an update
    // that finishes one whose new client is still in place, needs a third.
    static std::string checkOutcome(const Step& s) {
        if (s.run.ended() || !s.run.waitedOut()) return "";
        const bool needsThird = s.run.update() ? s.before.goBackTo >= 0 && s.was.exe >= 0 : s.was.backup >= 0;
        if (s.smallDisk && needsThird) return "";
        const int target = s.target();
        const bool mustRollBack = s.run.update() && s.run.launches() && !s.run.confirms && target >= 0;
        if (mustRollBack && s.error.text() != texts::kRolledBack)
            return "a silent update with a client to go back to did not roll back";
        if (!mustRollBack && s.error) return "a run that needed no rollback failed";
        if (s.run.update() && s.run.confirms && s.run.launches() && target >= 0 && s.is.backup != target)
            return "a confirmed update does not keep the client it began with";
        return "";
    }

    // Only the files of the state tables (and the record of an update left
    // undecided) remain after a run without trouble, whatever earlier runs left.
    // A record its holder kept from going stays, and so may the decision beside
    // it.
    static std::string checkLeftOvers(const Step& s, const Model& next) {
        if (s.run.ended() || s.run.trouble == Trouble::failingCall) return "";
        const bool held = s.run.trouble == Trouble::recordHeld;
        for (const auto& [path, _] : s.after.files) {
            if (path == quevtest::kInstallerPath) continue;
            const bool known = path == kLayout.exePath || path == kLayout.versionPath ||
                               path == kLayout.exeBackupPath || path == kLayout.versionBackupPath ||
                               path == kLayout.healthPath ||
                               (path == kLayout.updateRecordPath && (next.goBackTo >= 0 || held)) ||
                               (path == kLayout.updateDecisionPath && held);
            if (!known) return "left over: " + path;
        }
        return "";
    }

    // The disk (names, contents, which names share an identity) and the model.
    static std::string key(const FakeSystem::Disk& d, const Model& m) {
        std::string k;
        std::map<std::uint64_t, int> rank;
        for (const auto& [path, bytes] : d.files) {
            const auto id = d.ids.find(path);
            const int r = id == d.ids.end() ? -1 : rank.emplace(id->second, int(rank.size())).first->second;
            k += path + "=" + bytes + "#" + std::to_string(r) + "\n";
        }
        k += "model " + std::to_string(m.goBackTo) + " " + std::to_string(m.confirmed) + " kept";
        for (const int c : m.keptOnce) k += " " + std::to_string(c);
        return k;
    }

    Volume volume_;
    std::map<int, std::set<std::string>> seen_;
};

// The two disks are checked side by side, one thread each: each check has a
// machine and a model of its own.
TEST(Lifetime, EverySequenceOfRunsKeepsTheModel) {
    FakeSystem::Disk start;
    start.dirs = {R"(C:\Users)",
                  R"(C:\Users\A)",
                  R"(C:\Users\A\AppData)",
                  kLocalAppData,
                  kLocalAppData + R"(\MireloCloud)",
                  kLayout.installDir};
    start.files[kLayout.exePath] = image(0);
    start.files[kLayout.versionPath] = stampOf(0);
    const Volume volumes[] = {{"a disk without limit", std::nullopt},
                              {"a disk with room for two clients", roomForTwoClients()}};
    std::vector<Lifetime> checks;
    for (const Volume& v : volumes) checks.emplace_back(v);
    std::vector<double> seconds(checks.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < checks.size(); ++i)
        threads.emplace_back([&, i] {
            const auto began = std::chrono::steady_clock::now();
            checks[i].explore(start, Model{}, 1, "client 0 installed", 23);
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < checks.size(); ++i) {
        const Lifetime& check = checks[i];
        EXPECT_EQ(check.failure, "");
        std::printf("lifetime model, %s: %zu, %zu and %zu sequences of one, two and three runs\n", volumes[i].name,
                    check.perDepth[1], check.perDepth[2], check.perDepth[3]);
        std::printf(
            "lifetime model, %s: %zu sequences of up to three runs checked, %zu of them ending in a state checked "
            "before (%zu installer runs, %.1f s)\n",
            volumes[i].name, check.sequences, check.equal, check.runs, seconds[i]);
    }
}

}  // namespace
