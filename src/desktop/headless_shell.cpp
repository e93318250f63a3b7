/*
 * Keeps a desktop in memory: window and tray states, a bounded log of operations, a main-thread
 * task loop and listeners that receive emitted events. A window or tray change looks up its
 * target, asks the platform whether it refuses, then alters the state and logs a line such as
 * "window main: show". Page loads, tray events and second instances travel through the main loop
 * to the worker pool's windows sequence, where the handler is copied under a lock and called after
 * its release. Windows, trays and the log share mutex_, while the loop, the handlers and the
 * listeners each have a mutex of their own.
 */
#include "desktop/headless_shell.hpp"

#include <algorithm>
#include <cctype>
#include <future>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "shell/sequences.hpp"

namespace quorvane::desktop {
namespace {

// The platform of the product: what the options say, refusing nothing.
class FixedPlatform final : public HeadlessPlatform {
public:
    FixedPlatform(std::optional<shell::Monitor> primary, bool default_window_icon)
        : primary_(primary), default_window_icon_(default_window_icon) {}
    // Never refusing means that every lookup that succeeds goes on to its change and its log
    // entry.
    std::optional<std::string> refusal(std::string_view) const override { return std::nullopt; }
    // Current and primary are the same monitor here, so monitors() lists at most one entry with
    // this platform.
    std::optional<shell::Monitor> current_monitor() const override { return primary_; }
    std::optional<shell::Monitor> primary_monitor() const override { return primary_; }
    bool has_default_window_icon() const override { return default_window_icon_; }

private:
    std::optional<shell::Monitor> primary_;
    bool default_window_icon_;
};

// The result is both the log line and the text the platform is asked about, so changing the format
// changes what a scripted refusal has to match.
std::string window_op(std::string_view label, std::string_view action) {
    return fmt::format("window {}: {}", label, action);
}

std::string tray_op(std::string_view id, std::string_view action) {
    return fmt::format("tray {}: {}", id, action);
}

// Labels as desktop shells accept them: they name windows in URLs and logs.
bool valid_label(std::string_view label) {
    // The lambda takes unsigned char because std::isalnum is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes. "main-2" passes; "my window" fails on the space,
    // and an empty label fails before the scan.
    return !label.empty() && std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}

// platform_ is built from options_, not from the parameter, which has already been moved from.
// Members are initialised in declaration order, so options_ has to stay declared before platform_.
HeadlessShell::HeadlessShell(Options options)
    : options_(std::move(options)),
      platform_(options_.platform
                    ? options_.platform
                    : std::make_shared<FixedPlatform>(options_.primary_monitor, options_.default_window_icon)) {}

HeadlessShell::~HeadlessShell() {
    // Tasks hold references to this shell: stop them before anything else
    // goes. Not reset(): that clears the pointer before the pool stops, and a
    // task still running asks this shell for its workers.
    delete workers_.get();
    (void)workers_.release();
}

// The caller must hold mutex_. At the limit the oldest entry goes for each new one, so a long log
// keeps its latest part.
void HeadlessShell::append_operation(std::string operation) {
    // Bounded: a long-running application emits events for hours.
    if (operations_.size() >= kMaxOperations) operations_.pop_front();
    operations_.push_back(std::move(operation));
}

// Asks the platform first, so a refused operation returns the platform's error and leaves no log
// entry.
base::Status HeadlessShell::record_operation(std::string operation) {
    std::lock_guard lock(mutex_);
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    append_operation(std::move(operation));
    return {};
}

// Shared path of the window changes. Lookup, refusal, change and log entry happen under one hold
// of mutex_, so no other thread sees a changed window without its log line. An unknown label is
// reported before the platform is asked. The change runs with mutex_ held and must not call a
// method that locks it again.
template <class F>
base::Status HeadlessShell::with_window(std::string_view label, std::string_view action, F&& change) {
    std::string operation = window_op(label, action);
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    change(found->second);
    append_operation(std::move(operation));
    return {};
}

base::Status HeadlessShell::create_window(const shell::WindowConfig& config) {
    if (!valid_label(config.label)) {
        return std::unexpected(fmt::format(
            "window label `{}` must be non-empty and made of letters, digits, '-', '/', ':' and '_'", config.label));
    }
    // Held from the duplicate check to the insertion, so two threads creating the same label
    // cannot both succeed.
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label)) {
        return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
    }
    // The message spells out the limit as text, so it has to change together with kMaxWindows.
    if (windows_.size() >= kMaxWindows) return std::unexpected(std::string("too many windows (at most 64)"));
    std::string operation = window_op(config.label, "create");
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    append_operation(std::move(operation));
    shell::WindowState window;
    window.config = config;
    // A label can be used again after its window is closed; the new number tells the new window
    // from the old one in live_windows().
    window.instance = next_window_instance_++;
    // A config without a position gets a default-constructed one; nothing is centred here.
    window.position = config.position.value_or(shell::LogicalPosition{});
    window.size = {config.width, config.height};
    window.title = config.title;
    window.theme = config.theme;
    window.visible = config.visible;
    window.maximized = config.maximized;
    window.fullscreen = config.fullscreen;
    window.always_on_top = config.always_on_top;
    window.decorations = config.decorations;
    window.resizable = config.resizable;
    window.closable = config.closable;
    window.minimizable = config.minimizable;
    window.maximizable = config.maximizable;
    window.skip_taskbar = config.skip_taskbar;
    // A window created hidden does not take focus even if its config asks for it. Otherwise the
    // other windows lose focus first, so that the new one alone holds it.
    if (config.visible && config.focus) {
        for (auto& [other_label, other] : windows_) other.focused = false;
        window.focused = true;
    }
    windows_.emplace(config.label, std::move(window));
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

// Pairs each label with its instance number, so a caller can later tell whether the label still
// means the same window.
std::vector<shell::WindowRef> HeadlessShell::live_windows() const {
    std::lock_guard lock(mutex_);
    std::vector<shell::WindowRef> live;
    for (const auto& [label, window] : windows_) live.push_back({label, window.instance});
    return live;
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
}

// Showing also restores a minimized window, but it does not give it focus; that takes a separate
// focus_window call.
base::Status HeadlessShell::show_window(std::string_view label) {
    return with_window(label, "show", [](shell::WindowState& w) {
        w.visible = true;
        w.minimized = false;
    });
}

// A hidden window gives up focus and no other window receives it, so afterwards there may be no
// focused window at all.
base::Status HeadlessShell::hide_window(std::string_view label) {
    return with_window(label, "hide", [](shell::WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}

base::Status HeadlessShell::focus_window(std::string_view label) {
    return with_window(label, "focus", [this](shell::WindowState& w) {
        // Walks windows_ directly because with_window already holds mutex_. The loop clears the
        // target too, so its flag has to be set after the loop.
        for (auto& [other_label, other] : windows_) other.focused = false;
        w.focused = true;
    });
}

base::Status HeadlessShell::center_window(std::string_view label) {
    // Fetched before with_window, since monitor_of locks mutex_ itself and could not do so from
    // inside the change.
    const auto monitor = monitor_of(label);
    return with_window(label, "center", [&monitor](shell::WindowState& w) {
        // Without a monitor the position stays as it is, yet the call still succeeds and is
        // logged.
        if (!monitor) return;
        // A scale of zero or below would break the divisions that follow, so it counts as 1.
        const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
        // The work area is in physical pixels and the window in logical ones: the width is scaled
        // up, centred, and the result scaled back. With a work area 2880 wide at x 0, scale 2 and
        // a window 800 wide, (0 + (2880 - 1600) / 2) / 2 gives x = 320.
        w.position.x =
            (monitor->work_area_position.x + (monitor->work_area_size.width - w.size.width * scale) / 2) / scale;
        // Same steps for the height: a work area 1800 high at y 0, scale 2 and a window 600 high
        // give (0 + (1800 - 1200) / 2) / 2 = 150.
        w.position.y =
            (monitor->work_area_position.y + (monitor->work_area_size.height - w.size.height * scale) / 2) / scale;
    });
}

base::Status HeadlessShell::close_window(std::string_view label) {
    return remove_window(label, "close");
}

base::Status HeadlessShell::destroy_window(std::string_view label) {
    return remove_window(label, "destroy");
}

// Close and destroy differ only in the action that is logged and offered for refusal. With windows
// "main" and "settings", closing "settings" leaves the loop running; closing "main" after it
// requests exit with code 0.
base::Status HeadlessShell::remove_window(std::string_view label, std::string_view action) {
    bool last = false;
    // The empty change uses with_window just for its lookup, refusal and log entry; a refused
    // close returns here with the window still in place.
    auto closed = with_window(label, action, [](shell::WindowState&) {});
    if (!closed) return closed;
    {
        std::lock_guard lock(mutex_);
        // with_window has released mutex_ by now, so the window is looked up afresh instead of
        // relying on an earlier iterator.
        if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
        last = windows_.empty();
    }
    // As with a desktop application: closing the last window ends the loop.
    if (last) request_exit(0);
    return {};
}

// The callback runs while mutex_ is held: it may edit the state it is given but must not call back
// into methods that lock mutex_.
base::Status HeadlessShell::update_window(std::string_view label, std::string_view action,
                                          const std::function<void(shell::WindowState&)>& change) {
    return with_window(label, action, change);
}

// Returns a copy, so the caller can read it without the lock and later changes do not show in it.
base::Result<shell::WindowState> HeadlessShell::window_state(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    return found->second;
}

std::vector<shell::Monitor> HeadlessShell::monitors() const {
    std::lock_guard lock(mutex_);
    std::vector<shell::Monitor> known;
    const std::optional<shell::Monitor> primary = platform_->primary_monitor();
    const std::optional<shell::Monitor> current = platform_->current_monitor();
    if (primary) known.push_back(*primary);
    // Two monitors count as the same when their work areas start at the same point. A primary at
    // (0, 0) and a current one at (1920, 0) give two entries, primary first; if both start at (0,
    // 0) only the primary is listed. Without a primary the current one stands alone.
    if (current && (known.empty() || current->work_area_position.x != known[0].work_area_position.x ||
                    current->work_area_position.y != known[0].work_area_position.y)) {
        known.push_back(*current);
    }
    return known;
}

// The label is ignored: all windows are taken to be on the platform's current monitor, with the
// primary one as fallback.
std::optional<shell::Monitor> HeadlessShell::monitor_of(std::string_view) const {
    std::lock_guard lock(mutex_);
    if (std::optional<shell::Monitor> current = platform_->current_monitor()) return current;
    return platform_->primary_monitor();
}

base::Status HeadlessShell::set_window_maximized(std::string_view label, bool maximized) {
    return with_window(label, maximized ? "maximize" : "unmaximize",
                       [maximized](shell::WindowState& w) { w.maximized = maximized; });
}

base::Status HeadlessShell::minimize_window(std::string_view label) {
    return with_window(label, "minimize", [](shell::WindowState& w) { w.minimized = true; });
}

base::Status HeadlessShell::set_window_size(std::string_view label, shell::LogicalSize size) {
    // The size is part of the action text, so the log and the refusal check both see it. The
    // formatted temporary lives until with_window returns, which keeps its string_view valid.
    return with_window(label, fmt::format("set_size {}x{}", size.width, size.height),
                       [size](shell::WindowState& w) { w.size = size; });
}

base::Result<shell::LogicalSize> HeadlessShell::window_size(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    return found->second.size;
}

base::Result<bool> HeadlessShell::is_window_visible(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    // This query can be refused like a change, but it is not written to the log.
    if (auto refused = platform_->refusal(window_op(label, "is_visible"))) return std::unexpected(std::move(*refused));
    return found->second.visible;
}

base::Result<bool> HeadlessShell::is_window_maximized(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    return found->second.maximized;
}

base::Result<bool> HeadlessShell::is_window_focused(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
    return found->second.focused;
}

// An error means an unknown window or a refusal; success with an empty optional means the platform
// has no current monitor. Unlike monitor_of, this does not fall back to the primary one.
base::Result<std::optional<shell::Monitor>> HeadlessShell::current_monitor(std::string_view label) const {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected(fmt::format("window {} not found", label));
    if (auto refused = platform_->refusal(window_op(label, "current_monitor")))
        return std::unexpected(std::move(*refused));
    return platform_->current_monitor();
}

base::Result<std::optional<shell::Monitor>> HeadlessShell::primary_monitor() const {
    std::lock_guard lock(mutex_);
    if (auto refused = platform_->refusal("primary_monitor")) return std::unexpected(std::move(*refused));
    return platform_->primary_monitor();
}

bool HeadlessShell::has_default_window_icon() const {
    std::lock_guard lock(mutex_);
    return platform_->has_default_window_icon();
}

base::Status HeadlessShell::create_tray(shell::TrayConfig config) {
    {
        std::lock_guard lock(mutex_);
        // Duplicates are turned away before the operation is recorded, so they add no "create"
        // line to the log.
        if (trays_.contains(config.id)) return std::unexpected(fmt::format("tray icon {} already exists", config.id));
    }
    RETURN_IF_ERROR(record(tray_op(config.id, "create")));
    std::lock_guard lock(mutex_);
    // The key is copied out first because config is moved into the state within the same call.
    std::string id = config.id;
    trays_.emplace(std::move(id), shell::TrayState{.config = std::move(config),
                                                   .visible = true,
                                                   .title = {},
                                                   .icon = {},
                                                   .temp_dir_path = {},
                                                   .icon_as_template = false});
    return {};
}

bool HeadlessShell::has_tray(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return trays_.contains(id);
}

base::Status HeadlessShell::set_tray_visible(std::string_view id, bool visible) {
    std::string operation = tray_op(id, visible ? "show" : "hide");
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(fmt::format("tray icon {} not found", id));
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    found->second.visible = visible;
    append_operation(std::move(operation));
    return {};
}

// Follows the order of with_window for trays: lookup, refusal, change, log, all under mutex_. The
// callback must therefore not call methods that lock mutex_.
base::Status HeadlessShell::update_tray(std::string_view id, std::string_view action,
                                        const std::function<void(shell::TrayState&)>& change) {
    std::string operation = tray_op(id, action);
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(fmt::format("tray icon {} not found", id));
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    change(found->second);
    append_operation(std::move(operation));
    return {};
}

base::Status HeadlessShell::remove_tray(std::string_view id) {
    std::string operation = tray_op(id, "remove");
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(fmt::format("tray icon {} not found", id));
    // Asked before the erase, so a refused removal keeps the tray and its handlers.
    if (auto refused = platform_->refusal(operation)) return std::unexpected(std::move(*refused));
    trays_.erase(found);
    append_operation(std::move(operation));
    return {};
}

std::optional<shell::TrayState> HeadlessShell::tray_state(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::nullopt;
    return found->second;
}

// A refused emit reaches no listener. The empty window label passed on marks an event that is not
// aimed at one window.
base::Status HeadlessShell::emit(std::string_view event, const shell::Payload& payload) {
    if (auto recorded = record(fmt::format("emit {}", event)); !recorded) return recorded;
    notify_event("", event, payload);
    return {};
}

base::Status HeadlessShell::emit_to(std::string_view window_label, std::string_view event,
                                    const shell::Payload& payload) {
    if (auto recorded = record(fmt::format("emit_to {} {}", window_label, event)); !recorded) return recorded;
    notify_event(window_label, event, payload);
    return {};
}

// Gives true if some listener took the event or none lacked room. One Taken and one NoRoom give
// true, a lone NoRoom gives false, and having no listeners at all gives true. An error is returned
// only when recording fails.
base::Result<bool> HeadlessShell::emit_when_room(std::string_view event, const shell::Payload& payload,
                                                 std::chrono::milliseconds patience, std::stop_token stop) {
    if (auto recorded = record(fmt::format("emit {}", event)); !recorded) return std::unexpected(recorded.error());
    // One start for every reader: stalled readers give up together, not one
    // after the other.
    const auto since = std::chrono::steady_clock::now();
    bool taken = false;
    bool refused = false;
    // Held in shared mode through the waits for room as well, so add_listener and remove_listener
    // wait until this delivery is over. A listener must not call either of them from its callback.
    std::shared_lock lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
        if (listener.on_event_when_room) {
            const Delivery delivery =
                listener.on_event_when_room("", event, payload.text(), payload.share(), since, patience, stop);
            taken = taken || delivery == Delivery::Taken;
            refused = refused || delivery == Delivery::NoRoom;
        } else if (listener.on_event) {
            // A listener without the waiting callback gets the plain one and counts as having
            // taken the event, since that call reports no result.
            listener.on_event("", event, payload.text());
            taken = true;
        }
    }
    return taken || !refused;
}

void HeadlessShell::notify_event(std::string_view window, std::string_view event, const shell::Payload& payload) {
    std::shared_lock lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
        if (listener.on_event) listener.on_event(window, event, payload.text());
    }
}

// Channel messages bypass the operation log and the refusal check, and the call succeeds even when
// nobody listens.
base::Status HeadlessShell::send_channel_message(std::string_view window_label, std::uint32_t channel_id,
                                                 const shell::Payload& message) {
    std::shared_lock lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
        if (listener.on_channel) listener.on_channel(window_label, channel_id, message.text());
    }
    return {};
}

