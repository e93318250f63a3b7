#pragma once
// The page as JSON lines on standard input and output:
//   in   {"id":1,"cmd":"frontend_ready","args":{},"window":"main"}
//   out  {"id":1,"ok":true,"value":null} / {"id":1,"ok":false,"error":...}
//        {"event":"app:request-main-close","payload":null}
//        {"channel":7,"message":...}
// Control lines ({"control":...}, see app/control.hpp) stand in for what a
// desktop user does.
// A line longer than 128 MiB is answered with an error and skipped.
// The end of the input is the last window closing, by the application's
// orderly stop: calls are refused from then on, the calls taken are answered
// while the extension runs are stopped, then the application ends with 0.
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/call_tracker.hpp"
#include "desktop/headless_shell.hpp"

namespace quorvane::app {

class StdioTransport {
public:
    // Reads the descriptor `in` directly (no stdio buffer whose lock a blocked
    // read would hold); writes `out`. `on_input_end` runs on the reader
    // thread once the input ended and every line read was handled: it
    // begins the stop, which drains through stop_and_drain.
    StdioTransport(desktop::HeadlessShell& shell, int in, std::FILE* out, std::function<void()> on_input_end);
    ~StdioTransport();
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    // Starts reading input on a thread of its own.
    void start();

    // Handles one input line (the reader thread calls this; tests may too).
    void handle_line(std::string_view line);

    // Refuses every later call with an error answer and waits up to `limit`
    // until the calls already taken are answered; false if some were not.
    bool stop_and_drain(std::chrono::milliseconds limit);

private:
    void write_line(const std::string& line);
    // One line from pieces, written in turn: an answer of megabytes is not joined into another copy.
    void write_line(std::initializer_list<std::string_view> pieces);
    void handle_control(const codec::Json& request);

    desktop::HeadlessShell& shell_;
    int in_;
    std::FILE* out_;
    std::mutex out_mutex_;
    std::function<void()> on_input_end_;
    int listener_id_ = 0;
    CallTracker calls_;
    std::thread reader_;
};

}  // namespace quorvane::app
