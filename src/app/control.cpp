/*
 * Turns one JSON control object into calls on the headless shell. `apply_control` picks the branch
 * by the text of `control` and leaves the longer ones to the helpers above it. Optional texts fall
 * back to defaults, while an incomplete pointer, an unknown outcome or an unknown control returns
 * an error text before the shell is touched.
 */
#include "app/control.hpp"

#include <climits>
#include <cstdint>
#include <optional>

#include "app/window_tray.hpp"
#include "base/result.hpp"
#include "codec/codec.hpp"

namespace quorvane::app {
namespace {

using codec::Json;

// A member of another type counts as absent: {"id":5} reads as the fallback, without an error.
std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::string(fallback);
    return found->get<std::string>();
}

// Unknown texts are not refused. A kind or button that matches no line keeps the event's initial
// value, which is also how "click" and "left" are handled, and a state other than "down" means up.
shell::TrayIconEvent parse_tray_icon_event(const Json& request) {
    shell::TrayIconEvent event;
    const std::string kind = text_member(request, "kind", "click");
    const std::string button = text_member(request, "button", "left");
    if (kind == "double-click") event.kind = shell::TrayIconEvent::Kind::DoubleClick;
    if (kind == "enter") event.kind = shell::TrayIconEvent::Kind::Enter;
    if (kind == "move") event.kind = shell::TrayIconEvent::Kind::Move;
    if (kind == "leave") event.kind = shell::TrayIconEvent::Kind::Leave;
    if (button == "right") event.button = shell::MouseButton::Right;
    if (button == "middle") event.button = shell::MouseButton::Middle;
    event.state = text_member(request, "state", "up") == "down" ? shell::ButtonState::Down : shell::ButtonState::Up;
    return event;
}

// A coordinate of the simulated pointer: a JSON integer within 32 bits.
std::optional<std::int32_t> coordinate_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // Read into 64 bits first, so that 3000000000 reaches the range check whole and is refused
    // instead of being narrowed to a negative coordinate.
    const auto value = found->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Applied at once rather than queued: a drag waiting to begin holds the main
// thread and watches the pointer from there.
base::Status apply_pointer(desktop::HeadlessShell& shell, const Json& request) {
    const auto x = coordinate_member(request, "x");
    const auto y = coordinate_member(request, "y");
    auto button = request.find("leftButton");
    // The optionals are tested for presence, not value, so a coordinate of 0 is accepted. All
    // three members are checked before the driver is called: a faulty control leaves the pointer
    // where it was.
    if (!x || !y || button == request.end() || !button->is_boolean()) {
        return std::unexpected(
            std::string("a pointer control needs the integers `x`, `y` and the boolean `leftButton`"));
    }
    shell.headless_drag_driver().set_pointer({*x, *y}, button->get<bool>());
    return {};
}

// Has no default outcome: a missing one reads as empty and ends in the error, whereas "none" is a
// choice that is set like the others.
base::Status apply_drag_outcome(desktop::HeadlessShell& shell, const Json& request) {
    using Outcome = desktop::HeadlessDragDriver::Outcome;
    const std::string outcome = text_member(request, "outcome", "");
    if (outcome == "drop") {
        shell.headless_drag_driver().set_outcome(Outcome::Drop);
    } else if (outcome == "cancel") {
        shell.headless_drag_driver().set_outcome(Outcome::Cancel);
    } else if (outcome == "none") {
        shell.headless_drag_driver().set_outcome(Outcome::None);
    } else {
        return std::unexpected(std::string("a drag-outcome control needs `outcome`: drop, cancel or none"));
    }
    return {};
}

}  // namespace

base::Status apply_control(desktop::HeadlessShell& shell, const Json& request, std::function<void(std::string)> reply) {
    const std::string control = text_member(request, "control", "");
    const std::string tray = text_member(request, "tray", kMainTray);
    if (control == "page-load") {
        shell.page_load(text_member(request, "window", kMainWindow));
    } else if (control == "tray-click") {
        using shell::TrayIconEvent;
        // Sends both halves of a click, press before release, so a handler sees the pair whichever
        // of the two it acts on.
        shell.tray_icon_event(tray, {TrayIconEvent::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Down});
        shell.tray_icon_event(tray, {TrayIconEvent::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Up});
    } else if (control == "tray-icon") {
        shell.tray_icon_event(tray, parse_tray_icon_event(request));
    } else if (control == "tray-menu") {
        shell.tray_menu_event(tray, text_member(request, "id", ""));
    } else if (control == "second-launch") {
        shell.second_instance({}, "/");
    } else if (control == "pointer") {
        return apply_pointer(shell, request);
    } else if (control == "drag-outcome") {
        return apply_drag_outcome(shell, request);
    } else if (control == "operations") {
        // After the window work of the calls sent before it.
        shell.post_to_windows([&shell, reply = std::move(reply)] {
            // `reply` was moved into the closure because the work may run after this function has
            // returned; `shell` is held by reference and must still exist then. Calling an empty
            // std::function would throw, hence the test.
            if (reply) reply("{\"operations\":" + codec::to_text(shell.operations()) + "}");
        });
    } else if (control.empty()) {
        // A `control` that is not a text, such as 5, also arrives here as empty.
        return std::unexpected(std::string("a control needs the field `control` (a text)"));
    } else {
        return std::unexpected("unknown control " + control);
    }
    return {};
}

}  // namespace quorvane::app
