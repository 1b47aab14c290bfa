// A machine's life of runs, checked against a small reference model: every
// sequence of up to three runs, each a plain install, an update, an update
// without a start or an install without a start, with a client that confirms or
// one that stays silent, each run possibly ended after any call that changes the
// disk (and once half way through the image write), some with a busy file or a
// client image still mapped after it was stopped. After every run the folder is
// checked against what the model says may be there.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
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
namespace fakecalls = quevtest::fakecalls;

const std::string kLocal = R"(C:\Users\A\AppData\Local)";
const quev::Layout layout = quev::makeLayout(kLocal);

// Client n and its stamp; client 0 is installed before the first run.
std::string image(int n) { return "MZ client " + std::to_string(n) + " image"; }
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

enum class Mode { plain, update, updateNoLaunch, noLaunch };
enum class Fault { none, busy, mappedBriefly, mappedForGood };

struct Run {
    Mode mode;
    bool confirms;
    Fault fault;
    size_t cut = SIZE_MAX;  // calls made before the run is ended; SIZE_MAX: not ended
    bool midWrite = false;

    bool update() const { return mode == Mode::update || mode == Mode::updateNoLaunch; }
    bool launches() const { return mode == Mode::plain || mode == Mode::update; }
    std::string describe() const {
        static const char* const modes[] = {"plain", "--update", "--update --no-launch", "--no-launch"};
        static const char* const faults[] = {"", ", busy file", ", image mapped briefly",
                                             ", image mapped for good"};
        std::string s = modes[int(mode)];
        if (launches()) s += confirms ? " (confirming)" : " (silent)";
        s += faults[int(fault)];
        if (cut != SIZE_MAX)
            s += ", ended after " + std::to_string(cut) + " calls" + (midWrite ? " mid-write" : "");
        return s;
    }
};

// What the model knows between runs: the client to go back to while an update
// is undecided (-1: none undecided, or nothing to go back to), and every client
// that was at exePath when an update began.
struct Model {
    int goBackTo = -1;
    std::set<int> keptOnce;
};

FakeSystem machineFrom(const FakeSystem::Disk& disk, const Run& r, int client) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocal);
    sys.files = disk.files;
    sys.dirs = disk.dirs;
    sys.writeTimes = disk.writeTimes;
    sys.ids = disk.ids;
    quevtest::plantInstaller(sys, image(client));
    // The client an earlier run started still runs when this one begins.
    if (sys.files.count(layout.exePath)) sys.locked.insert(layout.exePath);
    const bool confirms = r.confirms;
    sys.onLaunch = [confirms](FakeSystem& m, const std::string& path) {
        m.locked.insert(path);
        if (confirms) m.files[layout.healthPath] = m.files[layout.versionPath];
    };
    switch (r.fault) {
        case Fault::none:
            break;
        case Fault::busy:
            // A scanner holds the files for a moment: the first try of each move fails.
            sys.failCall(fakecalls::replaceFile(layout.exeStagedPath, layout.exePath), FaultKind::busy);
            sys.failCall(fakecalls::rename(layout.exePath, layout.exeBackupPath), FaultKind::busy);
            sys.failCall(fakecalls::rename(layout.exeBackupPath, layout.exePath), FaultKind::busy);
            break;
        case Fault::mappedBriefly:
            sys.mappedAfterEnd = 3;
            break;
        case Fault::mappedForGood:
            sys.mappedAfterEnd = 1000;
            break;
    }
    if (r.cut != SIZE_MAX) sys.endRunAfter(r.cut, r.midWrite);
    return sys;
}

bool changesDisk(const std::string& call) {
    const std::string op = fakecalls::operation(call);
    for (const char* changing : {fakecalls::kWriteFile, fakecalls::kRename, fakecalls::kReplaceFile,
                                 fakecalls::kRemove, fakecalls::kTruncate})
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
        if (calls[i] == fakecalls::writeFile(layout.exeStagedPath)) out.push_back({i, true});
    }
    return out;
}

class Lifetime {
public:
    size_t sequences = 0, runs = 0;
    size_t perDepth[4] = {};
    std::string failure;  // the first sequence that broke the model

