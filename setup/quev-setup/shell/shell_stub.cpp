// Placeholder until the shell layer lands.
#include "shell.h"
#include "process.h"
namespace quev {
void stop(const std::string&) {}
bool launchViaShell(const std::string&) { return false; }
void message(const std::string&, const std::string&) {}
void createShortcut(const std::string&, const std::string&, const std::string&) {}
}
