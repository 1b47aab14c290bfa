// An update must never lose the client to go back to (the previous client, or
// the one an update left undecided kept aside): whatever single file or process
// operation fails, afterwards that image is at its own name or at its backup
// name, and the outcome is one of the installer's own messages.
#include <gtest/gtest.h>

#include <functional>

#include "fake_system.h"
#include "install.h"
#include "layout.h"
#include "texts.h"
#include "verify.h"

namespace {

namespace texts = quev::texts;

using quevtest::content;
using quevtest::FakeSystem;
using quevtest::FaultKind;
using quevtest::kLayout;
using quevtest::kLocalAppData;
namespace fakecalls = quevtest::fakecalls;

const std::string kOld = "MZ previous client";
const std::string kNew = "MZ new client";
const std::string kOlder = "MZ older client";

enum class Client { confirms, neverConfirms, confirmsLate };

struct Scenario {
    const char* name;
    Client client;
    bool previousRunning;  // the previous client still runs when the installer starts
    bool staleBackups;     // an earlier update left .previous files
    // An update that an installer from before left undecided, its record in
    // the older identity form: the client it kept aside, not the previous
    // client, is the one never to lose.
    bool undecidedInOlderForm = false;

    const std::string& toKeep() const { return undecidedInOlderForm ? kOlder : kOld; }
};

FakeSystem machine(const Scenario& s) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.dirs.insert(kLayout.installDir);
    sys.files[kLayout.exePath] = kOld;
    sys.files[kLayout.versionPath] = "0.8.155";
    if (s.staleBackups || s.undecidedInOlderForm) {
        sys.files[kLayout.exeBackupPath] = kOlder;
        sys.files[kLayout.versionBackupPath] = "0.8.154";
    }
    if (s.undecidedInOlderForm) {
        // The system gives both forms; that installer wrote the older alone.
        sys.olderIdentityForm = true;
        sys.ids[kLayout.exeBackupPath] = 101;
        sys.ids[kLayout.exePath] = 102;
        sys.files[kLayout.updateRecordPath] = "old101\nold102\n";
    }
    if (s.previousRunning) sys.locked.insert(kLayout.exePath);
    quevtest::plantInstaller(sys, kNew);
    const Client client = s.client;
    sys.onLaunch = [client](FakeSystem& m, const std::string& path) {
        m.locked.insert(path);  // the started client runs until it is stopped
        if (client == Client::confirms) m.files[kLayout.healthPath] = m.files[kLayout.versionPath];
    };
    if (client == Client::confirmsLate)
        sys.onSleep = [](FakeSystem& m, int sleeps) {
            if (sleeps == quev::kPollAttempts + 5) m.files[kLayout.healthPath] = "0.8.156";  // after the last poll
        };
    return sys;
}

bool isOwnMessage(const quev::Error& e) {
    if (!e) return true;
    const std::string& t = e.text();
    // A wrapped failure: the fixed text, ": ", the operation, then the system's text.
    const auto wraps = [&](std::string_view fixed, const char* operation) {
        return t.rfind(std::string(fixed) + ": " + operation + " ", 0) == 0;
    };
    return t == texts::kNoLocalAppData || t == texts::kAnotherRun || t == texts::kStartFailed ||
           t == texts::kRolledBack || wraps(texts::kMakeDirFailed, "mkdir") ||
           wraps(texts::kRollbackFailed, "rename") || wraps(texts::kBackupFailed, "rename") ||
           wraps(texts::kBackupFailed, "open") || wraps(texts::kBackupFailed, "write") ||
           wraps(texts::kBackupFailed, "close") ||
           wraps(texts::kWriteFailed, "open") || wraps(texts::kWriteFailed, "read") ||
           wraps(texts::kWriteFailed, "write") || wraps(texts::kWriteFailed, "close");
}

const Scenario kScenarios[] = {
    {"confirming client", Client::confirms, false, false},
    {"client that never confirms", Client::neverConfirms, false, false},
    {"client that confirms too late", Client::confirmsLate, false, true},
    {"previous client running", Client::neverConfirms, true, false},
    {"stale backups, confirming", Client::confirms, true, true},
    {"an update left undecided in the older identity form", Client::neverConfirms, false, false, true},
};

