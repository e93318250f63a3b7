#pragma once
// Opening the folder that holds a history item's file in the file manager.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::history {

// The path without its last component, by POSIX rules: none for an empty
// path or one of slashes only; the empty text for a bare name.
std::optional<std::string> parent_folder_of(std::string_view path);

[[nodiscard]] base::Status open_history_item_folder(const shell::AppHandle& app, std::string_view item_id);

}  // namespace quorvane::history
