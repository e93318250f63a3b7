/*
 * Serves HTTP or HTTPS on a loopback port, with one thread that accepts and one for each
 * connection, which reads a request, logs it, chooses a reply and writes it with its pauses and
 * faults. The test's thread and these threads share one State: its mutex guards the routes, the
 * log and the connection tables, and its condition variable wakes tests waiting for a request or
 * for a client to leave. Stopping makes an eventfd readable to end the polls, shuts the open
 * sockets to end blocking reads and writes, then joins the acceptor before the connection threads.
 */
#include "support/fake_http_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace quorvane::test {

namespace {

// Limits how much line() buffers while looking for a line end: 1 << 20 is 1048576 bytes. Bodies
// are read through need(), which does not apply it.
constexpr std::size_t kMaxHead = 1 << 20;

// Header names and tokens are compared without regard to case. The casts matter because tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // The result points into the argument's storage, so it must be copied before that goes.
    return s;
}

struct ReasonPhrase {
    int status;
    std::string_view text;
};
constexpr ReasonPhrase kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string_view reason_for(int status) {
    for (const auto& r : kReasons) {
        if (r.status == status) return r.text;
    }
    // An unlisted status still gets a phrase: 418 goes out as "418 Status" unless the reply brings
    // its own reason.
    return "Status";
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.first, name); });
}

bool matches(const std::string& pattern, std::string_view value) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') {
        return value.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    }
    return pattern == value;
}

void ignore_sigpipe_once() {
    // A client that leaves mid-answer must not kill the test process; TLS
    // writes go through write(2), which has no MSG_NOSIGNAL.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

// The first match wins. No value means the header was absent, while a header sent empty gives an
// empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) out.push_back(value);
    }
    return out;
}

