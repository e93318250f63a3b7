/*
 * Sets up the main window and its tray icon and moves between the two states, window shown or tray
 * icon shown. Tray clicks, the menu, a page load, a second launch and the start-up timeout all end
 * in reveal_main_window, while hide_main_window_to_tray goes the other way. The handlers and
 * delayed tasks hold the shell by reference, so it has to outlive them. Apart from a missing
 * window entry or a failed window creation, set-up logs its failures and goes on.
 */
#include "app/window_tray.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "desktop/headless_shell.hpp"
#include "log/log.hpp"

namespace quorvane::app {
namespace {

// Both margins are in logical pixels: they are taken off after the work area has been divided by
// the monitor's scale.
constexpr double kHorizontalMargin = 48;
constexpr double kVerticalMargin = 72;
constexpr double kFallbackMinWidth = 720;
constexpr double kFallbackMinHeight = 520;
constexpr double kChangeThreshold = 1.0;

// max/min that ignore an operand that is not a number.
double larger(double a, double b) {
    // std::max(NaN, 720) would return NaN, since every comparison with NaN is false; here the
    // other operand wins, and the result is NaN only when both are.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
double smaller(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

std::optional<shell::Monitor> resolve_monitor(const shell::Shell& shell) {
    // The outer test covers a failed query and the inner one a query that found no monitor; either
    // way the primary monitor is tried next.
    if (auto current = shell.current_monitor(kMainWindow); current && *current) return **current;
    if (auto primary = shell.primary_monitor(); primary && *primary) return **primary;
    return std::nullopt;
}

void fit_main_window(shell::Shell& shell, const shell::WindowConfig& entry) {
    auto monitor = resolve_monitor(shell);
    if (!monitor) {
        log::warn(kLogTarget, "failed to resolve monitor for main window sizing");
        return;
    }
    const auto fitted = fitted_main_window_size(entry, *monitor);
    // The window already has the entry's size, so a change below one pixel in both directions is
    // not worth a resize. This return also skips the centring below.
    if (std::abs(fitted.width - entry.width) < kChangeThreshold &&
        std::abs(fitted.height - entry.height) < kChangeThreshold) {
        return;
    }
    if (auto resized = shell.set_window_size(kMainWindow, fitted); !resized) {
        log::warn(kLogTarget, "failed to clamp main window size to monitor work area: {}", resized.error());
        return;
    }
    // A window centred at its old size would sit off centre after the resize, so this runs only
    // once the new size is set.
    if (entry.center) {
        if (auto centred = shell.center_window(kMainWindow); !centred) {
            log::warn(kLogTarget, "failed to center main window after resizing: {}", centred.error());
        }
    }
    // nearbyint rounds a tie to the even number under the default rounding mode.
    log::info(kLogTarget, "adjusted main window startup size to {}x{} logical px for work area {}x{}",
              static_cast<long long>(std::nearbyint(fitted.width)),
              static_cast<long long>(std::nearbyint(fitted.height)), monitor->work_area_size.width,
              monitor->work_area_size.height);
}

base::Status build_tray(shell::Shell& shell) {
    if (!shell.has_default_window_icon()) return std::unexpected(std::string("missing default window icon for tray"));
    shell::TrayConfig tray;
    tray.id = std::string(kMainTray);
    tray.tooltip = "Quorvane";
    tray.menu = {{std::string(kShowMainWindowItem), "显示主窗口", true}, {std::string(kQuitAppItem), "退出应用", true}};
    // Leaves the left click to handle_tray_icon_event, which reveals the window instead of opening
    // the menu.
    tray.menu_on_left_click = false;
    tray.on_menu_event = [&shell](std::string_view item) { handle_tray_menu_event(shell, item); };
    tray.on_icon_event = [&shell](const shell::TrayIconEvent& event) { handle_tray_icon_event(shell, event); };
    RETURN_IF_ERROR_WITH(shell.create_tray(std::move(tray)), base::prefixed("failed to build main tray icon: "));
    // Set-up has just shown the window, so the icon starts hidden. It is created now all the same,
    // because set_main_tray_visible can only show an icon that exists.
    if (auto hidden = shell.set_tray_visible(kMainTray, false); !hidden) {
        log::warn(kLogTarget, "failed to hide tray icon on startup: {}", hidden.error());
    }
    return {};
}

}  // namespace

shell::LogicalSize fitted_main_window_size(const shell::WindowConfig& entry, const shell::Monitor& monitor) {
    // A scale that is NaN, zero or below one counts as 1, which also keeps the divisions below
    // from dividing by zero.
    const double scale = std::isnan(monitor.scale_factor) || monitor.scale_factor < 1.0 ? 1.0 : monitor.scale_factor;
    const double available_width = monitor.work_area_size.width / scale - kHorizontalMargin;
    const double available_height = monitor.work_area_size.height / scale - kVerticalMargin;
    const double lower_width = entry.min_width.value_or(kFallbackMinWidth);
    const double lower_height = entry.min_height.value_or(kFallbackMinHeight);
    // The minimum is applied first and the configured size last, so the configured size wins if
    // the two conflict. With a 1920x1080 work area at scale 1.5, 1232x648 is available, and an
    // entry of 1400x900 without minimums becomes 1232x648. If only 652 were available in width,
    // the fallback of 720 would be used, even though it is wider than that.
    return {smaller(larger(available_width, lower_width), entry.width),
            smaller(larger(available_height, lower_height), entry.height)};
}

base::Status set_main_tray_visible(shell::Shell& shell, bool visible) {
    if (!shell.has_tray(kMainTray)) {
        // Without an icon, hiding has nothing to do and succeeds, but showing must fail:
        // hide_main_window_to_tray relies on this error to stop before it hides the window.
        if (visible) return std::unexpected(std::string("main tray icon not found"));
        return {};
    }
    RETURN_IF_ERROR_WITH(shell.set_tray_visible(kMainTray, visible), base::prefixed("failed to set tray visibility: "));
    return {};
}

void reveal_main_window(shell::Shell& shell) {
    // A failure here is only logged, since showing the window matters more than a leftover icon.
    // Showing and focusing below are likewise tried independently of each other.
    if (auto hidden = set_main_tray_visible(shell, false); !hidden) log::warn(kLogTarget, "{}", hidden.error());
    if (!shell.has_window(kMainWindow)) {
        log::warn(kLogTarget, "main window not found while trying to reveal UI");
        return;
    }
    if (auto shown = shell.show_window(kMainWindow); !shown) {
        log::warn(kLogTarget, "failed to show main window: {}", shown.error());
    }
    if (auto focused = shell.focus_window(kMainWindow); !focused) {
        log::warn(kLogTarget, "failed to focus main window: {}", focused.error());
    }
}

base::Status hide_main_window_to_tray(shell::Shell& shell) {
    // The tray icon first, so the window never goes without a way back.
    RETURN_IF_ERROR(set_main_tray_visible(shell, true));
    if (!shell.has_window(kMainWindow)) {
        return std::unexpected(std::string("main window not found while minimizing to tray"));
    }
    RETURN_IF_ERROR_WITH(shell.hide_window(kMainWindow), base::prefixed("failed to hide main window to tray: "));
    return {};
}

void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
    if (item_id == kShowMainWindowItem) {
        reveal_main_window(shell);
        return;
    }
    if (item_id != kQuitAppItem) return;
    // Quitting from the menu does not end the application here: the window is brought up first,
    // then its page is sent the close request. Since reveal_main_window returns nothing, a missing
    // window has to be checked for again before the event goes out.
    reveal_main_window(shell);
    if (!shell.has_window(kMainWindow)) {
        log::warn(kLogTarget, "main window not found while emitting close request");
        return;
    }
    // The page decides: it answers with request_app_exit or by minimizing.
    if (auto emitted = shell.emit(kMainCloseEvent, nlohmann::json(nullptr)); !emitted) {
        log::warn(kLogTarget, "failed to emit main close request event: {}", emitted.error());
    }
}

void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event) {
    // Only the release of the left button counts, so the press and release of one click do not
    // reveal the window twice.
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::ButtonState::Up) {
        reveal_main_window(shell);
    }
}

