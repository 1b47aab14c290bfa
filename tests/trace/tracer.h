#pragma once
// Runs a Windows program under Wine's relay trace, restricted to a set of
// functions, and reads back the calls that program's own code made.
//
// Wine writes the trace to the Unix standard error of the traced process, which
// it inherits from the test program; tests/trace/traced-run.sh sends that into a
// file and names it in QUEV_TRACE_LOG, and this code reads the part of the file
// that one run added. The functions to follow go into the prefix's RelayInclude
// value, so Wine relays nothing else and the trace stays small.
#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "relay_trace.h"
#include "wintest.h"

namespace relaytrace {

struct TracedRun {
    wintest::RunResult run;
    Trace trace;            // every process of this run, children included
    std::string error;      // why the trace could not be read; empty when it was
    Module program;         // the traced program's process and load address
    std::vector<Call> own;  // the calls the program's own code made, in order
};

// Called about every 20 ms on another thread while the program runs, with the
// trace so far (complete lines only, read without error).
using Watcher = std::function<void(const Trace&)>;

// Runs `exe` with the argument text, the environment changes and the current
// directory, with WINEDEBUG set for it (its children inherit that too).
TracedRun runTraced(const std::wstring& exe, const std::wstring& args, const std::set<std::string>& followed,
                    wintest::EnvChanges env = {}, const std::wstring& cwd = L"", DWORD timeoutMs = 120000,
                    const Watcher& watch = nullptr);

// SizeOfImage from the PE header of the file: the range its code is loaded into.
uint64_t imageSize(const std::wstring& exe);

}  // namespace relaytrace
