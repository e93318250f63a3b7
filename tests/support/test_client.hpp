#pragma once
// An in-process page for tests: calls commands through the shell as a page
// would, runs the shell's event loop on a thread of its own (the "main
// thread" of synchronous commands), and keeps every event and channel
// message it receives.
#include <chrono>
#include <future>

#include "desktop/headless_shell.hpp"

namespace quorvane::shell {

class TestClient {
public:
    struct Event {
        std::string window;  // empty: sent to every page
        std::string name;
        codec::Json payload;
        std::string payload_text;  // as sent, member order kept
    };

    explicit TestClient(desktop::HeadlessShell& shell);
    // Ends the event loop (if nothing ended it yet) and waits for it.
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // `args_json` is the arguments object as JSON text; a text that does not
    // parse is a mistake in the test and throws std::invalid_argument.
    std::future<Answer> invoke(std::string command, std::string_view args_json = "{}", std::string window = "main");
    std::future<Answer> invoke_value(std::string command, codec::Json args, std::string window = "main");
    // A raw byte body instead of JSON arguments.
    std::future<Answer> invoke_bytes(std::string command, std::vector<std::uint8_t> body, std::string window = "main");
    // invoke() and wait; a call left unanswered after `timeout` gives
    // {false, "\"no answer\""}.
    Answer call(std::string command, std::string_view args_json = "{}", std::string window = "main",
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    bool wait_for_event(std::string_view name, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<codec::Json> channel_messages(std::uint32_t channel) const;
    // The same messages as the JSON text that was sent.
    std::vector<std::string> channel_texts(std::uint32_t channel) const;
    bool wait_for_channel_messages(std::uint32_t channel, std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Platform input, as the user or the page would cause it.
    void page_load(std::string label = "main");
    void tray_icon_event(TrayIconEvent event, std::string tray_id = "main-tray");
    void tray_left_click(std::string tray_id = "main-tray");  // press, then release
    void tray_menu(std::string item_id, std::string tray_id = "main-tray");
    void second_launch(std::vector<std::string> args = {}, std::string cwd = "/");
    // Waits until the main thread and the ordered lane behind it have done
    // everything queued so far (the shell's input and window work go on to
    // that lane).
    void settle();

    std::vector<std::string> operations() const { return shell_.operations(); }
    desktop::HeadlessShell& shell() { return shell_; }
    // The exit code once the loop ended (exit requested), else nothing.
    std::optional<int> exit_code() const { return shell_.exit_code(); }

private:
    std::future<Answer> send(Invocation invocation);

    desktop::HeadlessShell& shell_;
    int listener_id_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::map<std::uint32_t, std::vector<std::string>> channels_;
    std::thread loop_;
};

}  // namespace quorvane::shell
