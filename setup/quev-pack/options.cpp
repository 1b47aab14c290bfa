/*
 * Walks the arguments once, in order, matching each one that starts with "--" to a slot by the
 * text before any '='. Without an '=', the next argument is the value, even when it starts with
 * "--". The first wrong argument stops the walk and leaves the slots filled before it.
 */
#include "options.h"

#include <algorithm>
#include <utility>

namespace quev::pack {

std::optional<std::string> readOptions(const std::vector<std::string>& args, const std::vector<OptionSlot>& slots,
                                       std::vector<std::string>* positional) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            if (!positional) return "unexpected argument " + a;
            positional->push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const auto slot =
            std::find_if(slots.begin(), slots.end(), [&](const OptionSlot& s) { return s.name == name; });
        if (slot == slots.end()) return "unknown option " + name;
        std::string value;
        if (eq != std::string::npos) value = a.substr(eq + 1);
        else if (i + 1 == args.size()) return name + " needs a value";
        else value = args[++i];
        // A filled optional counts as given, even when it holds an empty value.
        if (*slot->value) return name + " given twice";
        if (slot->refusal)
            if (std::optional<std::string> why = slot->refusal(value)) return why;
        *slot->value = std::move(value);
    }
    return std::nullopt;
}

}  // namespace quev::pack