void handle_main_page_load(shell::Shell& shell, std::string_view webview_label, shell::PageLoadEvent) {
    // Loads in other webviews are ignored. The event's value is not looked at, so any load event
    // for the main page reveals the window, even one that arrives while it is hidden in the tray.
    if (webview_label != kMainWindow) return;
    log::info(kLogTarget, "main page loaded, revealing main window");
    reveal_main_window(shell);
}

void handle_second_instance(shell::Shell& shell, const std::vector<std::string>&, std::string_view) {
    // The second launch's arguments go nowhere: it only brings this one forward.
    reveal_main_window(shell);
}

void install_window_handlers(desktop::HeadlessShell& shell) {
    shell.set_second_instance_handler(
        [&shell](std::vector<std::string> args, std::string cwd) { handle_second_instance(shell, args, cwd); });
    shell.set_page_load_handler(
        [&shell](std::string_view label, shell::PageLoadEvent event) { handle_main_page_load(shell, label, event); });
}

void reveal_main_window_after_timeout(shell::Shell& shell) {
    auto visible = shell.is_window_visible(kMainWindow);
    // A failed visibility query counts as hidden, so the window is revealed when in doubt.
    if (visible && *visible) return;
    log::warn(kLogTarget, "frontend_ready timeout after {}ms, forcing main window reveal",
              kFallbackRevealDelay.count());
    reveal_main_window(shell);
}

base::Status setup_app(shell::Shell& shell, const AppConfig& config) {
    auto entry = std::find_if(config.windows.begin(), config.windows.end(),
                              [](const shell::WindowConfig& w) { return w.label == kMainWindow; });
    if (entry == config.windows.end()) return std::unexpected(std::string("missing main window config"));
    RETURN_IF_ERROR(shell.create_window(*entry));
    // A maximized entry is not fitted, as resizing it to the clamped size would work against the
    // maximized state.
    if (!entry->maximized) fit_main_window(shell, *entry);
    if (auto shown = shell.show_window(kMainWindow); !shown) {
        log::warn(kLogTarget, "failed to show main window on startup: {}", shown.error());
    }
    if (auto focused = shell.focus_window(kMainWindow); !focused) {
        log::warn(kLogTarget, "failed to focus main window on startup: {}", focused.error());
    }
    if (auto tray = build_tray(shell); !tray) log::warn(kLogTarget, "{}", tray.error());
    // The wait is spent on the workers, and the check is then posted to the main thread, where the
    // window calls run.
    shell.workers().spawn_after(
        kFallbackRevealDelay, [&shell] { shell.post_to_main([&shell] { reveal_main_window_after_timeout(shell); }); });
    return {};
}

void request_app_exit(shell::Shell& shell) {
    if (auto hidden = set_main_tray_visible(shell, false); !hidden) log::warn(kLogTarget, "{}", hidden.error());
    // The exit is requested from a worker after the delay, so this function returns at once and
    // its caller can still send the answer. A tray icon that could not be hidden does not hold up
    // the exit.
    shell.workers().spawn_after(kExitDelay, [&shell] { shell.request_exit(0); });
}

}  // namespace quorvane::app
