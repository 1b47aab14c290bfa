#pragma once
// The options of quev-pack's commands, read one way for all of them (check-client
// too): "--name value" or "--name=value", each name a command takes at most once,
// anywhere among its other arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quev::pack {

// One option a command takes, and where its value goes.
struct OptionSlot {
    std::string_view name;  // "--image"
    std::optional<std::string>* value;
    // What is wrong with a value, asked as the value is read (nothing: it is
    // right); without it, every value is.
    std::optional<std::string> (*refusal)(const std::string& value) = nullptr;
};

// Fills the slots from the arguments. An argument that does not start with "--"
// goes to `positional`, in order; where there is none, it is refused. Nothing
// when the command line is right; otherwise what is wrong with its first wrong
// argument: "unknown option --x", "--x needs a value", "--x given twice",
// "unexpected argument x", or the slot's own refusal of the value.
std::optional<std::string> readOptions(const std::vector<std::string>& args, const std::vector<OptionSlot>& slots,
                                       std::vector<std::string>* positional = nullptr);

}  // namespace quev::pack