// No length is set here: answer() works it out when it writes the head, because then() may still
// add pieces.
Reply Reply::bytes(std::string body, std::string content_type, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::json(std::string body, int status) {
    return bytes(std::move(body), "application/json", status);
}

Reply Reply::text(std::string body, int status) {
    return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

// Each event is sent as it stands, as one chunk, so it must bring its own closing blank line. The
// pause comes before each event, the first included: three events with 50 ms take at least 150 ms.
Reply Reply::sse(std::vector<std::string> events, Millis pause) {
    Reply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.framing = Framing::Chunked;
    for (auto& e : events) r.pieces.push_back(Piece{pause, std::move(e)});
    return r;
}

Reply Reply::stall() {
    Reply r;
    r.fault = Fault::StallBeforeHeaders;
    return r;
}

Reply Reply::drop() {
    Reply r;
    r.fault = Fault::DropBeforeHeaders;
    return r;
}

// Adds without replacing, so a second Content-Type goes out beside the first. A Content-Length,
// Transfer-Encoding or Connection given here stops answer() from adding its own.
Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::with_delay(Millis delay) {
    delay_before_headers = delay;
    return *this;
}

Reply& Reply::with_framing(Framing f) {
    framing = f;
    return *this;
}

// Pieces follow the body in the order added, each after its own pause.
Reply& Reply::then(Millis pause, std::string data) {
    pieces.push_back(Piece{pause, std::move(data)});
    return *this;
}

// The count runs over the body and the pieces together, without headers or chunk framing. A reply
// has one fault, so a later drop_after() or stall_after() replaces this one.
Reply& Reply::drop_after(std::size_t body_bytes) {
    fault = Fault::DropAfterBodyBytes;
    fault_after_bytes = body_bytes;
    return *this;
}

Reply& Reply::stall_after(std::size_t body_bytes) {
    fault = Fault::StallAfterBodyBytes;
    fault_after_bytes = body_bytes;
    return *this;
}

// A route has either a handler or a queue with at least one reply; choose() relies on this when it
// takes the front.
struct Route {
    std::string method;
    std::string path;
    std::vector<Reply> queue;  // front is next; the last one stays
    FakeHttpServer::Handler handler;
    bool last_served = false;  // the single answer left has been used at least once
};

// The members above the mutex are set before the acceptor starts and are then read without it.
// Those from `stopping` to `closed_by_client` are guarded by it. `threads` grows under it too, but
// is joined without it once the acceptor has ended.
struct FakeHttpServer::State {
    ServerOptions options;
    int listen_fd = -1;
    int wake_fd = -1;  // eventfd, readable once stopping
    std::uint16_t port = 0;
    std::optional<TempDir> tls_dir;
    TlsIdentity tls;
    std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<Route> routes;
    Reply default_reply = Reply::text("not found", 404);
    std::vector<RecordedRequest> log;
    // Ids start at 1 and are not used again, which is why connection_count() can subtract one.
    std::size_t next_connection = 1;
    std::map<std::size_t, int> open_fds;
    // Entries stay after the connection has ended, so a test can still ask about it later.
    std::map<std::size_t, bool> closed_by_client;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void accept_loop();
    void serve(std::size_t id, int fd);
    Reply choose(const RecordedRequest& request);
    // Takes the mutex itself, so the caller must not hold it.
    void mark_client_closed(std::size_t id) {
        std::lock_guard lock(mutex);
        closed_by_client[id] = true;
        changed.notify_all();
    }
};

namespace {

// One accepted connection, plain or TLS, with a read buffer.
class Connection {
public:
    // The descriptor is borrowed: serve() closes it once this object is gone, and SSL_free leaves
    // a descriptor given by SSL_set_fd open.
    Connection(FakeHttpServer::State& state, std::size_t id, int fd) : state_(state), id_(id), fd_(fd) {}
    ~Connection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool handshake() {
        ssl_ = SSL_new(state_.ssl_ctx.get());
        SSL_set_fd(ssl_, fd_);
        // Blocks until the client has finished or left; stop() ends it by shutting the socket. A
        // client that refuses the certificate therefore counts as a connection but logs no
        // request.
        if (SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }

    // Waits up to `timeout` (forever if negative) for input. Returns false
    // when the server stops or the client has gone; input that arrives is
    // kept in the buffer.
    bool wait(Millis timeout) {
        // With a timeout the whole time is waited even if input comes in, so a pause keeps its
        // length. With a negative one the first input ends the wait, and this deadline is not
        // used.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; without
            // this check the wait could block with input at hand.
            if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
                if (!fill()) return false;
                if (timeout.count() < 0) return true;
            }
            int wait_ms = -1;
            if (timeout.count() >= 0) {
                const auto left =
                    std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
                // The time left is cut to whole milliseconds, so a rest below 1 ms counts as over.
                if (left <= 0) return true;
                wait_ms = static_cast<int>(left);
            }
            pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {state_.wake_fd, POLLIN, 0}};
            const int n = ::poll(fds, 2, wait_ms);
            if (n < 0 && errno == EINTR) continue;
            // The stop signal is looked at before the client's socket, which stop() shuts as well.
            if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
            // Any event leads to a read, since poll also reports hang-ups and errors unasked; the
            // read then shows whether data or the end has come.
            if (fds[0].revents != 0) {
                if (!fill()) return false;
                if (timeout.count() < 0) return true;
            }
        }
    }

    // Reads once into the buffer; false on end of input or error.
    bool fill() {
        char chunk[16384];
        ssize_t n;
        if (ssl_ != nullptr) {
            n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n <= 0) ERR_clear_error();
        } else {
            do {
                n = ::recv(fd_, chunk, sizeof chunk, 0);
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) {
            // Once the server is stopping, the end of input may come from its own shutdown, so it
            // is not put down to the client.
            if (!stopping()) state_.mark_client_closed(id_);
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    bool write_all(std::string_view data) {
        // A send may take only part of the data, so the rest goes round again. Empty data returns
        // true without a write, which occurs when a cut leaves nothing of a piece to send.
        while (!data.empty()) {
            ssize_t n;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (n <= 0) ERR_clear_error();
            } else {
                do {
                    n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                } while (n < 0 && errno == EINTR);
            }
            if (n <= 0) {
                if (!stopping()) state_.mark_client_closed(id_);
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `count` bytes are buffered.
    bool need(std::size_t count) {
        // More than `count` bytes may be buffered afterwards, even the start of the next request;
        // take() leaves those in place.
        while (buffer_.size() < count) {
            if (!wait(Millis{-1})) return false;
        }
        return true;
    }

    // Reads a CRLF-terminated line (without the CRLF).
    std::optional<std::string> line() {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return out;
            }
            if (buffer_.size() > kMaxHead || !wait(Millis{-1})) return std::nullopt;
        }
    }

    // Call need() first: with fewer bytes buffered this would return a short string.
    std::string take(std::size_t count) {
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    std::optional<RecordedRequest> read_request() {
        auto request_line = line();
        // Tolerate blank lines between keep-alive requests.
        while (request_line && request_line->empty()) request_line = line();
        if (!request_line) return std::nullopt;
        RecordedRequest request;
        request.connection_id = id_;
        const auto sp1 = request_line->find(' ');
        const auto sp2 = request_line->rfind(' ');
        // The first and the last blank split the line, so "GET /a b HTTP/1.1" gives the target "/a
        // b". With a single blank there is no version, and the connection is dropped without an
        // answer or a log entry.
        if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
        request.method = request_line->substr(0, sp1);
        request.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
        request.version = request_line->substr(sp2 + 1);
        // The target /v1/x?a=1 gives the path /v1/x and the query a=1. Routes are matched on the
        // path alone.
        const auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (;;) {
            auto header_line = line();
            if (!header_line) return std::nullopt;
            if (header_line->empty()) break;
            const auto colon = header_line->find(':');
            if (colon == std::string::npos) return std::nullopt;
            request.headers.emplace_back(header_line->substr(0, colon),
                                         std::string(trim(std::string_view(*header_line).substr(colon + 1))));
        }
        const auto expect = request.header("Expect");
        const auto length = request.header("Content-Length");
        const auto encoding = request.header("Transfer-Encoding");
        const bool chunked = encoding && encoding->find("chunked") != std::string::npos;
        const bool has_body = chunked || (length && *length != "0");
        // A client that sends this header may hold its body back until it sees the interim answer,
        // so it must go out before the body is read, or both sides would wait.
        if (has_body && expect && iequals(*expect, "100-continue")) {
            if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
        }
        // Chunked framing wins over a length when both are given. With neither, the body is empty.
        if (chunked) {
            for (;;) {
                auto size_line = line();
                if (!size_line) return std::nullopt;
                // The size is hexadecimal and may carry an extension after a semicolon: "1a;x=y"
                // gives 26. Text that is no number makes stoul throw, which serve() catches.
                const std::size_t size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
                if (size == 0) {
                    // Trailers end with an empty line.
                    for (auto trailer = line(); trailer && !trailer->empty(); trailer = line()) {
                    }
                    break;
                }
                // The two extra bytes are the CRLF after the chunk's data, dropped by the second
                // take().
                if (!need(size + 2)) return std::nullopt;
                request.body += take(size);
                take(2);
            }
        } else if (length) {
            const std::size_t size = std::stoul(*length);
            if (!need(size)) return std::nullopt;
            request.body = take(size);
        }
        // Taken once the body is complete, so it marks the end of the request and not its first
        // byte.
        request.received_at = std::chrono::steady_clock::now();
        return request;
    }

    // Holds the connection until the client leaves or the server stops.
    void hold() {
        while (wait(Millis{-1})) buffer_.clear();
    }

    // The check is needed for negative durations, which wait() would take as forever.
    bool pause(Millis duration) { return duration.count() <= 0 || wait(duration); }

    // Writes the answer; true when the connection may carry another request.
    bool answer(const Reply& reply, const RecordedRequest& request) {
        using Fault = Reply::Fault;
        // Returning false makes serve() close the connection, here before a single byte of the
        // answer.
        if (reply.fault == Fault::DropBeforeHeaders) return false;
        if (reply.fault == Fault::StallBeforeHeaders) {
            hold();
            return false;
        }
        if (!pause(reply.delay_before_headers)) return false;

        std::vector<std::string_view> payload;
        std::size_t total = 0;
        if (!reply.body.empty()) payload.push_back(reply.body);
        total += reply.body.size();
        // Pieces are counted before any is sent because the length goes out in the head: a body of
        // 3 bytes with pieces of 4 and 5 gives 12.
        for (const auto& piece : reply.pieces) total += piece.data.size();

        const bool client_wants_close = iequals(request.header("Connection").value_or(""), "close");
        // Another request can follow only if the client can tell where this body ends and no fault
        // breaks it off. A close-delimited body has no other end than the closing itself.
        const bool keep = state_.options.keep_alive && !client_wants_close &&
                          reply.framing != Framing::CloseDelimited && reply.fault == Fault::None;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           std::string(reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // A length set on the reply is sent as it stands, even when it differs from the bytes that
        // follow.
        if (reply.framing == Framing::ContentLength && !has_header(reply.headers, "Content-Length")) {
            head += "Content-Length: " + std::to_string(total) + "\r\n";
        }
        if (reply.framing == Framing::Chunked && !has_header(reply.headers, "Transfer-Encoding")) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        // A Connection header set on the reply changes only what the client reads; `keep` still
        // decides what happens to the socket.
        if (!has_header(reply.headers, "Connection"))
            head += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        head += "\r\n";
        if (!write_all(head)) return false;
        // A HEAD answer has the headers of the full one, length included, but no body, so pieces
        // and their pauses are skipped.
        if (request.method == "HEAD") return keep;

        const bool cut = reply.fault == Fault::DropAfterBodyBytes || reply.fault == Fault::StallAfterBodyBytes;
        // The body bytes still allowed out. Without a cut this is the whole body, so nothing is
        // trimmed.
        std::size_t budget = cut ? reply.fault_after_bytes : total;
        const auto write_piece = [&](std::string_view data) {
            if (data.empty()) return true;  // an empty chunk would end a chunked body
            const std::string_view sent = data.substr(0, std::min(budget, data.size()));
            budget -= sent.size();
            // The chunk header gives the full size even when the data is cut: a 10-byte piece with
            // 4 bytes of budget sends "a", then 4 bytes and no closing CRLF, so the client sees a
            // chunk that broke off.
            if (reply.framing == Framing::Chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                if (!write_all(size) || !write_all(sent)) return false;
                return sent.size() < data.size() || write_all("\r\n");
            }
            return write_all(sent);
        };
        const auto finish_cut = [&] {
            if (reply.fault == Fault::StallAfterBodyBytes) hold();
            return false;
        };
        if (!write_piece(reply.body)) return false;
        // With a 5-byte body and drop_after(5) the cut falls here, before the first piece's pause.
        if (cut && budget == 0) return finish_cut();
        for (const auto& piece : reply.pieces) {
            if (!pause(piece.pause_before)) return false;
            if (!write_piece(piece.data)) return false;
            if (cut && budget == 0) return finish_cut();
        }
        if (cut) return finish_cut();  // asked for more bytes than the body has: cut at its end
        // A cut reply has returned by now, so its chunked body goes out without this end mark.
        if (reply.framing == Framing::Chunked && !write_all("0\r\n\r\n")) return false;
        return keep;
    }

private:
    // Locks the mutex, so it must not be called with the mutex held.
    bool stopping() const {
        std::lock_guard lock(state_.mutex);
        return state_.stopping;
    }

    FakeHttpServer::State& state_;
    std::size_t id_;
    int fd_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

}  // namespace

Reply FakeHttpServer::State::choose(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex);
        // The first matching route in order of registration wins, so a broad pattern registered
        // early hides a narrower one added later.
        auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
            return matches(r.method, request.method) && matches(r.path, request.path);
        });
        if (it == routes.end()) return default_reply;
        if (!it->handler) {
            Reply reply = it->queue.front();
            // The last reply stays for further requests: a queue of A and B answers A, B, B.
            if (it->queue.size() > 1) {
                it->queue.erase(it->queue.begin());
            } else {
                it->last_served = true;
            }
            return reply;
        }
        // Copied so that it runs without the lock, which lets it block or call the server's own
        // methods such as requests(). Handlers may run on several connection threads at once, so
        // state they share needs its own guard.
        handler = it->handler;
    }
    // A throwing handler must not take the test process down with it.
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return Reply::text(std::string("fake handler threw: ") + e.what(), 500);
    } catch (...) {
        return Reply::text("fake handler threw", 500);
    }
}

