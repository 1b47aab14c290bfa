#pragma once
// quev-pack feed: the release feed's commands (keygen, add, rollout, pause,
// resume, pull, minimum, signers, refresh, list, verify), in both quev-pack
// builds. docs/feed.md says what a feed is; feedUsage() what the commands take.
#include <string>
#include <vector>

namespace quev::pack {

// The command line after "feed"; the exit status (0 done, 1 refused or failed,
// 2 a wrong command line).
int feedCommand(const std::vector<std::string>& args);
// The feed commands' part of quev-pack --help.
const char* feedUsage();

}  // namespace quev::pack