// An opener that was set wins; until then the recording one answers.
shell::Opener& HeadlessShell::opener() {
    std::lock_guard lock(mutex_);
    if (opener_) return *opener_;
    return recording_opener_;
}

void HeadlessShell::set_opener(std::unique_ptr<shell::Opener> opener) {
    std::lock_guard lock(mutex_);
    // Replacing an opener destroys the previous one, so references that opener() gave out to it
    // end with this call.
    opener_ = std::move(opener);
}

// The pool is created on first use, and call_once makes threads that arrive together share a
// single pool.
base::WorkerPool& HeadlessShell::workers() {
    std::call_once(workers_once_,
                   [this] { workers_ = std::make_unique<base::WorkerPool>(base::WorkerPool::default_threads()); });
    return *workers_;
}

bool HeadlessShell::on_main_thread() const {
    std::lock_guard lock(loop_mutex_);
    // Without a running loop the caller stands in for the main thread, so
    // tests and one-shot calls need no loop of their own.
    return !loop_running_ || std::this_thread::get_id() == main_thread_;
}

// The running check and the push share one lock, so a task cannot slip into the queue after run()
// has emptied it for the last time. Without a running loop the task runs at once on the caller's
// thread, after the lock is released so that it may post further work.
void HeadlessShell::post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_running_) {
            queue_.push_back(std::move(task));
            loop_cv_.notify_all();
            return;
        }
    }
    task();
}