void FakeHttpServer::State::serve(std::size_t id, int fd) {
    {
        // The inner block ends the Connection, and with it the TLS state, before the descriptor is
        // closed below.
        Connection connection(*this, id, fd);
        try {
            if (!ssl_ctx || connection.handshake()) {
                for (;;) {
                    auto request = connection.read_request();
                    if (!request) break;
                    {
                        // Logged before the answer is chosen, so a test can wait for a request and
                        // act while its answer is delayed or stalled. Requests whose answer is
                        // dropped are in the log too.
                        std::lock_guard lock(mutex);
                        log.push_back(*request);
                        changed.notify_all();
                    }
                    if (!connection.answer(choose(*request), *request)) break;
                }
            }
        } catch (const std::exception&) {
            // A malformed length or chunk size from the client: drop the connection.
        }
    }
    // The entry is erased and the descriptor closed under one lock. Otherwise stop() could shut
    // down a number that the system had already given to another file.
    std::lock_guard lock(mutex);
    open_fds.erase(id);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void FakeHttpServer::State::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        // Close-on-exec keeps the socket out of programs that a test starts meanwhile.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without TCP_NODELAY the system may hold back small writes and join them, which would
        // blur the pauses between pieces.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        // The server may have been stopped since the poll. A connection entered now would miss the
        // shutdown in stop(), and joining its thread could then wait forever.
        if (stopping) {
            ::close(fd);
            return;
        }
        const std::size_t id = next_connection++;
        // Entered under the same lock as the check above, so stop() finds each connection that
        // gets a thread.
        open_fds[id] = fd;
        changed.notify_all();
        threads.emplace_back([this, id, fd] { serve(id, fd); });
    }
}

