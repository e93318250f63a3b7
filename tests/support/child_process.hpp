#pragma once
// Runs an executable as a child with pipes on its standard input and output,
// for the tests that drive the quorvane binary.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quorvane::test {

class Child {
public:
    // `env` entries "NAME=value" are the child's whole environment; standard
    // error goes to `stderr_file` when one is given.
    // With `one_socket`, standard input and output are one socket of a
    // socket pair rather than two pipes.
    Child(std::vector<std::string> args, std::vector<std::string> env, std::string stderr_file = {},
          bool one_socket = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(std::string_view text);
    // Pipes: our end closes. A socket: it is half-closed (shutdown for
    // writing), as hosts on socket pairs end their input.
    void close_input();
    // Closes our reading end of the child's output: its writes fail from now on.
    void close_output();
    int pid() const { return pid_; }
    // The next line of standard output, without its line feed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What read_line read past the last line feed: a line cut short once
    // the output ended.
    const std::string& unfinished_line() const { return buffer_; }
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
    bool one_socket_ = false;
    std::string buffer_;
    // Bytes at the start of buffer_ known to hold no line end.
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

}  // namespace quorvane::test
