#pragma once
// The main window `main` and the tray icon `main-tray` work as a pair: either
// the window is shown and the tray icon hidden, or the other way round. Every
// reveal hides the tray icon before it shows the window; minimizing shows the
// tray icon before it hides the window.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::desktop {
class HeadlessShell;
}

namespace quorvane::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainTray = "main-tray";
inline constexpr std::string_view kShowMainWindowItem = "show-main-window";
inline constexpr std::string_view kQuitAppItem = "quit-app";
inline constexpr std::string_view kMainCloseEvent = "app:request-main-close";
inline constexpr std::chrono::milliseconds kFallbackRevealDelay{3500};
inline constexpr std::chrono::milliseconds kExitDelay{40};

// Hides the tray icon, shows and focuses the main window; logs its failures.
void reveal_main_window(shell::Shell& shell);
[[nodiscard]] base::Status set_main_tray_visible(shell::Shell& shell, bool visible);
[[nodiscard]] base::Status hide_main_window_to_tray(shell::Shell& shell);

void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id);
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);
void handle_main_page_load(shell::Shell& shell, std::string_view webview_label, shell::PageLoadEvent event);
void handle_second_instance(shell::Shell& shell, const std::vector<std::string>& args, std::string_view cwd);

// Installs handle_second_instance and handle_main_page_load on the shell.
void install_window_handlers(desktop::HeadlessShell& shell);

// The set-up hook: builds the main window from its entry, fits it to the
// monitor unless the entry opens maximized, shows and focuses it, builds the
// hidden tray icon and starts the fallback reveal. An error ends start-up.
[[nodiscard]] base::Status setup_app(shell::Shell& shell, const AppConfig& config);

// The size the main window gets on a monitor (the fitting step of set-up):
// the work area less the margins, kept between the entry's minimum (or a
// fallback) and its configured size.
shell::LogicalSize fitted_main_window_size(const shell::WindowConfig& entry, const shell::Monitor& monitor);

// After the delay, reveals the main window if it is (still or again) hidden.
void reveal_main_window_after_timeout(shell::Shell& shell);

// Hides the tray icon and asks the shell to exit with code 0 after kExitDelay,
// so the answer to the page is sent first.
void request_app_exit(shell::Shell& shell);

}  // namespace quorvane::app
