/*
 * Spawns an executable with its standard input and output tied to this process, then lets a test
 * write to it, read its output line by line and collect its exit status. The constructor leaves
 * our ends in in_ and out_, two pipes or two descriptors of one socket, and the reading and
 * writing methods work on these. read_line keeps what it read too far in buffer_ for the next
 * call, and wait stores the status because a child can be reaped only once.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace quorvane::test {

Child::Child(std::vector<std::string> args, std::vector<std::string> env, std::string stderr_file, bool one_socket)
    : one_socket_(one_socket) {
    int in[2];
    int out[2];
    if (one_socket) {
        // in[1]/out[0] ours, in[0]/out[1] the child's, each pair one socket.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        in[0] = pair[1];
        // A duplicate gives each direction a descriptor of its own, so in_ and out_ can be closed
        // apart although they are one socket.
        out[1] = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
        in[1] = pair[0];
        out[0] = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
        if (out[0] < 0 || out[1] < 0) throw std::runtime_error("dup");
    } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the close-on-exec flag off the copies 0 and 1; the originals carry it, so the
    // child does not keep them.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // No PATH search is made, so args[0] must be a path. The arrays point into args and env, which
    // live until the constructor ends.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
}

Child::~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // With a status stored the child is already reaped and its pid may belong to another process,
    // so it is not signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n <= 0) throw std::runtime_error("write to child failed");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::close_input() {
    // out_ may still refer to the same socket, so closing in_ alone would not show the child an
    // end of input.
    if (in_ >= 0 && one_socket_) ::shutdown(in_, SHUT_WR);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Child::close_output() {
    if (out_ >= 0 && one_socket_) ::shutdown(out_, SHUT_RD);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only the bytes not yet looked at: a line of many megabytes arrives
        // in thousands of reads, and scanning it whole after each is quadratic.
        if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            // What follows the line may hold more lines, so the search starts over: of "ab\ncd"
            // this call returns "ab" and keeps "cd".
            buffer_.erase(0, end + 1);
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::size_t Child::unread_output() const {
    int waiting = 0;
    if (::ioctl(out_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
}

std::size_t Child::unread_input() const {
    int waiting = 0;
    if (in_ < 0 || ::ioctl(in_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace quorvane::test
