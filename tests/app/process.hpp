#pragma once
// Runs the quorvane executable as a child with pipes on its standard input
// and output, for the end-to-end tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::app::testing {

// A 1x1 RGBA PNG.
extern const std::string kOnePixelPng;

// A private home for the child under `root`: the home, data, temporary and
// runtime folders are made, and the environment points the child at them
// with no real file opener.
void make_child_home(const std::filesystem::path& root);
std::vector<std::string> child_home_env(const std::filesystem::path& root);

class Child {
public:
    // `env` entries "NAME=value" are the child's whole environment; standard
    // error goes to `stderr_file` when one is given.
    Child(std::vector<std::string> args, std::vector<std::string> env, std::string stderr_file = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(std::string_view text);
    void close_input();
    int pid() const { return pid_; }
    // The next line of standard output, without its line feed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How many bytes of standard output wait in the pipe, unread.
    std::size_t unread_output() const;
    // How many bytes written to standard input the child has not read yet.
    std::size_t unread_input() const;
    // The exit status once the child ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// Where the HTTP bridge of a core started without arguments listens.
struct Bridge {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string token;
};

// The bridge from the core's first line of output; port 0 when that line is
// not the bridge's announcement.
Bridge read_bridge(Child& child);

}  // namespace quorvane::app::testing