    // Runs `r` as run number `n` (its client is client n) on `disk`, checks
    // the result, and hands the disk and model on.
    bool step(const FakeSystem::Disk& disk, const Model& before, const Run& r, int n, const std::string& history,
              FakeSystem::Disk& after, Model& model) {
        FakeSystem sys = machineFrom(disk, r, n);
        const quev::Payload payload = quevtest::installerPayload(image(n), stampOf(n));
        const quev::Error e = quev::install(sys, payload, {.noLaunch = !r.launches(), .update = r.update()});
        ++runs;
        after = sys.ended();
        const std::string where = history + " | " + r.describe();
        const auto fail = [&](const std::string& what) {
            failure = where + ": " + what + " (exe " + content(after, layout.exePath) + ", backup " +
                      content(after, layout.exeBackupPath) + ", stamp " + content(after, layout.versionPath) +
                      ", stamp backup " + content(after, layout.versionBackupPath) + ", error \"" + e.text() +
                      "\")";
            return false;
        };

        const int startClient = clientOf(content(disk, layout.exePath));
        // The client a rollback of this run must restore: the one before the
        // undecided update this run finishes, or the one in place now.
        const int target = r.update() ? (before.goBackTo >= 0 ? before.goBackTo : startClient) : -1;
        model = before;
        if (r.update() && startClient >= 0) model.keptOnce.insert(startClient);

        const std::string exeBytes = content(after, layout.exePath),
                          backupBytes = content(after, layout.exeBackupPath);
        const int exe = clientOf(exeBytes), backup = clientOf(backupBytes);
        // Only complete clients that some run installed, at either name.
        if (exeBytes != "<absent>" && (exe < 0 || exe > n)) return fail("exePath holds no complete client");
        if (backupBytes != "<absent>" && backup < 0) return fail("the backup is no complete client");
        if (backup >= 0 && !model.keptOnce.count(backup))
            return fail("the backup was never in place as an update began");
        // Each stamp beside its own client (or none); with no client at its
        // name, the stamp there can only be the kept one's, moved aside next.
        const int stamp = stampClient(content(after, layout.versionPath));
        const int stampBackup = stampClient(content(after, layout.versionBackupPath));
        if (content(after, layout.versionPath) != "<absent>" && stamp != (exe >= 0 ? exe : backup))
            return fail("the stamp is not its client's");
        if (backup >= 0 && content(after, layout.versionBackupPath) != "<absent>" && stampBackup != backup)
            return fail("the stamp backup is not its client's");

        // The model's step.
        const bool ended = r.cut != SIZE_MAX;
        const bool marked = after.files.count(layout.updateMarkerPath) > 0;
        if (!r.update()) {
            // A new client in place decides any undecided update.
            if (exe == n) model.goBackTo = -1;
        } else if (exe == n && !marked) {
            model.goBackTo = -1;  // confirmed, or decided without a start
        } else if (target >= 0 && exe != target) {
            model.goBackTo = target;  // undecided: the backup must be the target
            if (backup != target) return fail("an undecided update lost the client to go back to");
        } else {
            model.goBackTo = -1;  // back where the update began
        }
        // Nothing of a rollback but the client the update began with.
        if (!ended && !sys.messages().empty() && exe != target)
            return fail("the notice came, but not with the client to go back to");
        if (!ended && e.text() == texts::kRolledBack && exe != target) return fail("rolled back to another client");

        if (!ended) {
            // Uninterrupted: the outcome the mode and client call for.
            if (r.update() && r.launches() && !r.confirms && target >= 0 && r.fault != Fault::mappedForGood &&
                e.text() != texts::kRolledBack)
                return fail("a silent update with a client to go back to did not roll back");
            if (!e && (r.confirms || !r.update() || !r.launches()) && exe != n)
                return fail("success without the new client");
            if (r.update() && r.confirms && r.launches() && !e && target >= 0 && backup != target)
                return fail("a confirmed update does not keep the client it began with");
            // Only the files of the state tables (and the record of an update
            // left undecided) remain.
            for (const auto& [path, _] : after.files) {
                if (path == quevtest::kInstallerPath) continue;
                const bool known = path == layout.exePath || path == layout.versionPath ||
                                   path == layout.exeBackupPath || path == layout.versionBackupPath ||
                                   path == layout.healthPath ||
                                   (path == layout.updateMarkerPath && model.goBackTo >= 0);
                if (!known) return fail("left over: " + path);
            }
        }
        return true;
    }

