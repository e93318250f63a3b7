/*
 * Lets the first launch own a Unix socket and later launches hand over to it. acquire() tries to
 * connect; if that works it sends its arguments and working folder as one JSON line and waits for
 * "ok", otherwise it binds the socket itself and starts a thread that runs serve(). Both ends
 * check the other's user id before they exchange data. The destructor wakes the thread through a
 * pipe and joins it before it closes the descriptors.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "codec/codec.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/paths.hpp"

namespace quorvane::desktop {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 2000;

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// Owns one descriptor and closes it on every way out; -1 means none. Copying is deleted so that
// none is closed twice, and release() hands the duty to close to the caller.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating NUL needs a byte too, hence >=: with the 108 bytes Linux gives sun_path, a
    // path of 107 fits and one of 108 is refused.
    if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // A failed query counts as another user, so both callers refuse the connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    // The time bound holds for one wait, not for a whole message. A timeout, an interrupted poll
    // or a hang-up without the wanted event all count as failure.
    return ::poll(&p, 1, kIoTimeoutMs) == 1 && (p.revents & events) != 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT)) return false;
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // makes a closed peer an error here instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to a line feed (not included), within the size and time bounds.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buffer[4096];
    while (line.size() < kMaxMessage) {
        if (!wait_for(fd, POLLIN)) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        // Whatever follows the line feed in the buffer is dropped, as each side sends a single
        // line. The size is tested before each read, so the last read may carry a line somewhat
        // past kMaxMessage.
        if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

std::string encode(const Handover& handover) {
    codec::Json message = {{"args", handover.args}, {"cwd", handover.cwd}};
    // The line feed ends the message for read_line. One inside an argument does no harm, since
    // JSON strings hold it escaped.
    return codec::write_json(message) + "\n";
}

std::optional<Handover> decode(std::string_view line) {
    auto message = codec::parse_json(line);
    if (!message || !message->is_object()) return std::nullopt;
    // A missing key gets its default, so {} decodes to no arguments and an empty folder, but a
    // value of the wrong type rejects the whole message.
    auto args = codec::from_value<std::vector<std::string>>(message->value("args", codec::Json::array()));
    auto cwd = codec::from_value<std::string>(message->value("cwd", codec::Json("")));
    if (!args || !cwd) return std::nullopt;
    return Handover{std::move(*args), std::move(*cwd)};
}

// Connects to a running instance; nothing when none is listening.
std::optional<int> connect_to_running(const sockaddr_un& address) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
    // The caller now owns the descriptor; acquire() wraps it in an Fd at once.
    return fd.release();
}

// Removes a socket file left by an instance that is gone, but nothing else.
void remove_stale_socket(const std::filesystem::path& path) {
    const auto info = file::stat_path(path, false);
    if (!info) return;
    // An ordinary file or another user's socket stays, and the bind that follows then fails.
    if (S_ISSOCK(info->st_mode) && info->st_uid == ::geteuid()) (void)file::remove_file(path);
}

}  // namespace

base::Result<std::filesystem::path> single_instance_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls back to the temp folder, where the user id in the
    // name keeps users apart, as in quorvane-1000.
    if (runtime != nullptr && *runtime == '/') {
        std::filesystem::path dir = std::filesystem::path(runtime) / shell::kAppIdentifier;
        RETURN_IF_ERROR(shell::ensure_private_dir(dir));
        return dir / "single-instance.sock";
    }
    auto dir = shell::ensure_private_subdirs(shell::Paths{}.temp_dir(), "quorvane-" + std::to_string(::geteuid()));
    RETURN_IF_ERROR(dir);
    return *dir / "single-instance.sock";
}

base::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd, Callback on_second_instance) {
    auto address = socket_address(socket_path);
    RETURN_IF_ERROR(address);
    // A launch that loses the race to bind starts over and normally connects to the winner; the
    // bound keeps it from looping when the address stays taken but nobody answers.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto running = connect_to_running(*address)) {
            Fd fd(*running);
            if (!peer_is_same_user(fd.get())) {
                return std::unexpected("the single-instance socket belongs to another user: " + socket_path.string());
            }
            if (!write_all(fd.get(), encode({args, cwd}))) {
                return std::unexpected(std::string("the running instance did not take the launch"));
            }
            auto ack = read_line(fd.get());
            if (!ack || *ack != "ok") return std::unexpected(std::string("the running instance did not answer"));
            return Outcome{nullptr, true};
        }
        remove_stale_socket(socket_path);
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) return std::unexpected(std::string("socket: ") + base::os_error_text(errno));
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
            if (errno == EADDRINUSE) continue;  // another launch won the race: hand over to it
            return std::unexpected("bind " + socket_path.string() + ": " + base::os_error_text(errno));
        }
        (void)file::change_mode(socket_path, 0600);
        // Listening starts only after the mode is set, as a socket that is bound but not yet
        // listening refuses connections.
        if (::listen(listener.get(), 8) != 0)
            return std::unexpected(std::string("listen: ") + base::os_error_text(errno));
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + base::os_error_text(errno));
        std::unique_ptr<SingleInstance> primary(
            new SingleInstance(socket_path, listener.release(), wake[0], wake[1], std::move(on_second_instance)));
        return Outcome{std::move(primary), false};
    }
    return std::unexpected(std::string("could not reach or become the running instance"));
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, int wake_read, int wake_write,
                               Callback callback)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      callback_(std::move(callback)) {
    // Started last, when the descriptors and the callback that serve() uses are in place.
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the descriptors it polls are closed. This must not run on that
// thread, for example from the callback, as a thread cannot join itself.
SingleInstance::~SingleInstance() {
    (void)!::write(wake_write_, "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    (void)file::remove_file(path_);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listening socket, so a shutdown wins over a launch that is waiting.
        if (fds[1].revents != 0) return;
        Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) continue;
        if (!peer_is_same_user(client.get())) {
            log::warn(log::targets::kRoot, "ignored a launch request from another user");
            continue;
        }
        auto line = read_line(client.get());
        auto handover = line ? decode(*line) : std::nullopt;
        // No answer is sent for an unreadable message, so the launcher reports that the running
        // instance did not answer.
        if (!handover) continue;
        // Runs on this thread and before the "ok", so a slow callback holds up further launches
        // and can outlast the launcher's wait for its answer.
        callback_(std::move(handover->args), std::move(handover->cwd));
        (void)write_all(client.get(), "ok\n");
    }
}

}  // namespace quorvane::desktop
