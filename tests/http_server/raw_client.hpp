#pragma once
// A bare HTTP/1.1 client on a socket of its own, for tests that need to send
// exactly the bytes they mean (any Host, no body, a lying Content-Length) and
// read what comes back.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane::test {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(std::string_view name) const { return headers.contains(std::string(name)); }
    std::string header(std::string_view name) const {
        auto found = headers.find(std::string(name));
        return found == headers.end() ? std::string() : found->second;
    }
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) { connect(port); }

    // From an IPv6 socket to ::ffff:127.0.0.1, which reaches an IPv4 listener.
    struct Ipv4Mapped {};
    RawConnection(std::uint16_t port, Ipv4Mapped) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // A socket not connected yet (see `connect`).
    struct Unconnected {};
    explicit RawConnection(Unconnected) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    // Binds this end to a loopback port of the system's choice before it
    // connects, so a test knows the port in advance; 0 when refused.
    std::uint16_t bind_loopback() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
        return local_port();
    }
    bool connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        return connected_;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // The port this end of the connection was given.
    std::uint16_t local_port() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Nothing more will be sent (the server reads the end of the stream).
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // One response (by its Content-Length, else up to the end of the
    // connection); none when nothing complete arrives within `wait`.
    std::optional<RawResponse> read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        return read_until(wait, false);
    }
    // The head of a response that has no body whatever its Content-Length
    // says (the answer to HEAD); the bytes after it stay for the next read.
    std::optional<RawResponse> read_head(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        return read_until(wait, true);
    }

private:
    std::optional<RawResponse> read_until(std::chrono::milliseconds wait, bool head_only) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto response = take(head_only)) return response;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[16384];
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                closed_ = true;
                return take(head_only);
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

public:
    // True when the server closed the connection within `wait`.
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[16384];
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) closed_ = true;
        }
        return true;
    }

    // Up to `most` more bytes into `buffer()`: waits up to `wait` for the
    // first, then takes only what has already arrived; how many came (0 when
    // the server closed or sent nothing).
    std::size_t receive_some(std::size_t most, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::size_t got_in_all = 0;
        while (got_in_all < most && !closed_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, got_in_all == 0 ? static_cast<int>(wait.count()) : 0) <= 0) break;
            char chunk[16384];
            const auto got = ::recv(fd_, chunk, std::min(sizeof chunk, most - got_in_all), 0);
            if (got <= 0) {
                closed_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
            got_in_all += static_cast<std::size_t>(got);
        }
        return got_in_all;
    }

    std::string& buffer() { return buffer_; }

private:
    std::optional<RawResponse> take(bool head_only) {
        const auto head_end = buffer_.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        RawResponse response;
        std::string_view head(buffer_.data(), head_end);
        const auto line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        response.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            response.headers[name] = std::string(value);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
        const std::size_t body_start = head_end + 4;
        // These statuses end at their head, whatever a Content-Length says.
        const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
        if (head_only || no_body) {
            buffer_.erase(0, body_start);
            return response;
        }
        if (response.has("content-length")) {
            const std::size_t length = std::stoul(response.header("content-length"));
            if (buffer_.size() < body_start + length) return std::nullopt;
            response.body = buffer_.substr(body_start, length);
            buffer_.erase(0, body_start + length);
            return response;
        }
        if (!closed_) return std::nullopt;
        response.body = buffer_.substr(body_start);
        buffer_.clear();
        return response;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// One request on a connection of its own.
inline std::optional<RawResponse> raw_exchange(std::uint16_t port, std::string_view request,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    RawConnection connection(port);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.read(wait);
}

}  // namespace quorvane::test
