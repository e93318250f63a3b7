/*
 * Drives a headless shell from a test: the shell's loop runs on its own thread while the test's
 * thread sends commands and simulates page loads, tray events and second launches. Answers come
 * back through futures. Events and channel messages arrive through a listener, which stores them
 * under `mutex_` and wakes the waiting methods through `changed_`. The simulated actions end in
 * `settle`, so they return after the work queued before it has run, or after a failed wait.
 */
#include "support/test_client.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "codec/value.hpp"

namespace quorvane::shell {
namespace {

// The shell only ever carries complete JSON values.
codec::Json parsed(std::string_view text) {
    // Text that does not parse becomes a default value instead of an error.
    return codec::parse_json(text).value_or(codec::Json());
}

}  // namespace

TestClient::TestClient(desktop::HeadlessShell& shell) : shell_(shell) {
    // The listener is in place before the loop starts, so nothing the loop emits early is missed.
    listener_id_ = shell_.add_listener({
        .on_event =
            [this](std::string_view window, std::string_view event, std::string_view payload) {
                std::lock_guard lock(mutex_);
                // The views are copied, since the stored event outlives this callback. The raw
                // text is kept beside the parsed value for tests that compare exact output.
                events_.push_back({std::string(window), std::string(event), parsed(payload), std::string(payload)});
                changed_.notify_all();
            },
        .on_channel =
            [this](std::string_view, std::uint32_t channel, std::string_view message) {
                std::lock_guard lock(mutex_);
                channels_[channel].emplace_back(message);
                changed_.notify_all();
            },
    });
    loop_ = std::thread([this] { shell_.run(); });
    // Returning only once the loop runs lets a test send its first command straight away.
    shell_.wait_until_running();
}

TestClient::~TestClient() {
    shell_.request_exit(0);
    // The loop must have ended before the members go, because both callbacks use `this`. The
    // listener stays on until then, so events sent during exit are still recorded.
    if (loop_.joinable()) loop_.join();
    shell_.remove_listener(listener_id_);
}

std::future<Answer> TestClient::invoke(std::string command, std::string_view args_json, std::string window) {
    auto args = codec::parse_json(args_json);
    // Bad arguments are a mistake in the test itself, so they throw here and never reach the
    // shell.
    if (!args) throw std::invalid_argument("test arguments are not JSON: " + args.error().text());
    return invoke_value(std::move(command), std::move(*args), std::move(window));
}

std::future<Answer> TestClient::invoke_value(std::string command, codec::Json args, std::string window) {
    Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window_label = std::move(window);
    return send(std::move(invocation));
}

std::future<Answer> TestClient::invoke_bytes(std::string command, std::vector<std::uint8_t> body, std::string window) {
    Invocation invocation;
    invocation.command = std::move(command);
    invocation.raw_body = std::move(body);
    invocation.window_label = std::move(window);
    return send(std::move(invocation));
}

std::future<Answer> TestClient::send(Invocation invocation) {
    // The responder's lambda shares ownership of the promise, so an answer that comes after the
    // caller gave up still has somewhere to go. A promise takes one value: a second answer through
    // the same responder would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    invocation.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
    shell_.deliver(std::move(invocation));
    return answer;
}

Answer TestClient::call(std::string command, std::string_view args_json, std::string window,
                        std::chrono::milliseconds timeout) {
    auto answer = invoke(std::move(command), args_json, std::move(window));
    if (answer.wait_for(timeout) != std::future_status::ready) return {false, "\"no answer\""};
    return answer.get();
}

std::vector<TestClient::Event> TestClient::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<TestClient::Event> TestClient::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> named;
    for (const auto& event : events_) {
        if (event.name == name) named.push_back(event);
    }
    return named;
}

bool TestClient::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count covers events since the client was made, not since this call: if two have already
    // arrived, waiting for two returns at once. A test that wants a further one must ask for
    // three.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                      [&](const Event& e) { return e.name == name; })) >= count;
    });
}

std::vector<codec::Json> TestClient::channel_messages(std::uint32_t channel) const {
    std::vector<codec::Json> messages;
    // `channel_texts` takes the lock and returns a copy, so this method must not hold `mutex_`
    // itself, and the parsing runs without blocking the listener.
    for (const auto& text : channel_texts(channel)) messages.push_back(parsed(text));
    return messages;
}

std::vector<std::string> TestClient::channel_texts(std::uint32_t channel) const {
    std::lock_guard lock(mutex_);
    // `find` keeps a channel that has had no message from gaining an entry; it reads as an empty
    // list.
    auto found = channels_.find(channel);
    return found == channels_.end() ? std::vector<std::string>{} : found->second;
}

bool TestClient::wait_for_channel_messages(std::uint32_t channel, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto found = channels_.find(channel);
        return found != channels_.end() && found->second.size() >= count;
    });
}

void TestClient::page_load(std::string label) {
    shell_.page_load(std::move(label));
    settle();
}

void TestClient::tray_icon_event(TrayIconEvent event, std::string tray_id) {
    shell_.tray_icon_event(std::move(tray_id), event);
    settle();
}

void TestClient::tray_left_click(std::string tray_id) {
    // A click is a press followed by a release; both are sent before the single wait. `tray_id` is
    // copied, not moved, because it is used twice.
    shell_.tray_icon_event(tray_id, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down});
    shell_.tray_icon_event(tray_id, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
    settle();
}

void TestClient::tray_menu(std::string item_id, std::string tray_id) {
    shell_.tray_menu_event(std::move(tray_id), std::move(item_id));
    settle();
}

void TestClient::second_launch(std::vector<std::string> args, std::string cwd) {
    shell_.second_instance(std::move(args), std::move(cwd));
    settle();
}

void TestClient::settle() {
    // Shared with the posted task, which may still run after the wait below has timed out and this
    // method has returned.
    auto passed = std::make_shared<std::promise<void>>();
    auto done = passed->get_future();
    // The marker goes in behind the work already queued in order, so its turn shows that the
    // earlier work is done.
    shell_.post_in_order([passed] { passed->set_value(); });
    // A sequence a test left stalled fails the test instead of hanging it.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        ADD_FAILURE() << "the calls sent before did not end within 60 s: a sequence is stalled";
}

}  // namespace quorvane::shell
