#pragma once
// One text for a failed Dreamina run: a headline the user can act on, then
// the last lines of each stream so the cause stays visible.
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dreamina {

// The last four non-blank lines, trimmed, in order.
std::vector<std::string> last_nonempty_lines(std::string_view text);
std::string summarize_dreamina_command_failure(std::string_view label, std::string_view stdout_text,
                                               std::string_view stderr_text, std::string_view fallback);

}  // namespace quorvane::dreamina