FakeHttpServer::FakeHttpServer(ServerOptions options) : state_(std::make_shared<State>()) {
    ignore_sigpipe_once();
    auto& s = *state_;
    s.options = options;
    if (options.tls) {
        s.tls_dir.emplace("quorvane-tls");
        s.tls = make_tls_identity(s.tls_dir->path());
        s.ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!s.ssl_ctx ||
            SSL_CTX_use_certificate_file(s.ssl_ctx.get(), s.tls.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(s.ssl_ctx.get(), s.tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            // Thrown before there is a socket or a thread, so the State's own members are all
            // there is to release.
            throw std::runtime_error("fake HTTPS server: cannot load the test certificate");
        }
    }
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back, so servers running
    // side by side do not collide.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listen_fd, 64) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int err = errno;
        ::close(s.listen_fd);
        throw std::system_error(err, std::generic_category(), "fake HTTP server: bind 127.0.0.1:0");
    }
    s.port = ntohs(address.sin_port);
    s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    // Started last, when everything it reads without the lock is in place. The thread holds its
    // own reference to the State.
    s.acceptor = std::thread([state = state_] { state->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop();
}

void FakeHttpServer::stop() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // A second call does nothing, so a test may stop the server itself before the destructor
        // does.
        if (s.stopping) return;
        s.stopping = true;
        const std::uint64_t one = 1;
        // The eventfd is not read anywhere, so it stays readable and wakes all the threads that
        // poll it, not just one.
        [[maybe_unused]] const auto written = ::write(s.wake_fd, &one, sizeof one);
        // Shut down but not closed: this ends blocking calls in the connection threads, while
        // serve() remains the one to close the descriptor.
        for (const auto& [id, fd] : s.open_fds) ::shutdown(fd, SHUT_RDWR);
        s.changed.notify_all();
    }
    // Joined without the lock, since the acceptor and the connection threads need it to finish.
    s.acceptor.join();
    // No new threads start once the acceptor has ended.
    for (auto& thread : s.threads) thread.join();
    ::close(s.listen_fd);
    ::close(s.wake_fd);
}