void HeadlessShell::run_on_main(std::function<void()> task) {
    // Queuing from the main thread and then waiting would deadlock, as the waiting thread is the
    // one that has to run the task.
    if (on_main_thread()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because this call does not return before the promise is
    // fulfilled. An exception is carried through the promise and thrown again from get() in the
    // calling thread.
    post_to_main([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    const base::ScopedBlockingCall blocking("a task on the main thread");
    finished.get();
}

void HeadlessShell::run_pending_main_work() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard lock(loop_mutex_);
        // Does nothing outside a running loop or on another thread, so queued tasks are not run
        // off the main thread.
        if (!loop_running_ || std::this_thread::get_id() != main_thread_) return;
        // Takes just what is queued now. Tasks posted while these run wait for the next round,
        // which keeps one call from going on without end.
        pending.swap(queue_);
    }
    // The loop that pumps may block; the work it runs for the loop may not.
    const base::BlockingMarks outer =
        base::exchange_blocking_marks({.disallowed = 1, .allowed = 0, .deadlines_required = 0});
    for (auto& task : pending) task();
    (void)base::exchange_blocking_marks(outer);
}

// Going through the main queue first fixes the order: with the loop running, tasks reach the pool
// in the order they were posted, whichever threads posted them.
void HeadlessShell::post_in_order(std::function<void()> task) {
    post_to_main([this, task = std::move(task)]() mutable { workers().spawn_in_order(std::move(task)); });
}

void HeadlessShell::post_to_windows(std::function<void()> task) {
    post_to_main([this, task = std::move(task)]() mutable {
        workers().spawn_in_sequence({shell::sequences::kWindows}, std::move(task));
    });
}

void HeadlessShell::request_exit(int code) {
    {
        std::lock_guard lock(loop_mutex_);
        if (exit_code_) return;  // the first request decides the code
        exit_code_ = code;
    }
    (void)record(fmt::format("exit {}", code));
    std::lock_guard lock(loop_mutex_);
    // Set apart from exit_code_ and after it, so the loop and wait_for_exit react only once the
    // attempt to log the exit is done.
    exit_recorded_ = true;
    loop_cv_.notify_all();
}

int HeadlessShell::run() {
    {
        std::lock_guard lock(loop_mutex_);
        loop_running_ = true;
        loop_finished_ = false;
        // Whichever thread calls run() becomes the main thread.
        main_thread_ = std::this_thread::get_id();
        loop_cv_.notify_all();
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(loop_mutex_);
            loop_cv_.wait(lock, [this] { return !queue_.empty() || exit_recorded_; });
            // Exit takes effect only on an empty queue, so tasks queued before the request still
            // run.
            if (queue_.empty()) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Covers the task alone; the loop's own wait for work lies outside this scope.
        const base::ScopedDisallowBlocking delivering;
        task();
    }
    std::function<void()> hook;
    {
        std::lock_guard lock(handlers_mutex_);
        // Copied so that the hook runs without handlers_mutex_. The loop still counts as running
        // then, so work the hook posts is queued and picked up below.
        hook = exit_handler_;
    }
    if (hook) hook();
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(loop_mutex_);
        // Clearing the flag and taking the queue under one lock leaves no gap: a task is either in
        // this last batch or run directly by the thread that posts it.
        loop_running_ = false;
        left.swap(queue_);
    }
    // Work queued while the loop wound down still runs, so no caller of
    // run_on_main waits forever.
    for (auto& task : left) {
        const base::ScopedDisallowBlocking delivering;
        task();
    }
    std::lock_guard lock(loop_mutex_);
    loop_finished_ = true;
    loop_cv_.notify_all();
    // The loop ends only after exit_recorded_ is set, and request_exit sets the code before that,
    // so the optional holds a value here.
    return *exit_code_;
}

