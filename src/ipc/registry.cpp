/*
 * Answers the dispatcher's name lookups and reports a registration problem by throwing an
 * exception that names the command.
 */
#include "ipc/registry.hpp"

namespace quorvane::ipc {

namespace detail {

void registration_error(std::string_view command, std::string_view problem) {
    throw std::logic_error(fmt::format("cannot register command `{}`: {}", command, problem));
}

}  // namespace detail

const RegisteredCommand* CommandRegistry::find(std::string_view name) const {
    auto found = commands_.find(name);
    // Null makes the dispatcher return false, leaving the call to the shell; otherwise the pointer
    // refers to the stored entry, not a copy.
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandRegistry::registered_names() const {
    std::vector<std::string> names;
    for (const auto& [name, command] : commands_) names.push_back(name);
    return names;
}

}  // namespace quorvane::ipc
