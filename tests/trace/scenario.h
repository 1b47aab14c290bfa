#pragma once
// What the traced runs of the installer share: the installer's folder layout in
// a sandbox, the installers under test, an earlier install to update, the
// reporter fixture's records, and the calls of the trace picked out by name.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tracer.h"
#include "wintest.h"

namespace boundary {

using wintest::envValue;
using wintest::freshDir;
using wintest::isNulDevice;
using wintest::readRecords;
using wintest::Record;
using wintest::testDir;
using wintest::waitForRecords;

// The installer with the sample client (confirms its start, 0.8.156), and the
// installers with the test clients of this folder: "previous" (confirms, 0.8.155)
// and "silent" (never confirms, 0.8.156). None of these clients records its starts,
// so the only file a client writes is the handshake file.
inline std::wstring installer(const std::wstring& which) {
    if (which == L"sample") return wintest::installerPath();
    return wintest::buildFile(L"trace\\trace-setup-" + which + L".exe");
}

// An earlier install of the previous client, not started, with no trace; what
// its children recorded is dropped.
inline void installPrevious(const wintest::EnvChanges& env, const std::wstring& childLog) {
    wintest::installPrevious(installer(L"previous"), env, childLog);
}

// The calls of the given functions, in order.
inline std::vector<relaytrace::Call> only(const std::vector<relaytrace::Call>& calls,
                                          std::initializer_list<const char*> functions) {
    std::vector<relaytrace::Call> out;
    for (const auto& c : calls)
        for (const char* f : functions)
            if (c.function == f) out.push_back(c);
    return out;
}

// The text of a string argument; a failure names the call when it is missing or cut.
inline std::string textOf(const relaytrace::Call& c, size_t i) {
    if (i >= c.args.size() || !c.args[i].text) {
        ADD_FAILURE() << c.function << " (trace line " << c.line << "): argument " << i + 1 << " is no string";
        return "";
    }
    if (c.args[i].truncated)
        ADD_FAILURE() << c.function << " (trace line " << c.line << "): argument " << i + 1 << " was cut short";
    return *c.args[i].text;
}

inline uint32_t dwordOf(const relaytrace::Call& c, size_t i) {
    if (i >= c.args.size()) {
        ADD_FAILURE() << c.function << " (trace line " << c.line << "): no argument " << i + 1;
        return 0;
    }
    return c.args[i].dword();
}

}  // namespace boundary