void HeadlessShell::wait_until_running() {
    std::unique_lock lock(loop_mutex_);
    // loop_finished_ also ends the wait, so a caller that arrives after a short run does not hang.
    loop_cv_.wait(lock, [this] { return loop_running_ || loop_finished_; });
}

// Can hold a value slightly before the exit is logged; wait_for_exit is the call that waits for
// that.
std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(loop_mutex_);
    return exit_code_;
}

int HeadlessShell::wait_for_exit() {
    std::unique_lock lock(loop_mutex_);
    // Where no loop was ever started, the recorded exit alone is enough to end the wait.
    loop_cv_.wait(lock, [this] { return exit_recorded_ && (!loop_running_ || loop_finished_); });
    return *exit_code_;
}

void HeadlessShell::set_invoke_handler(shell::InvokeHandler handler) {
    std::lock_guard lock(handlers_mutex_);
    invoke_handler_ = std::move(handler);
}

void HeadlessShell::set_page_load_handler(std::function<void(std::string_view, shell::PageLoadEvent)> handler) {
    std::lock_guard lock(handlers_mutex_);
    page_load_handler_ = std::move(handler);
}

void HeadlessShell::set_second_instance_handler(std::function<void(std::vector<std::string>, std::string)> handler) {
    std::lock_guard lock(handlers_mutex_);
    second_instance_handler_ = std::move(handler);
}

