#pragma once
// quev-pack check-client: runs a client as the installer would and says whether
// its start would be confirmed. Windows only (the build machine's tool says so).
#include <string>
#include <vector>

namespace quev::pack {

// The arguments after "check-client"; the exit status (0 confirmed, 1 not, 2 a
// wrong command line).
int checkClient(const std::vector<std::string>& args);

}  // namespace quev::pack
