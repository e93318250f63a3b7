#pragma once
// Plain data the shell hands around: window and tray descriptions, monitors,
// tray and page-load events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A monitor as the shell reports it: the work area (without task bars) in
// physical pixels and the scale factor (DPI / 96).
struct Monitor {
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
};

// One window entry of the application configuration.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool maximized = false;
    bool center = false;
    bool visible = true;
    bool create = true;  // false: the set-up hook builds it, not the shell
    bool decorations = true;
    bool drag_drop_enabled = true;
    // Where the window opens; absent: the shell's choice (the origin).
    std::optional<LogicalPosition> position;
    bool resizable = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;                 // takes the focus when it opens visible
    std::optional<std::string> theme;  // "light" or "dark"; absent: the system's
};

// What the shell knows of one open window.
struct WindowState {
    WindowConfig config;
    // A label used again by a later window names another window.
    std::uint64_t instance = 0;
    LogicalPosition position;
    LogicalSize size;
    std::string title;
    std::optional<std::string> theme;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool decorations = true;
    bool resizable = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool skip_taskbar = false;
    bool enabled = true;
};

struct WindowRef {
    std::string label;
    std::uint64_t instance = 0;
};

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::function<void(std::string_view item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// A tray icon as the shell keeps it, with what the page set on it.
struct TrayState {
    TrayConfig config;
    bool visible = true;
    std::string title;
    std::optional<std::uint32_t> icon;  // an image resource
    std::string temp_dir_path;
    bool icon_as_template = false;
};

// A view reports loading started and loading finished for every page.
enum class PageLoadEvent { Started, Finished };

}  // namespace quorvane::shell