void HeadlessShell::set_exit_handler(std::function<void()> hook) {
    std::lock_guard lock(handlers_mutex_);
    exit_handler_ = std::move(hook);
}

int HeadlessShell::add_listener(Listener listener) {
    std::unique_lock lock(listeners_mutex_);
    // Ids count up and are not handed out again, so an old id cannot remove a newer listener.
    int id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

// The exclusive lock waits for event and channel deliveries under way, so once this returns none
// of them is still inside the removed listener. An unknown id is ignored.
void HeadlessShell::remove_listener(int id) {
    std::unique_lock lock(listeners_mutex_);
    listeners_.erase(id);
}

void HeadlessShell::deliver(shell::Invocation invocation) {
    // std::function needs a copyable callable; holding the invocation through a shared pointer
    // meets that without copying the invocation itself.
    auto shared = std::make_shared<shell::Invocation>(std::move(invocation));
    post_to_main([this, shared] { deliver_on_main(std::move(*shared)); });
}

// Both events come from one task, so Started is reported before Finished for the same label.
void HeadlessShell::page_load(std::string label) {
    post_to_windows([this, label = std::move(label)] {
        std::function<void(std::string_view, shell::PageLoadEvent)> handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = page_load_handler_;
        }
        if (!handler) return;
        handler(label, shell::PageLoadEvent::Started);
        handler(label, shell::PageLoadEvent::Finished);
    });
}

