#pragma once
// The shell of this platform: there is no native window, so window and tray
// state live in memory, every operation is written to an operation log
// ("tray main-tray: hide", "window main: show") and pages are reached through
// listeners (the stdio and HTTP transports, the in-process test client).
// What the platform itself answers (monitors, refusals) comes from a
// HeadlessPlatform, which tests implement to script faults.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "base/result.hpp"
#include "desktop/headless_drag_driver.hpp"
#include "desktop/headless_platform.hpp"
#include "desktop/resources.hpp"
#include "shell/invocation.hpp"
#include "shell/shell.hpp"

namespace quorvane::desktop {

class HeadlessShell : public shell::Shell {
public:
    struct Options {
        std::optional<shell::Monitor> primary_monitor = shell::Monitor{{0, 0}, {1920, 1040}, 1.0};
        bool default_window_icon = true;
        // The platform's answers; none answers from the two fields above,
        // with the windows on the primary monitor and nothing refused.
        std::shared_ptr<HeadlessPlatform> platform = nullptr;
    };

    HeadlessShell();
    explicit HeadlessShell(Options options);
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // Shell.
    [[nodiscard]] base::Status create_window(const shell::WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::vector<shell::WindowRef> live_windows() const override;
    [[nodiscard]] base::Status show_window(std::string_view label) override;
    [[nodiscard]] base::Status hide_window(std::string_view label) override;
    [[nodiscard]] base::Status focus_window(std::string_view label) override;
    [[nodiscard]] base::Status center_window(std::string_view label) override;
    [[nodiscard]] base::Status close_window(std::string_view label) override;
    [[nodiscard]] base::Status set_window_maximized(std::string_view label, bool maximized) override;
    [[nodiscard]] base::Status minimize_window(std::string_view label) override;
    [[nodiscard]] base::Status set_window_size(std::string_view label, shell::LogicalSize size) override;
    [[nodiscard]] base::Result<shell::LogicalSize> window_size(std::string_view label) const override;
    [[nodiscard]] base::Result<bool> is_window_visible(std::string_view label) const override;
    [[nodiscard]] base::Result<bool> is_window_maximized(std::string_view label) const override;
    [[nodiscard]] base::Result<bool> is_window_focused(std::string_view label) const override;
    [[nodiscard]] base::Result<std::optional<shell::Monitor>> current_monitor(std::string_view label) const override;
    [[nodiscard]] base::Result<std::optional<shell::Monitor>> primary_monitor() const override;
    bool has_default_window_icon() const override;
    [[nodiscard]] base::Status create_tray(shell::TrayConfig config) override;
    bool has_tray(std::string_view id) const override;
    [[nodiscard]] base::Status set_tray_visible(std::string_view id, bool visible) override;
    [[nodiscard]] base::Status emit(std::string_view event, const shell::Payload& payload) override;
    [[nodiscard]] base::Status emit_to(std::string_view window_label, std::string_view event,
                                       const shell::Payload& payload) override;
    [[nodiscard]] base::Result<bool> emit_when_room(std::string_view event, const shell::Payload& payload,
                                                    std::chrono::milliseconds patience, std::stop_token stop) override;
    [[nodiscard]] base::Status send_channel_message(std::string_view window_label, std::uint32_t channel_id,
                                                    const shell::Payload& message) override;
    shell::Paths paths() const override { return {}; }
    shell::Opener& opener() override;
    shell::AssetScope& asset_scope() override { return asset_scope_; }
    shell::DragDriver& drag_driver() override { return drag_driver_; }
    // The same driver, with its pointer and outcome controls.
    HeadlessDragDriver& headless_drag_driver() { return drag_driver_; }
    base::WorkerPool& workers() override;
    void run_on_main(std::function<void()> task) override;
    void post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;
    void request_exit(int code) override;
    // Runs the work queued for the main thread so far, from the main thread
    // while it waits in a loop of its own (a file drag waiting to begin).
    void run_pending_main_work();
    // Runs `task` on the windows' sequence once the main thread has passed
    // what was queued before it: after every call on the windows delivered
    // earlier and before every one delivered later. The shell's window work
    // and the synchronous commands on the windows run there, in the order
    // they came.
    void post_to_windows(std::function<void()> task);
    // As post_to_windows, but after every call delivered earlier on any
    // sequence.
    void post_in_order(std::function<void()> task);

    // At most this many windows are open at once.
    static constexpr std::size_t kMaxWindows = 64;
    // Closes the window without asking its page (a close may be vetoed by a
    // page on the desktop; here both end the window).
    [[nodiscard]] base::Status destroy_window(std::string_view label);
    [[nodiscard]] base::Result<shell::WindowState> window_state(std::string_view label) const;
    // Changes a window's state and writes "window LABEL: ACTION" to the
    // operation log, unless that operation was made to fail.
    [[nodiscard]] base::Status update_window(std::string_view label, std::string_view action,
                                             const std::function<void(shell::WindowState&)>& change);
    // The monitors the shell knows (the configured work areas), primary first.
    std::vector<shell::Monitor> monitors() const;
    // The monitor a window is on, for its scale factor and centring.
    std::optional<shell::Monitor> monitor_of(std::string_view label) const;
    // Writes `operation` to the operation log unless it was made to fail.
    [[nodiscard]] base::Status record_operation(std::string operation);
    ShellResources& resources() { return resources_; }
    // Changes a tray icon's settings, logged as "tray ID: ACTION".
    [[nodiscard]] base::Status update_tray(std::string_view id, std::string_view action,
                                           const std::function<void(shell::TrayState&)>& change);
    [[nodiscard]] base::Status remove_tray(std::string_view id);
    std::optional<shell::TrayState> tray_state(std::string_view id) const;

    // Handlers the application installs.
    void set_invoke_handler(shell::InvokeHandler handler) override;
    void set_page_load_handler(std::function<void(std::string_view label, shell::PageLoadEvent)> handler);
    void set_second_instance_handler(std::function<void(std::vector<std::string> args, std::string cwd)> handler);
    // Runs on the main thread when the event loop is about to end.
    void set_exit_handler(std::function<void()> hook);

    // Transports hand calls in here. The call is routed on the main thread,
    // where nothing may block: the shell's own plug-in commands to the
    // windows' sequence, else the invoke handler, else "Command X not found".
    void deliver(shell::Invocation invocation);

    // What a listener's readers did with an event of `emit_when_room`: some
    // reader took it, every reader gave up for want of room (or a stop), or
    // it has no reader now.
    enum class Delivery { Taken, NoRoom, NoReader };
    // Where events and channel messages go, as JSON text. `window` is empty
    // for an event to every page.
    struct Listener {
        std::function<void(std::string_view window, std::string_view event, std::string_view payload_json)> on_event;
        std::function<void(std::string_view window, std::uint32_t channel, std::string_view message_json)> on_channel;
        // An event of `emit_when_room`: what the listener's readers did
        // with it. Without it, such an event goes to `on_event` (taken).
        // `share` is the payload's (see `shell::Payload::share`).
        std::function<Delivery(std::string_view window, std::string_view event, std::string_view payload_json,
                               const std::shared_ptr<base::MemoryShare>& share,
                               std::chrono::steady_clock::time_point since, std::chrono::milliseconds patience,
                               std::stop_token stop)>
            on_event_when_room{};
    };
    int add_listener(Listener listener);
    void remove_listener(int id);

    // Input from the platform, carried out in order with the calls on the
    // windows (see post_to_windows).
    void page_load(std::string label);  // loading started, then finished
    void tray_icon_event(std::string tray_id, shell::TrayIconEvent event);
    void tray_menu_event(std::string tray_id, std::string item_id);
    void second_instance(std::vector<std::string> args, std::string cwd);

    // The event loop: runs queued main-thread work on the calling thread until
    // an exit is requested; runs the exit hook and returns the exit code.
    // Nothing may block while it runs a task: calls wait behind it.
    int run();
    // Blocks until run() has taken over the calling thread of the loop.
    void wait_until_running();
    std::optional<int> exit_code() const;
    // Blocks until an exit has been requested and the loop (if any) ended.
    int wait_for_exit();

    // Inspection.
    // The operation log, oldest first (the latest 10,000 operations).
    std::vector<std::string> operations() const;
    void clear_operations();
    void set_opener(std::unique_ptr<shell::Opener> opener);
    // The opener used until set_opener replaces it.
    shell::RecordingOpener& recording_opener() { return recording_opener_; }
    std::optional<bool> tray_visible(std::string_view id) const;
    std::optional<std::string> tray_tooltip(std::string_view id) const;
    std::vector<shell::MenuItem> tray_menu(std::string_view id) const;
    std::optional<shell::WindowConfig> window_config(std::string_view label) const;

    // Dialog answers for the dialog plug-in, taken in order; with none queued
    // a file dialog is cancelled (null) and a question answered false.
    void push_dialog_answer(codec::Json answer);
    std::optional<codec::Json> take_dialog_answer();

private:
    [[nodiscard]] base::Status record(std::string operation) { return record_operation(std::move(operation)); }
    [[nodiscard]] base::Status remove_window(std::string_view label, std::string_view action);
    void append_operation(std::string operation);  // mutex_ held
    template <class F>
    [[nodiscard]] base::Status with_window(std::string_view label, std::string_view action, F&& change);
    void deliver_on_main(shell::Invocation invocation);
    void notify_event(std::string_view window, std::string_view event, const shell::Payload& payload);

    mutable std::mutex mutex_;
    Options options_;
    std::map<std::string, shell::WindowState, std::less<>> windows_;
    std::uint64_t next_window_instance_ = 1;
    ShellResources resources_;
    std::map<std::string, shell::TrayState, std::less<>> trays_;
    static constexpr std::size_t kMaxOperations = 10'000;
    std::deque<std::string> operations_;  // the latest kMaxOperations
    std::shared_ptr<HeadlessPlatform> platform_;
    std::deque<codec::Json> dialog_answers_;

    shell::RecordingOpener recording_opener_;
    std::unique_ptr<shell::Opener> opener_;
    shell::AssetScope asset_scope_;
    HeadlessDragDriver drag_driver_{[this] { run_pending_main_work(); },
                                    [this](std::string line) { (void)record_operation(std::move(line)); }};

    std::mutex handlers_mutex_;
    shell::InvokeHandler invoke_handler_;
    std::function<void(std::string_view, shell::PageLoadEvent)> page_load_handler_;
    std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;
    std::function<void()> exit_handler_;
    // Apart from the handlers: a listener may wait for its reader to take
    // a stream's delta, and must hold up neither the calls nor other events.
    std::shared_mutex listeners_mutex_;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;

    // The main loop.
    mutable std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> queue_;
    bool loop_running_ = false;
    bool loop_finished_ = false;
    std::thread::id main_thread_;
    std::optional<int> exit_code_;
    // Set once "exit N" is in the operation log, so a waiter sees it there.
    bool exit_recorded_ = false;

    std::once_flag workers_once_;
    std::unique_ptr<base::WorkerPool> workers_;
};

}  // namespace quorvane::desktop
