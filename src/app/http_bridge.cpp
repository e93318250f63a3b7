#include "app/http_bridge.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/call_tracker.hpp"
#include "app/control.hpp"
#include "app/transport_lines.hpp"
#include "base/percent.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"

namespace quorvane::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using codec::Json;
using namespace std::chrono_literals;

// The page's own calls are answered by worker threads; the event loop only
// moves bytes, so two threads are plenty.
constexpr int kLoopThreads = 2;
constexpr auto kHeaderDeadline = 5s;  // request line and headers, also between kept-alive requests
constexpr auto kBodyDeadline = 60s;   // the largest body at loopback speed with room to spare
constexpr auto kWriteDeadline = 60s;  // a client that stops reading its answer
constexpr auto kKeepAlive = 15s;      // comment line on an idle event stream
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMaxStreamsPerWindow = 128;
constexpr std::size_t kMaxQueuedEvents = 10'000;
// After a body this large the allocator is asked to give freed memory back.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

constexpr std::pair<std::string_view, std::string_view> kAssetTypes[] = {
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".avif", "image/avif"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
};

std::string_view asset_type(const std::filesystem::path& path) {
    const std::string ext = base::ascii_lower(path.extension().string());
    for (auto [suffix, type] : kAssetTypes) {
        if (suffix == ext) return type;
    }
    return "application/octet-stream";
}

constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title></head>"
    "<body><h1>Quorvane core is running</h1><p>The page connects through /ipc and /events.</p></body></html>";

constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