void HeadlessShell::tray_icon_event(std::string tray_id, shell::TrayIconEvent event) {
    post_to_windows([this, tray_id = std::move(tray_id), event] {
        std::function<void(const shell::TrayIconEvent&)> handler;
        bool opens_menu = false;
        {
            std::lock_guard lock(mutex_);
            auto found = trays_.find(tray_id);
            // Checked when the task runs, not when it was posted: an event for a tray removed in
            // the meantime is dropped.
            if (found == trays_.end()) return;
            handler = found->second.config.on_icon_event;
            const bool press =
                event.kind == shell::TrayIconEvent::Kind::Click && event.state == shell::ButtonState::Down;
            // Only a press opens the menu. Right button down always does, left button down only
            // with menu_on_left_click; a release or another button goes to the handler alone.
            opens_menu =
                press && (event.button == shell::MouseButton::Right ||
                          (event.button == shell::MouseButton::Left && found->second.config.menu_on_left_click));
        }
        // Logged outside the lock and before the handler runs, so "menu opened" precedes whatever
        // the handler logs.
        if (opens_menu) (void)record(tray_op(tray_id, "menu opened"));
        if (handler) handler(event);
    });
}

void HeadlessShell::tray_menu_event(std::string tray_id, std::string item_id) {
    post_to_windows([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
        std::function<void(std::string_view)> handler;
        {
            std::lock_guard lock(mutex_);
            auto found = trays_.find(tray_id);
            if (found == trays_.end()) return;
            handler = found->second.config.on_menu_event;
        }
        // Called after mutex_ is released, so the handler can use the shell's own methods, such as
        // hiding this tray.
        if (handler) handler(item_id);
    });
}