std::uint16_t FakeHttpServer::port() const {
    return state_->port;
}

std::string FakeHttpServer::base_url() const {
    return std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::string FakeHttpServer::url(std::string_view target) const {
    return base_url() + std::string(target);
}

const std::filesystem::path& FakeHttpServer::ca_file() const {
    if (!state_->options.tls) throw std::logic_error("ca_file() of a plain HTTP fake server");
    return state_->tls.ca_file;
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    for (auto& route : state_->routes) {
        // Only a route with exactly the same method and path text takes the reply into its queue.
        // Routes with a handler are passed over, so a reply added after a handler for the same
        // pattern stays behind it.
        if (route.method != method || route.path != path || route.handler) continue;
        // A last answer that has already been used repeats only until new
        // answers are queued behind it.
        if (route.last_served) {
            route.queue.clear();
            route.last_served = false;
        }
        route.queue.push_back(std::move(reply));
        return;
    }
    state_->routes.push_back(Route{std::move(method), std::move(path), {std::move(reply)}, nullptr, false});
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    // Added as a route of its own each time, so an earlier route for the same pattern keeps
    // answering.
    state_->routes.push_back(Route{std::move(method), std::move(path), {}, std::move(handler), false});
}

void FakeHttpServer::set_default(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    // A copy, so the caller can go through it while further requests come in.
    return state_->log;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->log.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, Millis timeout) const {
    std::unique_lock lock(state_->mutex);
    // `count` is the total since the start, not the number of new requests. The condition is
    // checked before waiting, so requests already logged count at once; false means the time ran
    // out.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

std::size_t FakeHttpServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    // Includes connections that sent no request or failed the TLS handshake.
    return state_->next_connection - 1;
}

bool FakeHttpServer::client_closed(std::size_t connection_id) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->closed_by_client.find(connection_id);
    // An id that is unknown or still connected gives false.
    return it != state_->closed_by_client.end() && it->second;
}

bool FakeHttpServer::wait_for_client_close(std::size_t connection_id, Millis timeout) const {
    std::unique_lock lock(state_->mutex);
    // The client's leaving is noticed only when its connection is read, written or paused on, so
    // not while a handler is running for it.
    return state_->changed.wait_for(lock, timeout, [&] {
        const auto it = state_->closed_by_client.find(connection_id);
        return it != state_->closed_by_client.end() && it->second;
    });
}

}  // namespace quorvane::test
