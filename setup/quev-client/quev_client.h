#pragma once
// The client's side of the installer: the start confirmation every client makes
// and the hand-over of its updater to a newer installer. C++17, the standard
// library and Win32 only. The library is a few units, each a header and a source
// file of its name; add every quev_*.cpp of them and sha256.cpp to the client's
// build, with the headers, sha256.h, whitespace.h and sysmessage.h beside them
// (link wintrust, crypt32 and winhttp on Windows; MSVC links them by itself):
//
//   quev_common    the folder and file names shared with the installer, the text
//                  helpers (the .sha256 reader), Outcome
//   quev_start     confirmStart / confirmStartReport: the start's confirmation and
//                  what became of the last hand-over
//   quev_checks    UpdateChecks: the Authenticode signature and the signer's pins
//   quev_handover  prepareUpdate / commit (and startUpdate): the hand-over to a
//                  downloaded installer
//   quev_feed      the release feed (docs/feed.md): its text, versions and times
//   quev_download  download: the release's installer fetched over HTTPS (WinHTTP),
//                  resumable, across mirrors; nextCheckTime: when to check again
//   quev_win.h     the Windows helpers the units share (not an interface)
//
// Text is UTF-8 throughout; every call that takes a path also takes it as a
// std::wstring (a std::filesystem::path passes as one).
//
//   int WINAPI wWinMain(...) {
//       const quev::client::StartReport start = quev::client::confirmStartReport();  // first, before any window
//       if (!start.written) log(start.error);   // the installer will roll this start back
//       if (start.lastUpdate == quev::client::LastUpdate::rolledBack) skipRelease(start.lastUpdateVersion);
//       ...
//       // the updater, once the new installer and its .sha256 text are downloaded:
//       quev::client::UpdateChecks checks;
//       checks.signature = true;                 // release builds: the signature too,
//       checks.signerSha256 = {kReleaseCertificateSha256};  // and the signer pinned
//       quev::client::HandOver handOver = quev::client::prepareUpdate(path, sha256Text, checks);
//       if (!handOver.ready()) { show(handOver.error()); return; }  // nothing was started
//       saveEverything();                        // the installer waits, suspended
//       if (handOver.commit().ok()) ExitProcess(0);   // at once: the installer stops this client
//   }
//
// Exceptions: only std::bad_alloc, when memory runs out; every failure is a value
// (Outcome, StartReport, HandOver::error). Threads: the text helpers are safe from
// any thread. confirmStart and confirmStartReport are made once per start, from
// one thread. prepareUpdate and startUpdate may be called from any thread: one
// process hands over once, and a second call, also a concurrent one, is refused.
// A HandOver object is used from one thread at a time.
#include "quev_checks.h"
#include "quev_common.h"
#include "quev_download.h"
#include "quev_feed.h"
#include "quev_handover.h"
#include "quev_start.h"
