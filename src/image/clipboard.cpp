#include "image/clipboard.hpp"

#include "image/codecs.hpp"
#include "image/source_reader.hpp"
#include "net/unicode_trim.hpp"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvane::image {
namespace {

std::string unknown_error(std::string_view detail) {
    return "Unknown error while interacting with the clipboard: " + std::string(detail);
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

struct BackendSlot {
    std::mutex mutex;
    std::shared_ptr<ClipboardBackend> backend = std::make_shared<XclipClipboard>();
};

BackendSlot& slot() {
    static BackendSlot instance;
    return instance;
}

}  // namespace

std::expected<void, std::string> XclipClipboard::set_image(const Image& rgba) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') return std::unexpected(std::string(kClipboardNotSupportedText));
    auto png = encode_png(rgba);
    if (!png) {
        return std::unexpected(std::string("The image or the text that was about the be transferred to/from the "
                                           "clipboard could not be converted to the appropriate format."));
    }
    // A socket pair rather than a pipe: send() with MSG_NOSIGNAL cannot raise
    // SIGPIPE when the child goes away early.
    int pipe_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) != 0) {
        return std::unexpected(unknown_error(os_error(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string selection_flag = "-selection", selection = "clipboard", type_flag = "-t", type = "image/png";
    char* argv[] = {program_.data(), selection_flag.data(), selection.data(), type_flag.data(), type.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[1]);
        return std::unexpected(unknown_error(program_ + ": " + os_error(spawned)));
    }
    // xclip reads the whole picture, then leaves a child behind that serves
    // the selection; the process we started ends.
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    std::size_t written = 0;
    bool write_failed = false;
    ::shutdown(pipe_fds[1], SHUT_RD);
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    while (written < png->size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{pipe_fds[1], POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
            write_failed = true;
            break;
        }
        const ssize_t n = ::send(pipe_fds[1], png->data() + written, png->size() - written, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            write_failed = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return std::unexpected(unknown_error(os_error(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::unexpected(std::string(
                "The native clipboard is not accessible due to being held by another party."));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string detail = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                      : "terminated by a signal";
        return std::unexpected(unknown_error(program_ + " failed: " + detail));
    }
    return {};
}

std::shared_ptr<ClipboardBackend> clipboard_backend() {
    std::lock_guard lock(slot().mutex);
    return slot().backend;
}

void set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend) {
    std::lock_guard lock(slot().mutex);
    slot().backend = std::move(backend);
}

std::expected<void, std::string> copy_image_source_to_clipboard(std::string_view source) {
    const std::string_view trimmed = net::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto image = decode_image_source(trimmed);
    if (!image) return std::unexpected(image.error());
    auto set = clipboard_backend()->set_image(to_rgba8(*image));
    if (!set) return std::unexpected("Failed to write image into clipboard: " + set.error());
    return {};
}

}  // namespace quorvane::image