bool same_token(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The target split into its decoded path and query parameters (the first of
// a repeated name wins).
struct Target {
    std::string path;
    std::map<std::string, std::string, std::less<>> params;

    std::string param(std::string_view name) const {
        auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    }
    bool has(std::string_view name) const { return params.contains(name); }
    // The window a page or event stream names; without one it is main's.
    std::string window() const { return has("window") ? param("window") : std::string("main"); }
};

Target parse_target(std::string_view target) {
    Target out;
    const auto question = target.find('?');
    out.path = base::percent_decode(target.substr(0, question));
    if (question == std::string_view::npos) return out;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        std::string name = base::percent_decode(pair.substr(0, equals), base::PlusSign::Space);
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : base::percent_decode(pair.substr(equals + 1), base::PlusSign::Space);
        out.params.emplace(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

struct Reply {
    http::status status = http::status::ok;
    std::string content_type = "text/plain";
    std::string body;
};

Reply text_reply(http::status status, std::string body) {
    return {status, "text/plain", std::move(body)};
}
Reply json_reply(http::status status, std::string body) {
    return {status, "application/json", std::move(body)};
}

// Answers handed to the event loop after the loop is gone are dropped here
// instead of reaching a destroyed io_context.
struct Liveness {
    std::mutex mutex;
    bool open = true;
};

}  // namespace

class Session;

struct HttpBridge::Impl {
    shell::HeadlessShell& shell;
    std::string token;
    int port = 0;
    int listener_id = 0;
    CallTracker calls;
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    std::atomic<std::size_t> connections = 0;
    std::mutex streams_mutex;
    std::map<std::string, std::set<std::weak_ptr<Session>, std::owner_less<>>, std::less<>> streams;  // by window
    // Declared last: destroyed first, with every session it still holds,
    // while the members above are alive.
    asio::io_context loop;
    // Without it the loop would end once the acceptor is closed while calls
    // still run elsewhere (they hold no operation on the loop), and their
    // answers, posted later, would never be written.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(loop);
    tcp::acceptor acceptor{asio::make_strand(loop)};
    std::vector<std::thread> threads;

    Impl(shell::HeadlessShell& s, std::string t) : shell(s), token(std::move(t)) {}

    std::string port_text() const { return std::to_string(port); }

    // Host, Origin and token, in that order.
    std::optional<Reply> refusal(const http::request_header<>& request, const Target& target) const {
        const std::string_view host = request[http::field::host];
        if (host != "127.0.0.1:" + port_text() && host != "localhost:" + port_text())
            return text_reply(http::status::forbidden, "forbidden host");
        if (request.find(http::field::origin) != request.end()) {
            const std::string_view origin = request[http::field::origin];
            if (origin != "http://127.0.0.1:" + port_text() && origin != "http://localhost:" + port_text())
                return text_reply(http::status::forbidden, "forbidden origin");
        }
        std::string given = target.param("token");
        const std::string_view authorization = request[http::field::authorization];
        if (given.empty() && authorization.starts_with("Bearer ")) given = std::string(authorization.substr(7));
        if (!same_token(given, token)) return text_reply(http::status::unauthorized, "missing or wrong token");
        return std::nullopt;
    }

    void accept();
    void publish(std::string_view window, const std::string& line);

    Reply handle_asset(const Target& target) {
        const auto resolved = shell.asset_scope().resolve_request(target.param("path"));
        if (!resolved) return text_reply(http::status::forbidden, "path not allowed");
        std::error_code ec;
        const auto& real = *resolved;
        std::ifstream in(real, std::ios::binary);
        if (ec || !in || !std::filesystem::is_regular_file(real, ec))
            return text_reply(http::status::not_found, "not found");
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return {http::status::ok, std::string(asset_type(real)), std::move(body)};
    }

    Reply handle_control(const std::string& body) {
        auto request = codec::parse_json(body);
        if (!request || !request->is_object())
            return json_reply(http::status::bad_request,
                              codec::to_text(std::string("a control must be a JSON object")));
        auto applied = apply_control(shell, *request, {});
        if (!applied) return json_reply(http::status::bad_request, codec::to_text(applied.error()));
        return json_reply(http::status::ok, "null");
    }
};

// One connection: reads a request, answers it, and reads the next while the
// client keeps the connection; or, for GET /events, becomes an event stream.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpBridge::Impl& bridge, tcp::socket socket) : bridge_(bridge), stream_(std::move(socket)) {
        ++bridge_.connections;
    }
    ~Session() {
        --bridge_.connections;
        if (counted_call_) bridge_.calls.end();
    }

    void start() { read_header(); }

    // From any thread: queue an event line for this stream.
    void push_event(std::string line) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
            if (self->closed_) return;
            if (self->events_.size() >= kMaxQueuedEvents) return;  // a stalled reader loses, not the app
            self->events_.push_back("data: " + line + "\n\n");
            self->write_events();
        });
    }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kMaxRequestBytes);
        stream_.expires_after(kHeaderDeadline);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::body_limit)  // a Content-Length over the cap, seen with the headers
            return reply(text_reply(http::status::payload_too_large, "request body too large"), false);
        if (ec == http::error::header_limit)
            return reply(text_reply(http::status::request_header_fields_too_large, "request headers too large"), false);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close();
        if (ec) return reply(text_reply(http::status::bad_request, "malformed request"), false);
        target_ = parse_target(parser_->get().target());
        if (bridge_.calls.stopping())
            return reply(json_reply(http::status::service_unavailable, std::string(kShuttingDownError)), false);
        if (auto refused = bridge_.refusal(parser_->get(), target_)) return reply(std::move(*refused), false);
        const auto length = parser_->content_length();
        if (length && *length > kMaxRequestBytes)
            return reply(text_reply(http::status::payload_too_large, "request body too large"), false);
        if (parser_->is_done()) return route();
        stream_.expires_after(kBodyDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_body(error); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit)
            return reply(text_reply(http::status::payload_too_large, "request body too large"), false);
        // Short of its length, cut off, a broken chunk or too slow: nothing runs.
        if (ec) return reply(text_reply(http::status::bad_request, "incomplete request body"), false);
        route();
    }

    void route() {
        stream_.expires_never();
        const auto& request = parser_->get();
        const auto method = request.method();
        const std::string& path = target_.path;
        if (method == http::verb::post && path.starts_with("/ipc/") && path.size() > 5 &&
            path.find('/', 5) == std::string::npos)
            return handle_ipc(path.substr(5));
        if (method == http::verb::get && path == "/events") return handle_events();
        if (method == http::verb::get && path == "/asset") return reply(bridge_.handle_asset(target_), true);
        if (method == http::verb::post && path == "/shell/control")
            return reply(bridge_.handle_control(request.body()), true);
        if (method == http::verb::get && path == "/shell/operations")
            return reply(json_reply(http::status::ok, codec::to_text(bridge_.shell.operations())), true);
        // Serving a window's page (`?window=LABEL`, default main) is that
        // view's page load; only main's reveals a window.
        if (method == http::verb::get && path == "/") {
            const std::string window = target_.window();
            if (target_.has("window") && !bridge_.shell.has_window(window))
                return reply(text_reply(http::status::not_found, "window not found"), true);
            bridge_.shell.page_load(window);
            return reply({http::status::ok, "text/html; charset=utf-8", std::string(kPlaceholderPage)}, true);
        }
        reply(text_reply(http::status::not_found, "not found"), true);
    }

    void handle_ipc(std::string command) {
        auto& request = parser_->get();
        if (!bridge_.calls.try_begin())
            return reply(json_reply(http::status::service_unavailable, std::string(kShuttingDownError)), false);
        counted_call_ = true;
        shell::Invocation invocation;
        invocation.command = std::move(command);
        const auto window = request.find("X-Quorvane-Window");
        invocation.window_label = window != request.end() ? std::string(window->value()) : std::string("main");
        std::string body = std::move(request.body());
        if (request[http::field::content_type] == "application/octet-stream") {
            invocation.raw_body = std::vector<std::uint8_t>(body.begin(), body.end());
        } else if (!body.empty()) {
            auto args = codec::parse_json(body);
            if (!args)
                return reply(
                    json_reply(http::status::bad_request, codec::to_text("invalid arguments: " + args.error().text())),
                    true);
            invocation.args = std::move(*args);
        }
        // An answer comes back on a worker or the main thread; it is written
        // from the event loop. A call whose responder is dropped unanswered
        // still gets an answer, so no client waits forever.
        struct Pending {
            std::weak_ptr<Session> session;
            std::shared_ptr<Liveness> liveness;
            bool answered = false;
            void deliver(shell::Answer answer) {
                answered = true;
                std::lock_guard lock(liveness->mutex);
                if (!liveness->open) return;
                auto self = session.lock();
                if (!self) return;
                asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)] {
                    self->reply(json_reply(answer.ok ? http::status::ok : http::status::bad_request, answer.json),
                                true);
                });
            }
            ~Pending() {
                if (!answered) deliver({false, "\"the call ended without an answer\""});
            }
        };
        auto pending = std::make_shared<Pending>(weak_from_this(), bridge_.liveness);  // in place: a copy would answer
        invocation.responder =
            shell::Responder([pending](shell::Answer answer) { pending->deliver(std::move(answer)); });
        body_bytes_ = body.size();
        body = {};
        // The session stays alive while its call runs: the answer holds it.
        awaiting_ = shared_from_this();
        bridge_.shell.deliver(std::move(invocation));
    }

    void handle_events() {
        // Each window's page has its own stream.
        const std::string window = target_.window();
        {
            std::lock_guard lock(bridge_.streams_mutex);
            auto& streams = bridge_.streams[window];
            std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
            if (streams.size() >= kMaxStreamsPerWindow)
                return reply(text_reply(http::status::too_many_requests, "too many event streams"), false);
            streams.insert(weak_from_this());
        }
        stream_window_ = window;
        streaming_ = true;
        events_.emplace_back(kEventStreamHead);
        write_events();
        watch_client();
        arm_keep_alive();
    }

    // The client sends nothing on an event stream; a read that ends means it
    // went away, and the stream ends at once.
    void watch_client() {
        stream_.socket().async_read_some(asio::buffer(discard_),
                                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                             if (ec) return self->close();
                                             self->watch_client();
                                         });
    }

    void arm_keep_alive() {
        keep_alive_.expires_after(kKeepAlive);
        keep_alive_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (self->events_.empty()) {
                self->events_.emplace_back(": keep-alive\n\n");
                self->write_events();
            }
            self->arm_keep_alive();
        });
    }

    void write_events() {
        if (writing_ || events_.empty() || closed_) return;
        writing_ = true;
        stream_.expires_after(kWriteDeadline);
        asio::async_write(stream_, asio::buffer(events_.front()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              self->events_.pop_front();
                              // Reads of a stream wait without a deadline.
                              self->stream_.expires_never();
                              self->write_events();
                          });
    }

    void reply(Reply answer, bool keep_alive) {
        awaiting_.reset();
        const bool keep = keep_alive && parser_ && parser_->is_header_done() && parser_->get().keep_alive() &&
                          !bridge_.calls.stopping();
        auto response = std::make_shared<http::response<http::string_body>>(answer.status, 11);
        response->set(http::field::content_type, answer.content_type);
        response->body() = std::move(answer.body);
        response->keep_alive(keep);
        response->prepare_payload();
        stream_.expires_after(kWriteDeadline);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keep](beast::error_code ec, std::size_t) {
                              self->after_reply(ec, keep);
                          });
    }

    void after_reply(beast::error_code ec, bool keep) {
        // A call counts as answered once its answer left: a shutdown waits
        // for that, not for the answer to exist.
        if (std::exchange(counted_call_, false)) bridge_.calls.end();
        const std::size_t body_bytes = std::exchange(body_bytes_, 0);
        parser_.reset();
        if (body_bytes >= kTrimAfterBytes) ::malloc_trim(0);
        if (ec || !keep) return close();
        read_header();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        keep_alive_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        awaiting_.reset();
        if (!streaming_) return;
        std::lock_guard lock(bridge_.streams_mutex);
        auto found = bridge_.streams.find(stream_window_);
        if (found != bridge_.streams.end()) found->second.erase(weak_from_this());
    }

    HttpBridge::Impl& bridge_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Target target_;
    std::size_t body_bytes_ = 0;
    bool counted_call_ = false;
    std::shared_ptr<Session> awaiting_;  // self, while a call runs
    // Event stream.
    bool streaming_ = false;
    bool writing_ = false;
    bool closed_ = false;
    std::string stream_window_;
    std::deque<std::string> events_;
    std::array<char, 512> discard_{};
    asio::steady_timer keep_alive_{stream_.get_executor()};
};