// The rule every run must keep, whatever failed in it: `keep` is the client to
// go back to. The description of the run is made only for a failure (there are
// thousands of runs).
void expectNoLoss(FakeSystem& sys, const quev::Error& e, const std::string& keep,
                  const std::function<std::string()>& describeRun) {
    const auto where = [&] { return describeRun(); };
    const bool kept = sys.files[kLayout.exePath] == keep || sys.files[kLayout.exeBackupPath] == keep;
    EXPECT_TRUE(kept) << where();
    EXPECT_TRUE(isOwnMessage(e)) << where() << ": " << e.text();
    // Success means the new client is in place, the one to go back to backed up.
    if (!e) {
        EXPECT_EQ(sys.files[kLayout.exePath], kNew) << where();
        EXPECT_EQ(sys.files[kLayout.exeBackupPath], keep) << where();
    }
    // The rollback notice means the client to go back to is back under its name.
    if (!sys.messages().empty()) {
        EXPECT_EQ(sys.files[kLayout.exePath], keep) << where();
    }
}

std::string describe(size_t index, const std::string& call, FaultKind kind) {
    return "call " + std::to_string(index) + " (" + call + ") " + quevtest::failureText(kind);
}

// Each call of the clean run `clean` of scenario `s`, failing in each way it can.
void expectEverySingleFailureKeepsThePreviousClient(const Scenario& s, const quev::Payload& payload,
                                                    const FakeSystem& clean) {
    const std::vector<std::string> calls = clean.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        for (FaultKind kind : clean.faultKinds(i)) {
            FakeSystem sys = machine(s);
            sys.failAt(i, kind);
            const quev::Error e = quev::install(sys, payload, {.update = true});
            const auto where = [&] { return std::string(s.name) + ", failing " + describe(i, calls[i], kind); };
            ASSERT_TRUE(sys.faultHit()) << where();
            expectNoLoss(sys, e, s.toKeep(), where);
        }
    }
}

TEST(NoLoss, EverySingleFailureOfAnUpdateKeepsThePreviousClient) {
    const quev::Payload payload = quevtest::installerPayload(kNew, "0.8.156");
    for (const Scenario& s : kScenarios) {
        FakeSystem clean = machine(s);
        const quev::Error baseline = quev::install(clean, payload, {.update = true});
        EXPECT_EQ(!baseline, s.client == Client::confirms) << s.name;
        ASSERT_NO_FATAL_FAILURE(expectEverySingleFailureKeepsThePreviousClient(s, payload, clean));
    }
}

// Every second failure after `first` at call `i`: each later call of the run
// that failure leaves, with each way that call can fail. Counts the runs; false
// once a pair broke the rule (one broken pair tells enough).
bool expectEverySecondFailureKeepsThePreviousClient(const Scenario& s, const quev::Payload& payload,
                                                    const std::vector<std::string>& calls, size_t i,
                                                    FaultKind first, size_t& runs) {
    FakeSystem once = machine(s);
    once.failAt(i, first);
    (void)quev::install(once, payload, {.update = true});
    const std::vector<std::string> after = once.calls();

    for (size_t j = i + 1; j < after.size(); ++j) {
        for (FaultKind second : once.faultKinds(j)) {
            FakeSystem sys = machine(s);
            sys.failAt(i, first);
            sys.failAt(j, second);
            const quev::Error e = quev::install(sys, payload, {.update = true});
            const auto where = [&] {
                return std::string(s.name) + ", failing " + describe(i, calls[i], first) + " and " +
                       describe(j, after[j], second);
            };
            EXPECT_TRUE(sys.faultHit()) << where();
            if (!sys.faultHit()) return false;
            expectNoLoss(sys, e, s.toKeep(), where);
            if (::testing::Test::HasFailure()) return false;
            ++runs;
        }
    }
    return true;
}

