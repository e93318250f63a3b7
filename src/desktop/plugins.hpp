#pragma once
// The shell's own commands ("plugin:<plugin>|<command>"), answered by the
// shell layer itself rather than the application's command table.
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.hpp"
#include "shell/version.hpp"

namespace quorvane::desktop {

class HeadlessShell;

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Whether the page in `window_label` may call the shell's own commands: the
// main window and the workspace windows.
bool plugin_commands_allowed(std::string_view window_label);

// Routes `invocation` (a name with kPluginPrefix) from the main thread: an
// unknown or refused one is answered at once, the others on the windows'
// sequence (a files command on the lane of work that waits, a decode that
// waits for memory on the shared pool, a dialog on the dialogs' sequence).
void handle_plugin_command(HeadlessShell& shell, shell::Invocation& invocation);

// Each of the shell's own commands (its full name) and whether it runs off
// the thread that delivers calls because it looks at a path the page named.
struct PluginCommandLane {
    std::string name;
    bool files;
};
std::vector<PluginCommandLane> plugin_command_lanes();

// The error answer (JSON text) for a name nobody handles.
std::string not_found_answer(std::string_view command);

// The version of this shell layer itself.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace quorvane::desktop
