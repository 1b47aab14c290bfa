// Placeholder until the shortcut writer lands.
#include "shell.h"
namespace quev {
void createShortcut(const std::string&, const std::string&, const std::string&) {}
}
