#pragma once
// The application configuration fixed when the program is built.
#include <span>
#include <string_view>

#include "log/targets.hpp"
#include "shell/types.hpp"

namespace quorvane::app {

inline constexpr std::string_view kProductName = "澜镜";
inline constexpr std::string_view kDescription = "澜镜 Quorvane - AI 驱动的短剧分镜生产工具";
inline constexpr std::string_view kLogTarget = log::targets::kRoot;

struct AppConfig {
    std::string_view identifier;
    std::string_view version;
    std::vector<shell::WindowConfig> windows;
    // Folder patterns the asset protocol starts with ("$APPDATA/**", ...).
    std::vector<std::string_view> asset_scope;
};

// The shipped configuration: one window entry `main` (built by the set-up
// hook, opened maximized), the scope of the application and temporary folders.
const AppConfig& app_config();
AppConfig build_app_config();

}  // namespace quorvane::app