void HttpBridge::Impl::accept() {
    acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            if (connections.load() >= kMaxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                // Answers are small: without it a reply can wait for the
                // client's delayed acknowledgement (tens of milliseconds).
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Session>(*this, std::move(socket))->start();
            }
        }
        accept();
    });
}

void HttpBridge::Impl::publish(std::string_view window, const std::string& line) {
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard lock(streams_mutex);
        for (const auto& [stream_window, sessions] : streams) {
            // A stream takes its window's traffic and what goes to every page.
            if (!window.empty() && stream_window != window) continue;
            for (const auto& weak : sessions) {
                if (auto session = weak.lock()) targets.push_back(std::move(session));
            }
        }
    }
    for (const auto& session : targets) session->push_event(line);
}

std::string new_bridge_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the system random source failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0x0f]);
    }
    return token;
}

HttpBridge::HttpBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpBridge::~HttpBridge() {
    impl_->shell.remove_listener(impl_->listener_id);
    {
        std::lock_guard lock(impl_->liveness->mutex);
        impl_->liveness->open = false;
    }
    impl_->loop.stop();
    for (auto& thread : impl_->threads) thread.join();
}

bool HttpBridge::stop_and_drain(std::chrono::milliseconds limit) {
    impl_->calls.stop_accepting();
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    return impl_->calls.wait_idle(limit);
}

int HttpBridge::port() const {
    return impl_->port;
}
const std::string& HttpBridge::token() const {
    return impl_->token;
}
std::string HttpBridge::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

base::Result<std::unique_ptr<HttpBridge>> HttpBridge::start(shell::HeadlessShell& shell, std::string token, int port) {
    auto impl = std::make_unique<Impl>(shell, std::move(token));
    Impl* self = impl.get();
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(std::string("failed to bind the bridge on 127.0.0.1"));
    impl->port = impl->acceptor.local_endpoint().port();
    impl->listener_id = shell.add_listener({
        .on_event = [self](std::string_view window, std::string_view event,
                           std::string_view payload) { self->publish(window, event_line(window, event, payload)); },
        .on_channel = [self](std::string_view window, std::uint32_t channel,
                             std::string_view message) { self->publish(window, channel_line(channel, message)); },
    });
    self->accept();
    for (int i = 0; i < kLoopThreads; ++i) impl->threads.emplace_back([self] { self->loop.run(); });
    return std::unique_ptr<HttpBridge>(new HttpBridge(std::move(impl)));
}

}  // namespace quorvane::app
