// The installer's entry point: a GUI-subsystem program with no window of its own.
#include <windows.h>

#include "cmdline.h"
#include "install.h"
#include "texts.h"
#include "win/ownpayload.h"
#include "win/wstr.h"
#include "windows_system.h"

// Test builds of this program (tests/CMakeLists.txt) set these: a shorter wait
// between the looks at the handshake file, no narrowing of the DLL search (the
// control for the planted-DLL probe), a shorter bound on a waited-for child,
// shortcuts left to PowerShell alone (the run time before the link writer), and
// a shorter wait for a held client (QUEV_HELD_FILE_BOUND_MS). The installer sets
// none of them.
#ifndef QUEV_POLL_INTERVAL_MS
#define QUEV_POLL_INTERVAL_MS quev::kPollIntervalMs
#endif
#ifndef QUEV_CHILD_EXIT_BOUND_MS
#define QUEV_CHILD_EXIT_BOUND_MS quev::kChildExitBoundMs
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else: every DLL loaded by name from now on (by system code
    // showing the dialog, creating processes, starting COM) comes from the system
    // folder, never from the folder the installer was started from, which is
    // usually a Downloads folder where anybody may have left a DLL.
#ifndef QUEV_WITHOUT_DLL_DIRECTORIES
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif

    // No critical-error, fault or missing-file boxes for this process or its children.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    const quev::Flags flags = quev::parseFlags(quev::splitCommandLine(quev::narrow(GetCommandLineW())));

    // The client comes from this program's own file, held open from here to the
    // end, so the bytes checked now are the bytes copied later. A file that does
    // not hold all of it (a download cut short) is refused before anything is
    // stopped, moved or written.
    quev::OwnFile own;
    quev::WindowsSystem sys(QUEV_CHILD_EXIT_BOUND_MS, quev::kInstallLockWaitMs, &own);
#ifdef QUEV_WITHOUT_LINK_WRITER
    sys.withoutLinkWriter();
#endif
#ifdef QUEV_HELD_FILE_BOUND_MS
    sys.shortenHeldFileBound(QUEV_HELD_FILE_BOUND_MS);
#endif
    quev::Payload payload;
    quev::Error err = own.open();
    if (!err) err = quev::readOwnPayload(own, payload);
    if (err) err = err.wrap(quev::texts::kWriteFailed);
    else err = quev::install(sys, payload, flags, QUEV_POLL_INTERVAL_MS);
    if (err) {
        sys.message(std::string(quev::texts::kFailureCaption), err.text());
        return 1;
    }
    return 0;
}