// Every pair: a first failure, then each later call of the run that failure
// leaves, with each way that call can fail. For the updates that begin from an
// install: an update left undecided is read through a chain of questions (the
// record, then whether it is there, the backup's identity, then whether it is
// there), and two of them failing together read it as decided.
TEST(NoLoss, EveryPairOfFailuresOfAnUpdateKeepsThePreviousClient) {
    const quev::Payload payload = quevtest::installerPayload(kNew, "0.8.156");
    size_t runs = 0;
    for (const Scenario& s : kScenarios) {
        if (s.undecidedInOlderForm) continue;
        FakeSystem clean = machine(s);
        (void)quev::install(clean, payload, {.update = true});
        const std::vector<std::string> calls = clean.calls();

        for (size_t i = 0; i < calls.size(); ++i) {
            for (FaultKind first : clean.faultKinds(i)) {
                if (!expectEverySecondFailureKeepsThePreviousClient(s, payload, calls, i, first, runs)) return;
            }
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace

namespace {

// A run ended from outside (a log-off, a crash, the task ended by hand) after
// each operation in turn, and once half way through the image write; then the
// installer is run again. At the ending point no partial client stands at
// exePath and the previous client is at one of its two names; the second run
// ends as if the first had never started, or (when the first was decided) as a
// run after it.
const std::string kNewer = "MZ newer client";
const std::string kNewerStamp = "0.8.157";

enum class Second { confirmingUpdate, silentUpdate, plainInstall };

FakeSystem machineFrom(const FakeSystem::Disk& disk, Second second) {
    FakeSystem sys;
    sys.setEnv("LOCALAPPDATA", kLocalAppData);
    sys.files = disk.files;
    sys.dirs = disk.dirs;
    sys.writeTimes = disk.writeTimes;
    sys.ids = disk.ids;
    quevtest::plantInstaller(sys, kNewer);
    const bool confirms = second != Second::silentUpdate;
    sys.onLaunch = [confirms](FakeSystem& m, const std::string& path) {
        m.locked.insert(path);
        if (confirms) m.files[kLayout.healthPath] = m.files[kLayout.versionPath];
    };
    return sys;
}

// Names an ending point for a failure message.
std::string describeEnding(bool stale, Client client, const std::vector<std::string>& calls, size_t n,
                           bool midWrite) {
    return std::string(stale ? "with an older backup, " : "") +
           std::string(client == Client::confirms ? "confirming" : "silent") + " first run ended after " +
           std::to_string(n) + " calls" + (midWrite ? " (half way through the image write)" : "") +
           (n < calls.size() ? ", before " + calls[n] : "");
}

// What the ended run left: no partial client at exePath, the previous client at
// one of its two names. Returns whether the run had been decided as confirmed.
bool expectEndingKeepsThePreviousClient(const FakeSystem::Disk& d, const std::string& where) {
    const std::string exe = content(d, kLayout.exePath), backup = content(d, kLayout.exeBackupPath);
    EXPECT_TRUE(exe == kOld || exe == kNew || exe == "<absent>") << where << ": " << exe;
    // The older backup stays only while nothing has moved yet.
    EXPECT_TRUE(backup == kOld || backup == "<absent>" || (backup == "MZ older client" && exe == kOld))
        << where << ": " << backup;
    EXPECT_TRUE(exe == kOld || backup == kOld) << where;
    // Decided as confirmed: the new client stands and no record is left.
    return exe == kNew && !d.files.count(kLayout.updateRecordPath);
}

// The run after the ending: it ends as if the first had never started, or (when
// the first was decided) as a run after it.
void expectNextRunFinishesOrUndoes(const FakeSystem::Disk& d, Second second, const quev::Payload& again,
                                   const std::string& where, bool confirmed) {
    const std::string backup = content(d, kLayout.exeBackupPath);
    FakeSystem sys = machineFrom(d, second);
    const quev::Error e = quev::install(sys, again, {.update = second != Second::plainInstall});
    const std::string run = where + ", then a " +
                            (second == Second::confirmingUpdate ? "confirming update"
                             : second == Second::silentUpdate   ? "silent update"
                                                                : "plain install");
    const std::string before = confirmed ? kNew : kOld;
    switch (second) {
        case Second::confirmingUpdate:
            EXPECT_TRUE(e.ok()) << run << ": " << e.text();
            EXPECT_EQ(content(sys, kLayout.exePath), kNewer) << run;
            EXPECT_EQ(content(sys, kLayout.versionPath), kNewerStamp) << run;
            EXPECT_EQ(content(sys, kLayout.exeBackupPath), before) << run;
            break;
        case Second::silentUpdate:
            EXPECT_EQ(e.text(), texts::kRolledBack) << run;
            EXPECT_EQ(content(sys, kLayout.exePath), before) << run;
            EXPECT_EQ(sys.messages().size(), 1u) << run;
            break;
        case Second::plainInstall:
            EXPECT_TRUE(e.ok()) << run << ": " << e.text();
            EXPECT_EQ(content(sys, kLayout.exePath), kNewer) << run;
            EXPECT_EQ(content(sys, kLayout.exeBackupPath), backup) << run;  // a plain run never touches it
            break;
    }
    EXPECT_EQ(sys.files.count(kLayout.exeStagedPath), 0u) << run;
    if (second != Second::plainInstall) {
        EXPECT_EQ(sys.files.count(kLayout.updateRecordPath), 0u) << run;
    }
}

TEST(NoLoss, AnUpdateEndedAnywhereIsFinishedOrUndoneByTheNextRun) {
    const quev::Payload first = quevtest::installerPayload(kNew, "0.8.156");
    const quev::Payload again = quevtest::installerPayload(kNewer, kNewerStamp);
    size_t runs = 0;
    // With an older backup pair in place too: the run must delete it before
    // its record can say the backup is the client to go back to.
    for (const auto& [client, stale] :
         {std::pair{Client::neverConfirms, false}, std::pair{Client::confirms, false},
          std::pair{Client::neverConfirms, true}, std::pair{Client::confirms, true}}) {
        const Scenario s{"first run", client, true, stale};
        FakeSystem clean = machine(s);
        (void)quev::install(clean, first, {.update = true});
        const std::vector<std::string> calls = clean.calls();

        for (size_t n = 0; n <= calls.size(); ++n) {
            for (const bool midWrite : {false, true}) {
                if (midWrite &&
                    (n == calls.size() || calls[n] != fakecalls::stageCopy(kLayout.exePath, kLayout.exeStagedPath)))
                    continue;
                FakeSystem cut = machine(s);
                cut.endRunAfter(n, midWrite);
                (void)quev::install(cut, first, {.update = true});
                const FakeSystem::Disk d = cut.ended();
                const std::string where = describeEnding(stale, client, calls, n, midWrite);
                const bool confirmed = expectEndingKeepsThePreviousClient(d, where);

                for (const Second second : {Second::confirmingUpdate, Second::silentUpdate, Second::plainInstall}) {
                    expectNextRunFinishesOrUndoes(d, second, again, where, confirmed);
                    if (HasFailure()) return;  // one broken ending point tells enough
                    ++runs;
                }
            }
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace

namespace {

// An update's confirmation decides it even when its record cannot be deleted:
// held by a scanner that shares reading and writing but not deleting (from
// before the first update writes the record until after the second update),
// refused once, or held by a program that shares neither writing nor deleting
// from the moment the record is made until past the first update's end (it
// lets go before the second). The second update, whose client never confirms,
// goes back to the confirmed client, not past it to the client before it.
TEST(NoLoss, AConfirmationSticksWhenTheRecordCannotBeDeleted) {
    const quev::Payload first = quevtest::installerPayload(kNew, "0.8.156");
    const quev::Payload again = quevtest::installerPayload(kNewer, kNewerStamp);
    enum class Holder { scanner, refusedOnce, sharingReadingAlone };
    for (const Holder holder : {Holder::scanner, Holder::refusedOnce, Holder::sharingReadingAlone}) {
        SCOPED_TRACE(holder == Holder::scanner       ? "held by a scanner"
                     : holder == Holder::refusedOnce ? "its delete refused once"
                                                     : "held sharing reading alone");
        FakeSystem sys = machine({"first run", Client::confirms, true, false});
        switch (holder) {
            case Holder::scanner:
                sys.files[kLayout.updateRecordPath] = "";  // the holder made it
                sys.scanned.insert(kLayout.updateRecordPath);
                break;
            case Holder::refusedOnce:
                sys.failCall(fakecalls::remove(kLayout.updateRecordPath));  // the confirmation's
                break;
            case Holder::sharingReadingAlone:
                sys.sealWhenMade.insert(kLayout.updateRecordPath);
                break;
        }
        EXPECT_TRUE(quev::install(sys, first, {.update = true}).ok());
        if (holder == Holder::refusedOnce) {
            EXPECT_TRUE(sys.faultHit());
        }
        EXPECT_EQ(content(sys, kLayout.exePath), kNew);
        EXPECT_EQ(content(sys, kLayout.exeBackupPath), kOld);
        if (holder == Holder::sharingReadingAlone) {
            // The record stays as it was: the decision beside it names the
            // confirmed client.
            EXPECT_EQ(content(sys, kLayout.updateRecordPath),
                      *sys.fileIdentity(kLayout.exeBackupPath) + "\n" + *sys.fileIdentity(kLayout.exePath) + "\n");
            EXPECT_EQ(content(sys, kLayout.updateDecisionPath), *sys.fileIdentity(kLayout.exePath) + "\n");
        } else {
            EXPECT_EQ(content(sys, kLayout.updateRecordPath), "") << "a record that says nothing is undecided";
        }

        FakeSystem next = machineFrom(sys.ended(), Second::silentUpdate);
        if (holder == Holder::scanner) next.scanned.insert(kLayout.updateRecordPath);
        EXPECT_EQ(quev::install(next, again, {.update = true}).text(), texts::kRolledBack);
        EXPECT_EQ(content(next, kLayout.exePath), kNew);
        EXPECT_EQ(content(next, kLayout.versionPath), "0.8.156");
        EXPECT_EQ(next.messages().size(), 1u);
        EXPECT_EQ(content(next, kLayout.updateDecisionPath), "<absent>");
        if (holder != Holder::scanner) {
            EXPECT_EQ(content(next, kLayout.updateRecordPath), "<absent>");
        }
    }
}

}  // namespace
