// Placeholder until the shell layer lands.
#include "shell.h"
#include "process.h"
namespace quev {
void stop(const std::string&) {}
bool launchViaShell(const std::string&) { return false; }
void message(const std::string&, const std::string&) {}
bool runHidden(std::string_view, const std::vector<std::string>&, Wait) { return false; }
}
