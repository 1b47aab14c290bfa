#pragma once
// Child processes under the hidden-child settings: the tool is looked up by name,
// its command line quoted by one rule, started without a window, with the NUL
// device as its only inherited handles.
#include <string>
#include <string_view>
#include <vector>

namespace quev {

enum class Wait { no, untilExit };

// How long the shipped installer waits for a child at most. A PowerShell that
// hangs (a policy prompt, an antivirus scan, a broken profile) must not keep an
// invisible installer running for ever; a cold PowerShell start under a scan can
// take tens of seconds, so the bound is generous. A test passes a shorter one.
inline constexpr unsigned kChildExitBoundMs = 60000;

// Starts children under the hidden-child settings, with one bound on how long
// Wait::untilExit waits.
class ProcessRunner {
public:
    explicit ProcessRunner(unsigned exitBoundMs) : exitBoundMs_(exitBoundMs) {}

    // True when the child process was created (and, with Wait::untilExit, has
    // ended by itself). A child still running after the bound is ended and counts
    // as a failed run. The exit status is never looked at: every caller ignores it.
    bool run(std::string_view name, const std::vector<std::string>& args, Wait wait) const;

private:
    unsigned exitBoundMs_;
};

}  // namespace quev