    // Every option for one run on this disk: each mode, client and fault
    // uninterrupted, and (without a fault) each ending point.
    std::vector<Run> options(const FakeSystem::Disk& disk, int n) {
        std::vector<Run> out;
        for (const Mode mode : {Mode::plain, Mode::update, Mode::updateNoLaunch, Mode::noLaunch}) {
            const bool launches = mode == Mode::plain || mode == Mode::update;
            for (const bool confirms : {true, false}) {
                if (!launches && !confirms) continue;
                for (const Fault fault : {Fault::none, Fault::busy, Fault::mappedBriefly, Fault::mappedForGood})
                    out.push_back({mode, confirms, fault});
                Run probe{mode, confirms, Fault::none};
                FakeSystem sys = machineFrom(disk, probe, n);
                (void)quev::install(
                    sys, quevtest::installerPayload(image(n), stampOf(n)),
                    {.noLaunch = !launches, .update = mode == Mode::update || mode == Mode::updateNoLaunch});
                ++runs;
                for (const auto& [cut, mid] : endingPoints(sys.calls()))
                    out.push_back({mode, confirms, Fault::none, cut, mid});
            }
        }
        return out;
    }

    // Depth-first over the sequences. What follows a run depends only on the
    // disk it leaves and the model, so a state met before at the same depth is
    // not explored again (its sequences count as checked, `equal`). The third
    // run tries every mode and client uninterrupted, without a fault and with
    // an image mapped for good (the waits that end well are the first two runs'),
    // and only every `stride`-th of its ending points (a fixed spread over all
    // of them), which keeps the check within seconds.
    void explore(const FakeSystem::Disk& disk, const Model& model, int n, const std::string& history,
                 size_t stride) {
        if (n > 3 || !failure.empty()) return;
        const std::vector<Run> all = options(disk, n);
        size_t ends = 0;
        for (const Run& r : all) {
            if (!failure.empty()) return;
            if (n == 3 && r.cut != SIZE_MAX && ends++ % stride != 0) continue;
            if (n == 3 && (r.fault == Fault::busy || r.fault == Fault::mappedBriefly)) continue;
            FakeSystem::Disk after;
            Model next;
            ++sequences;
            ++perDepth[n];
            if (!step(disk, model, r, n, history, after, next)) return;
            if (n == 3) continue;
            if (!seen[n].insert(key(after, next)).second) {
                ++equal;
                continue;
            }
            explore(after, next, n + 1, history + " | " + r.describe(), stride);
        }
    }

    size_t equal = 0;

private:
    // The disk (names, contents, which names share an identity) and the model.
    static std::string key(const FakeSystem::Disk& d, const Model& m) {
        std::string k;
        std::map<std::uint64_t, int> rank;
        for (const auto& [path, bytes] : d.files) {
            const auto id = d.ids.find(path);
            const int r = id == d.ids.end() ? -1 : rank.emplace(id->second, int(rank.size())).first->second;
            k += path + "=" + bytes + "#" + std::to_string(r) + "\n";
        }
        k += "model " + std::to_string(m.goBackTo);
        for (const int c : m.keptOnce) k += " " + std::to_string(c);
        return k;
    }
    std::map<int, std::set<std::string>> seen;
};

TEST(Lifetime, EverySequenceOfRunsKeepsTheModel) {
    FakeSystem::Disk start;
    start.dirs = {R"(C:\Users)",    R"(C:\Users\A)", R"(C:\Users\A\AppData)", kLocal, kLocal + R"(\MireloCloud)",
                  layout.installDir};
    start.files[layout.exePath] = image(0);
    start.files[layout.versionPath] = stampOf(0);
    Lifetime check;
    Model model;
    check.explore(start, model, 1, "client 0 installed", 23);
    EXPECT_EQ(check.failure, "");
    std::printf("lifetime model: %zu, %zu and %zu sequences of one, two and three runs\n", check.perDepth[1],
                check.perDepth[2], check.perDepth[3]);
    std::printf(
        "lifetime model: %zu sequences of up to three runs checked, %zu of them ending in a state checked "
        "before (%zu installer runs)\n",
        check.sequences, check.equal, check.runs);
    RecordProperty("sequences", static_cast<int>(check.sequences));
}

}  // namespace
