// The window, monitor and webview commands of the shell. Window state lives in
// the headless shell; every change goes through its operation log.
#include <cmath>

#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "desktop/plugin_call.hpp"

namespace quorvane::desktop {
namespace {

using Json = codec::Json;

// What a page may ask of a window's geometry, in logical pixels.
constexpr double kMaxCoordinate = 100'000;

// A page may open only windows that may call the shell's commands.
bool page_window_label(std::string_view label) {
    // The match is exact and case-sensitive: `workspace-7` passes, while `Workspace-7` and plain
    // `workspace` do not. The prefix alone, `workspace-`, also passes.
    return label == "main" || label.starts_with("workspace-");
}

// Commands act on the window named in `label`. When that argument can't be read, the error is
// dropped and the calling window becomes the target, so a page can leave the label out to mean
// itself.
std::string target_window(const PluginCall& c) {
    auto label = text_arg(c.args, "label");
    return label ? *label : c.window_label;
}

// The result is above zero in every case: a window with no known monitor, or a monitor with a
// factor of zero or less, counts as 1.0. logical_pair divides by this value, so keep that
// guarantee.
double scale_of(const PluginCall& c, std::string_view label) {
    const auto monitor = c.shell.monitor_of(label);
    return monitor && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
}

// Position and size both come from the monitor's work area, so the top-level values and those
// under `workArea` are identical. The name is null for every monitor.
Json monitor_json(const shell::Monitor& m) {
    const Json position = {{"x", m.work_area_position.x}, {"y", m.work_area_position.y}};
    const Json size = {{"width", m.work_area_size.width}, {"height", m.work_area_size.height}};
    return {{"name", nullptr},
            {"position", position},
            {"size", size},
            {"workArea", {{"position", position}, {"size", size}}},
            {"scaleFactor", m.scale_factor}};
}

// Reads one number and holds it to the page limits. With `size` set, zero and negatives are
// refused too: 0 is a valid `x` but not a valid `width`, and -100000 is the lowest position
// accepted. A failure in number_arg is passed on unchanged.
base::Result<double> coordinate(const Json& object, std::string_view key, bool size) {
    auto value = number_arg(object, key);
    if (!value) return value;
    // The finite test is needed for NaN, which compares false with everything and would slip past
    // both range checks.
    if (!std::isfinite(*value) || std::abs(*value) > kMaxCoordinate || (size && *value <= 0)) {
        return std::unexpected(
            fmt::format("{} must be {}", key, size ? "above 0 and at most 100000" : "between -100000 and 100000"));
    }
    return value;
}

// {"Logical":{a,b}}, {"Physical":{a,b}} or {a,b}, as logical pixels.
base::Result<std::pair<double, double>> logical_pair(const PluginCall& c, std::string_view label, std::string_view a,
                                                     std::string_view b, bool size) {
    const Json* value = arg(c.args, "value");
    if (!value || !value->is_object()) return std::unexpected(missing_key("value"));
    double divisor = 1.0;
    const Json* inner = value;
    // `Logical` and `Physical` are optional wrappers; without either, the pair is read straight
    // from `value`. If both are present, `Physical` wins because it is looked up second.
    if (const Json* logical = arg(*value, "Logical")) inner = logical;
    if (const Json* physical = arg(*value, "Physical")) {
        inner = physical;
        // Only physical input needs the monitor's scale. At a scale of 2, a physical 1600 by 1200
        // becomes a logical 800 by 600.
        divisor = scale_of(c, label);
    }
    auto first = number_arg(*inner, a);
    auto second = number_arg(*inner, b);
    RETURN_IF_ERROR(first);
    RETURN_IF_ERROR(second);
    // The divided numbers go into a fresh object so that coordinate() checks the limits in logical
    // pixels and names the right key in its message. A physical width of 150000 at a scale of 2
    // passes, since it is 75000 logical.
    const Json logical = {{a, *first / divisor}, {b, *second / divisor}};
    auto x = coordinate(logical, a, size);
    auto y = coordinate(logical, b, size);
    RETURN_IF_ERROR(x);
    RETURN_IF_ERROR(y);
    return std::pair{*x, *y};
}

// Shared body of the simple getters: looks up the target window's state, lets `field` pick a value
// from it and wraps that as JSON. A failed lookup becomes the reply's error and `field` is not
// called.
template <class F>
Reply read_state(const PluginCall& c, F&& field) {
    auto state = c.shell.window_state(target_window(c));
    RETURN_IF_ERROR(state);
    return Json(field(*state));
}

// Shared body of the boolean setters. The member pointer selects which field of the state changes,
// and the operation text is the action plus the value, for example `set_resizable true`. A bad
// `value` returns before the shell is asked for anything.
Reply set_flag(const PluginCall& c, std::string_view action, bool shell::WindowState::*flag) {
    auto value = bool_arg(c.args, "value");
    RETURN_IF_ERROR(value);
    return from_status(c.shell.update_window(target_window(c), fmt::format("{} {}", action, *value),
                                             [&](shell::WindowState& w) { w.*flag = *value; }));
}

base::Result<shell::WindowConfig> read_window_options(const Json& args) {
    const Json* options = arg(args, "options");
    // Options may sit under `options` or directly in the arguments. An `options` that is not an
    // object is ignored and the arguments themselves are read instead.
    const Json& o = options && options->is_object() ? *options : args;
    shell::WindowConfig config;
    auto label = text_arg(o, "label");
    RETURN_IF_ERROR(label);
    // page_window_label would refuse an empty label as well; testing it first gives the page a
    // clearer message.
    if (label->empty()) return std::unexpected(std::string("window label is required"));
    if (!page_window_label(*label)) {
        return std::unexpected(fmt::format(
            "window label `{}` is not allowed: a page may open only `main` and `workspace-*` windows", *label));
    }
    config.label = *label;
    // Unlike the numbers and flags below, a url or title that can't be read is no error: value_or
    // drops the failure and uses the default.
    config.url = text_arg(o, "url").value_or("index.html");
    config.title = text_arg(o, "title").value_or("");
    config.create = true;
    // Three outcomes: an absent or null key gives an empty optional, a usable number gives its
    // value, and anything else gives an error that ends the whole request.
    auto number = [&](std::string_view key, bool size) -> base::Result<std::optional<double>> {
        if (!arg(o, key) || arg(o, key)->is_null()) return std::nullopt;
        auto value = coordinate(o, key, size);
        RETURN_IF_ERROR(value);
        return *value;
    };
    struct SizeKey {
        std::string_view key;
        bool size;
    };
    std::optional<double> values[6];
    // The order matters: values[i] holds the result for kKeys[i], and the code after the loop
    // picks them out by index. Adding or moving a key means changing those indexes and the array's
    // length too.
    constexpr SizeKey kKeys[] = {{"width", true},     {"height", true}, {"minWidth", true},
                                 {"minHeight", true}, {"x", false},     {"y", false}};
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        auto value = number(kKeys[i].key, kKeys[i].size);
        RETURN_IF_ERROR(value);
        values[i] = *value;
    }
    // Width and height fall back to 800 by 600, while the minimum sizes stay unset when the page
    // gives none.
    config.width = values[0].value_or(800);
    config.height = values[1].value_or(600);
    config.min_width = values[2];
    config.min_height = values[3];
    // One coordinate is enough to set a position, and the other then becomes 0: `x` of 50 alone
    // gives (50, 0). With neither, the config keeps its own default position.
    if (values[4] || values[5]) config.position = shell::LogicalPosition{values[4].value_or(0), values[5].value_or(0)};
    struct FlagKey {
        std::string_view key;
        bool shell::WindowConfig::*flag;
    };
    constexpr FlagKey kFlags[] = {
        {"visible", &shell::WindowConfig::visible},
        {"center", &shell::WindowConfig::center},
        {"maximized", &shell::WindowConfig::maximized},
        {"decorations", &shell::WindowConfig::decorations},
        {"resizable", &shell::WindowConfig::resizable},
        {"closable", &shell::WindowConfig::closable},
        {"minimizable", &shell::WindowConfig::minimizable},
        {"maximizable", &shell::WindowConfig::maximizable},
        {"fullscreen", &shell::WindowConfig::fullscreen},
        {"alwaysOnTop", &shell::WindowConfig::always_on_top},
        {"skipTaskbar", &shell::WindowConfig::skip_taskbar},
        {"focus", &shell::WindowConfig::focus},
        {"dragDropEnabled", &shell::WindowConfig::drag_drop_enabled},
    };
    // A flag that is absent or null keeps the default from WindowConfig. One that is present but
    // not readable as a boolean fails the whole request.
    for (const auto& [key, flag] : kFlags) {
        if (!arg(o, key) || arg(o, key)->is_null()) continue;
        auto value = bool_arg(o, key);
        RETURN_IF_ERROR(value);
        config.*flag = *value;
    }
    // A theme that can't be read as text is skipped, but a readable one must be exactly `light` or
    // `dark`.
    if (auto theme = text_arg(o, "theme"); theme) {
        if (*theme != "light" && *theme != "dark") return std::unexpected(fmt::format("unknown theme {}", *theme));
        config.theme = *theme;
    }
    return config;
}

// All options are checked before the shell is touched, so a bad one creates no window. Centering
// comes after creation because it finds the window by label. Its result is discarded: the window
// exists by then, and the page is told that creation succeeded.
Reply window_create(const PluginCall& c) {
    auto config = read_window_options(c.args);
    RETURN_IF_ERROR(config);
    RETURN_IF_ERROR(c.shell.create_window(*config));
    if (config->center) (void)c.shell.center_window(config->label);
    return Json(nullptr);
}

Reply window_get_all(const PluginCall& c) {
    return Json(c.shell.window_labels());
}

// Each window is reported as having one webview that shares its label, so both fields carry the
// same text.
Reply webview_get_all(const PluginCall& c) {
    Json all = Json::array();
    for (const auto& label : c.shell.window_labels()) all.push_back({{"label", label}, {"windowLabel", label}});
    return all;
}

Reply window_show(const PluginCall& c) {
    return from_status(c.shell.show_window(target_window(c)));
}
Reply window_hide(const PluginCall& c) {
    return from_status(c.shell.hide_window(target_window(c)));
}
Reply window_set_focus(const PluginCall& c) {
    return from_status(c.shell.focus_window(target_window(c)));
}
Reply window_close(const PluginCall& c) {
    return from_status(c.shell.close_window(target_window(c)));
}
Reply window_destroy(const PluginCall& c) {
    return from_status(c.shell.destroy_window(target_window(c)));
}
Reply window_minimize(const PluginCall& c) {
    return from_status(c.shell.minimize_window(target_window(c)));
}
Reply window_maximize(const PluginCall& c) {
    return from_status(c.shell.set_window_maximized(target_window(c), true));
}
Reply window_unmaximize(const PluginCall& c) {
    return from_status(c.shell.set_window_maximized(target_window(c), false));
}
// The flag flips only while the window is both resizable and maximizable. Otherwise the state
// stays as it is, in both directions: a maximized window that has stopped being resizable is not
// restored either. The request still goes to the shell as an operation.
Reply window_toggle_maximize(const PluginCall& c) {
    return from_status(c.shell.update_window(target_window(c), "toggle_maximize", [](shell::WindowState& w) {
        if (w.resizable && w.maximizable) w.maximized = !w.maximized;
    }));
}
// Nothing to drag without a pointer; the request is still logged.
Reply window_start_dragging(const PluginCall& c) {
    return from_status(c.shell.update_window(target_window(c), "start_dragging", [](shell::WindowState&) {}));
}

// The label is resolved once, so the scale used to convert a physical size belongs to the same
// window that is resized.
Reply window_set_size(const PluginCall& c) {
    const std::string label = target_window(c);
    auto size = logical_pair(c, label, "width", "height", true);
    RETURN_IF_ERROR(size);
    return from_status(c.shell.set_window_size(label, {size->first, size->second}));
}

// The operation text carries the converted logical position, not the page's input: a physical 25
// by 41 at a scale of 2 is passed on as `set_position 12.5x20.5`.
Reply window_set_position(const PluginCall& c) {
    const std::string label = target_window(c);
    auto position = logical_pair(c, label, "x", "y", false);
    RETURN_IF_ERROR(position);
    return from_status(c.shell.update_window(
        label, fmt::format("set_position {}x{}", position->first, position->second), [&](shell::WindowState& w) {
            w.position = {position->first, position->second};
        }));
}

Reply window_set_always_on_top(const PluginCall& c) {
    return set_flag(c, "set_always_on_top", &shell::WindowState::always_on_top);
}
Reply window_set_decorations(const PluginCall& c) {
    return set_flag(c, "set_decorations", &shell::WindowState::decorations);
}
Reply window_set_resizable(const PluginCall& c) {
    return set_flag(c, "set_resizable", &shell::WindowState::resizable);
}
Reply window_set_skip_taskbar(const PluginCall& c) {
    return set_flag(c, "set_skip_taskbar", &shell::WindowState::skip_taskbar);
}

// The reverse of logical_pair: the stored logical position times the scale, rounded to whole
// pixels with halves going away from zero. At a scale of 1.5, 100.5 becomes 150.75 and is reported
// as 151. Inner and outer position both use this, so no window frame is accounted for.
Reply physical_position(const PluginCall& c) {
    const std::string label = target_window(c);
    const double scale = scale_of(c, label);
    auto state = c.shell.window_state(label);
    RETURN_IF_ERROR(state);
    return Json{{"x", std::lround(state->position.x * scale)}, {"y", std::lround(state->position.y * scale)}};
}

// Answers for the inner size, the outer size and the webview's size alike. A logical width of 801
// at a scale of 1.25 is 1001.25 and is reported as 1001.
Reply physical_size(const PluginCall& c) {
    const std::string label = target_window(c);
    const double scale = scale_of(c, label);
    auto state = c.shell.window_state(label);
    RETURN_IF_ERROR(state);
    return Json{{"width", std::lround(state->size.width * scale)}, {"height", std::lround(state->size.height * scale)}};
}

// The state is fetched only so that a failed window lookup is reported as an error instead of a
// position.
Reply webview_position(const PluginCall& c) {
    // A webview fills its window, so it sits at the window's origin.
    RETURN_IF_ERROR(c.shell.window_state(target_window(c)));
    return Json{{"x", 0}, {"y", 0}};
}

// The lookup has to come first: scale_of answers 1.0 when it finds no monitor, which would pass
// for a real scale if the window itself could not be found.
Reply window_scale_factor(const PluginCall& c) {
    const std::string label = target_window(c);
    RETURN_IF_ERROR(c.shell.window_state(label));
    return Json(scale_of(c, label));
}

// Null means the window was found but has no monitor; a failed window lookup is an error instead.
Reply window_current_monitor(const PluginCall& c) {
    const std::string label = target_window(c);
    RETURN_IF_ERROR(c.shell.window_state(label));
    auto monitor = c.shell.monitor_of(label);
    return monitor ? monitor_json(*monitor) : Json(nullptr);
}

// Two layers are unwrapped here: the outer result may hold an error, and the value inside it may
// be empty, which is reported as null.
Reply window_primary_monitor(const PluginCall& c) {
    auto primary = c.shell.primary_monitor();
    RETURN_IF_ERROR(primary);
    return *primary ? monitor_json(**primary) : Json(nullptr);
}

// Starting from an explicit array makes the reply an empty list, not null, when there are no
// monitors.
Reply window_available_monitors(const PluginCall& c) {
    Json all = Json::array();
    for (const auto& monitor : c.shell.monitors()) all.push_back(monitor_json(monitor));
    return all;
}

// Finds the first monitor whose work area contains the point, or null if none does. The numbers
// are compared as given, with no scaling and without the limits of coordinate().
Reply window_monitor_from_point(const PluginCall& c) {
    auto x = number_arg(c.args, "x");
    auto y = number_arg(c.args, "y");
    RETURN_IF_ERROR(x);
    RETURN_IF_ERROR(y);
    for (const auto& m : c.shell.monitors()) {
        const double left = m.work_area_position.x;
        const double top = m.work_area_position.y;
        // Left and top edges are inside, right and bottom edges are not, so adjoining areas don't
        // both claim a shared edge. With an area 1920 wide starting at 0, x of 1919 is inside and
        // 1920 belongs to the area on its right.
        if (*x >= left && *x < left + m.work_area_size.width && *y >= top && *y < top + m.work_area_size.height) {
            return monitor_json(m);
        }
    }
    return Json(nullptr);
}

// There is no pointer: it rests at the origin.
Reply window_cursor_position(const PluginCall&) {
    return Json{{"x", 0.0}, {"y", 0.0}};
}
// There are no developer tools to open.
Reply webview_toggle_devtools(const PluginCall&) {
    return Json(nullptr);
}

// A window with no theme set reports `light`.
Reply window_theme(const PluginCall& c) {
    return read_state(c, [](const shell::WindowState& w) { return w.theme.value_or("light"); });
}

// Maps each command name to its handler. Some handlers serve several names, so a change to
// physical_size, for example, affects three commands. The plain state queries at the end are small
// lambdas that hand read_state the one field to return.
constexpr PluginCommand kCommands[] = {
    {"window|create", window_create},
    {"webview|create_webview_window", window_create},
    {"window|get_all_windows", window_get_all},
    {"webview|get_all_webviews", webview_get_all},
    {"webview|internal_toggle_devtools", webview_toggle_devtools},
    {"webview|webview_position", webview_position},
    {"webview|webview_size", physical_size},
    {"window|show", window_show},
    {"window|hide", window_hide},
    {"window|set_focus", window_set_focus},
    {"window|close", window_close},
    {"window|destroy", window_destroy},
    {"window|minimize", window_minimize},
    {"window|maximize", window_maximize},
    {"window|unmaximize", window_unmaximize},
    {"window|internal_toggle_maximize", window_toggle_maximize},
    {"window|start_dragging", window_start_dragging},
    {"window|set_size", window_set_size},
    {"window|set_position", window_set_position},
    {"window|set_always_on_top", window_set_always_on_top},
    {"window|set_decorations", window_set_decorations},
    {"window|set_resizable", window_set_resizable},
    {"window|set_skip_taskbar", window_set_skip_taskbar},
    {"window|inner_position", physical_position},
    {"window|outer_position", physical_position},
    {"window|inner_size", physical_size},
    {"window|outer_size", physical_size},
    {"window|scale_factor", window_scale_factor},
    {"window|current_monitor", window_current_monitor},
    {"window|primary_monitor", window_primary_monitor},
    {"window|available_monitors", window_available_monitors},
    {"window|monitor_from_point", window_monitor_from_point},
    {"window|cursor_position", window_cursor_position},
    {"window|theme", window_theme},
    {"window|title",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.title; }); }},
    {"window|is_visible",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.visible; }); }},
    {"window|is_focused",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.focused; }); }},
    {"window|is_maximized",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.maximized; }); }},
    {"window|is_minimized",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.minimized; }); }},
    {"window|is_fullscreen",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.fullscreen; }); }},
    {"window|is_always_on_top",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.always_on_top; }); }},
    {"window|is_decorated",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.decorations; }); }},
    {"window|is_resizable",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.resizable; }); }},
    {"window|is_closable",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.closable; }); }},
    {"window|is_minimizable",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.minimizable; }); }},
    {"window|is_maximizable",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.maximizable; }); }},
    {"window|is_enabled",
     [](const PluginCall& c) { return read_state(c, [](const shell::WindowState& w) { return w.enabled; }); }},
};

}  // namespace

// The span refers to the table itself, which has static storage, so it stays valid for the whole
// run and callers need not copy it.
std::span<const PluginCommand> window_plugin_commands() {
    return kCommands;
}

}  // namespace quorvane::desktop
