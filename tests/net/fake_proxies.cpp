/*
 * Runs an HTTP proxy and a SOCKS5 proxy on loopback that record what a client asked for and answer
 * it themselves, without contacting the target. Each owns an accept thread that serves one
 * connection at a time. A handler stores its record under the mutex before it sends the fixed
 * answer, so a test that has received the answer will find the record. A last helper yields a port
 * on which nothing listens.
 */
#include "net/fake_proxies.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane::nettest {
namespace {

// Content-Length must equal the size of "proxied!", which is 8. The connection is announced as
// closing because the accept loop closes it after one answer.
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nproxied!";

// Binds to port 0 so that the kernel picks a free port, then reads the choice back into `port` in
// host byte order. The caller owns the returned descriptor.
int listen_on_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Loops because recv may deliver fewer bytes than asked. Returns false on a hang-up or error, when
// `out` may be partly filled; a size of zero succeeds without touching the socket.
bool read_exact(int fd, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::recv(fd, bytes, size, 0);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Takes one byte at a time so that nothing after the blank line is consumed. A hang-up or the
// 65536-byte cap also ends it, so the head may be incomplete.
std::string read_head(int fd) {
    std::string head;
    char c = 0;
    while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.ends_with("\r\n\r\n")) break;
    }
    return head;
}

// MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the whole
// test process. The unsent rest is then dropped.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Named, not anonymous: the fakes' state structs hold one, and they have external linkage.
namespace fake_proxies_detail {

// Accepts connections on a thread of its own and hands each to `serve`.
class Acceptor {
public:
    explicit Acceptor(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = listen_on_loopback(port_);
        // Started last, since run() uses listener_. The socket already listens, so a client that
        // connects before the first poll waits in the backlog.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for it and for a handler in
    // progress, and only then is the descriptor closed that run() polls.
    ~Acceptor() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle loop takes to notice stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The loop keeps ownership of the descriptor, so handlers can return early at any step
            // without closing it.
            serve_(client);
            ::close(client);
        }
    }
    std::function<void(int)> serve_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fake_proxies_detail

namespace {

std::string first_line(const std::string& head) {
    // Without a line break, find gives npos and the whole head is returned.
    return head.substr(0, head.find("\r\n"));
}

}  // namespace

struct FakeHttpProxy::State {
    mutable std::mutex mutex;
    std::vector<ProxiedRequest> requests;
    std::unique_ptr<fake_proxies_detail::Acceptor> acceptor;
};

FakeHttpProxy::FakeHttpProxy() : state_(std::make_shared<State>()) {
    // A raw pointer, because a shared_ptr held by the handler would form a cycle through the
    // acceptor and keep State alive.
    State* state = state_.get();
    state_->acceptor = std::make_unique<fake_proxies_detail::Acceptor>([state](int fd) {
        std::string head = read_head(fd);
        {
            std::lock_guard guard(state->mutex);
            state->requests.push_back({first_line(head), head});
        }
        send_all(fd, kAnswer);
    });
}
FakeHttpProxy::~FakeHttpProxy() {
    // Joins the thread while the State its handler points to still exists.
    state_->acceptor.reset();
}
std::uint16_t FakeHttpProxy::port() const {
    return state_->acceptor->port();
}
std::string FakeHttpProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}
std::vector<ProxiedRequest> FakeHttpProxy::requests() const {
    std::lock_guard guard(state_->mutex);
    // Copies under the lock, so the caller can walk the result while the thread appends.
    return state_->requests;
}

struct FakeSocks5Server::State {
    mutable std::mutex mutex;
    std::vector<SocksConnect> connects;
    std::unique_ptr<fake_proxies_detail::Acceptor> acceptor;
};

FakeSocks5Server::FakeSocks5Server() : state_(std::make_shared<State>()) {
    State* state = state_.get();
    state_->acceptor = std::make_unique<fake_proxies_detail::Acceptor>([state](int fd) {
        unsigned char greeting[2];
        if (!read_exact(fd, greeting, 2) || greeting[0] != 5) return;
        // The second greeting byte counts the offered methods. They must be read off even though
        // they are ignored, or they would be taken for the request.
        std::string methods(greeting[1], '\0');
        if (!read_exact(fd, methods.data(), methods.size())) return;
        // The explicit length keeps the zero byte, at which a plain literal would end.
        send_all(fd, std::string_view("\x05\x00", 2));  // no authentication

        unsigned char request[4];
        // Only command 1, CONNECT, is served; another one closes the connection without a reply.
        if (!read_exact(fd, request, 4) || request[1] != 1) return;
        SocksConnect connect;
        // Shows whether the client resolved the name itself (1) or left that to the proxy (3).
        connect.address_type = request[3];
        if (request[3] == 1) {
            unsigned char ip[4];
            if (!read_exact(fd, ip, 4)) return;
            connect.address = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                              std::to_string(ip[3]);
        } else if (request[3] == 3) {
            unsigned char length = 0;
            if (!read_exact(fd, &length, 1)) return;
            connect.address.resize(length);
            if (!read_exact(fd, connect.address.data(), length)) return;
        } else {
            unsigned char ip6[16];
            if (!read_exact(fd, ip6, 16)) return;
            connect.address = "ipv6";
        }
        unsigned char port[2];
        if (!read_exact(fd, port, 2)) return;
        // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
        connect.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
        // Reports success with an all-zero IPv4 address and port. The client waits for this before
        // sending its HTTP request through the tunnel, so it must precede read_head.
        send_all(fd, std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        connect.request_line = first_line(read_head(fd));
        {
            std::lock_guard guard(state->mutex);
            state->connects.push_back(connect);
        }
        send_all(fd, kAnswer);
    });
}
FakeSocks5Server::~FakeSocks5Server() {
    state_->acceptor.reset();
}
std::uint16_t FakeSocks5Server::port() const {
    return state_->acceptor->port();
}
std::vector<SocksConnect> FakeSocks5Server::connects() const {
    std::lock_guard guard(state_->mutex);
    return state_->connects;
}

// Lets the kernel pick a free port and releases it at once, so connecting is refused for as long
// as nobody else takes it.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int fd = listen_on_loopback(port);
    ::close(fd);
    return port;
}

}  // namespace quorvane::nettest
