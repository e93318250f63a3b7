#pragma once
// What the application asks of the desktop shell: the main window and other
// windows, the monitor, the tray icon, events and channels to the page, the
// path resolver, the asset scope, the opener, the main thread and the exit.
// Window and tray operations are safe from any thread; the shell carries
// them out on its main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/asset_scope.hpp"
#include "shell/drag_driver.hpp"
#include "shell/invocation.hpp"
#include "shell/opener.hpp"
#include "shell/paths.hpp"
#include "shell/payload.hpp"
#include "shell/types.hpp"

namespace quorvane::base {
class WorkerPool;
}

namespace quorvane::shell {

class Shell {
public:
    virtual ~Shell() = default;

    // Windows, by label.
    [[nodiscard]] virtual base::Status create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // The open windows with their identity, so a window closed and opened
    // again under the same label is seen as a new one.
    virtual std::vector<WindowRef> live_windows() const = 0;
    [[nodiscard]] virtual base::Status show_window(std::string_view label) = 0;
    [[nodiscard]] virtual base::Status hide_window(std::string_view label) = 0;
    [[nodiscard]] virtual base::Status focus_window(std::string_view label) = 0;
    [[nodiscard]] virtual base::Status center_window(std::string_view label) = 0;
    // Closing the last window ends the event loop.
    [[nodiscard]] virtual base::Status close_window(std::string_view label) = 0;
    [[nodiscard]] virtual base::Status set_window_maximized(std::string_view label, bool maximized) = 0;
    [[nodiscard]] virtual base::Status minimize_window(std::string_view label) = 0;
    [[nodiscard]] virtual base::Status set_window_size(std::string_view label, LogicalSize size) = 0;
    [[nodiscard]] virtual base::Result<LogicalSize> window_size(std::string_view label) const = 0;
    [[nodiscard]] virtual base::Result<bool> is_window_visible(std::string_view label) const = 0;
    [[nodiscard]] virtual base::Result<bool> is_window_maximized(std::string_view label) const = 0;
    [[nodiscard]] virtual base::Result<bool> is_window_focused(std::string_view label) const = 0;
    // Absent when the shell knows no monitor for the window.
    [[nodiscard]] virtual base::Result<std::optional<Monitor>> current_monitor(std::string_view label) const = 0;
    [[nodiscard]] virtual base::Result<std::optional<Monitor>> primary_monitor() const = 0;
    virtual bool has_default_window_icon() const = 0;

    // The tray icon, by id. Building it puts it in the notification area.
    [[nodiscard]] virtual base::Status create_tray(TrayConfig config) = 0;
    virtual bool has_tray(std::string_view id) const = 0;
    [[nodiscard]] virtual base::Status set_tray_visible(std::string_view id, bool visible) = 0;

    // An event to every page that listens, or to the pages of one window.
    [[nodiscard]] virtual base::Status emit(std::string_view event, const Payload& payload) = 0;
    [[nodiscard]] virtual base::Status emit_to(std::string_view window_label, std::string_view event,
                                               const Payload& payload) = 0;
    // An event to every page whose size outside input decides (an image
    // another program posted): each reader of the page's lines queues it
    // only within its bound, waiting while it is past it, and gives up once
    // that reader has taken nothing for `patience`, or at once on `stop`.
    // A reader that gave up never sees the event, as one not connected
    // never does: true when some reader took it (or none is there), false
    // only when readers were there and none took it, so that a sender that
    // tries again gives no reader the event twice. It may wait, so only a
    // fiber or a thread that may block calls it. A shell whose readers hold
    // no queue sends it at once.
    [[nodiscard]] virtual base::Result<bool> emit_when_room(std::string_view event, const Payload& payload,
                                                            std::chrono::milliseconds patience, std::stop_token stop) {
        (void)patience;
        (void)stop;
        if (auto emitted = emit(event, payload); !emitted) return std::unexpected(emitted.error());
        return true;
    }
    // A message on a page's channel (the `onEvent` argument of a call).
    [[nodiscard]] virtual base::Status send_channel_message(std::string_view window_label, std::uint32_t channel_id,
                                                            const Payload& message) = 0;

    virtual Paths paths() const = 0;
    virtual Opener& opener() = 0;
    virtual AssetScope& asset_scope() = 0;
    // The pointer and the drag loop of file drags; a shell without a pointer
    // never starts one.
    virtual DragDriver& drag_driver() {
        static NoPointerDragDriver none;
        return none;
    }

    // The shell's asynchronous runtime, created on first use.
    virtual base::WorkerPool& workers() = 0;
    // Runs `task` on the main thread and waits for it; inline when the caller
    // is the main thread (synchronous commands call in here).
    virtual void run_on_main(std::function<void()> task) = 0;
    // Queues `task` for the main thread without waiting.
    virtual void post_to_main(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Asks the event loop to end; the process exits with `code` once the exit
    // hook has run.
    virtual void request_exit(int code) = 0;

    // The application's command handler: every call that is not one of the
    // shell's own commands goes here.
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
};

// The application handle a command receives: the shell and the window whose
// page made the call. Cheap to copy.
class AppHandle {
public:
    AppHandle(Shell& shell, std::string window_label = "main")
        : shell_(&shell), window_label_(std::move(window_label)) {}

    Shell& shell() const { return *shell_; }
    const std::string& window_label() const { return window_label_; }
    Paths paths() const { return shell_->paths(); }

private:
    Shell* shell_;
    std::string window_label_;
};

}  // namespace quorvane::shell