void HeadlessShell::second_instance(std::vector<std::string> args, std::string cwd) {
    // The lambda is mutable so that the arguments can be moved into the handler instead of copied.
    post_to_windows([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
        std::function<void(std::vector<std::string>, std::string)> handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = second_instance_handler_;
        }
        if (handler) handler(std::move(args), std::move(cwd));
    });
}

std::vector<std::string> HeadlessShell::operations() const {
    std::lock_guard lock(mutex_);
    return {operations_.begin(), operations_.end()};
}

void HeadlessShell::clear_operations() {
    std::lock_guard lock(mutex_);
    operations_.clear();
}

std::optional<bool> HeadlessShell::tray_visible(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::nullopt;
    return found->second.visible;
}

std::optional<std::string> HeadlessShell::tray_tooltip(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return std::nullopt;
    return found->second.config.tooltip;
}

// An unknown tray and a tray with an empty menu both give an empty list; has_tray tells them
// apart.
std::vector<shell::MenuItem> HeadlessShell::tray_menu(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    if (found == trays_.end()) return {};
    return found->second.config.menu;
}

// This is the config given at creation. set_window_size and similar calls change the window's
// state beside it, so a resized window still reports its first size here.
std::optional<shell::WindowConfig> HeadlessShell::window_config(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return found->second.config;
}

void HeadlessShell::push_dialog_answer(codec::Json answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(answer));
}

// Answers come back in the order they were pushed, each one once; with none left the caller gets
// nullopt rather than waiting.
std::optional<codec::Json> HeadlessShell::take_dialog_answer() {
    std::lock_guard lock(mutex_);
    if (dialog_answers_.empty()) return std::nullopt;
    auto answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
}

}  // namespace quorvane::desktop
