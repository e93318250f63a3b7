#include "app/http_bridge.hpp"

#include "app/control.hpp"
#include "app/wire.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace quorvane::app {
namespace {

using codec::Json;

constexpr std::size_t kServerThreads = 64;
constexpr std::size_t kMaxQueuedEvents = 10'000;
constexpr auto kKeepAlive = std::chrono::seconds(15);

constexpr std::pair<std::string_view, std::string_view> kAssetTypes[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
    {".gif", "image/gif"},   {".bmp", "image/bmp"},   {".svg", "image/svg+xml"}, {".avif", "image/avif"},
    {".mp4", "video/mp4"},   {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},   {".ogg", "audio/ogg"},   {".m4a", "audio/mp4"},   {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
};

std::string_view asset_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto [suffix, type] : kAssetTypes) {
        if (suffix == ext) return type;
    }
    return "application/octet-stream";
}

constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title></head>"
    "<body><h1>Quorvane core is running</h1><p>The page connects through /ipc and /events.</p></body></html>";

// The body of a POST. A request without Content-Length or chunked encoding
// has an empty body (RFC 9112 6.3); the library would wait for the
// connection to close instead, so its reader is only called when there is a
// body to read.
std::string read_body(const httplib::Request& request, const httplib::ContentReader& content_reader) {
    std::string body;
    const bool chunked = request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!request.has_header("Content-Length") && !chunked) return body;
    content_reader([&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    });
    return body;
}

bool same_token(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A client of GET /events: its lines wait here until the stream takes them.
struct Subscriber {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> lines;
    std::string window;  // the page's window: its own traffic and what goes to every page
    bool closed = false;
};

}  // namespace

struct HttpBridge::Impl {
    shell::HeadlessShell& shell;
    std::string token;
    httplib::Server server;
    int port = 0;
    int listener_id = 0;
    std::thread thread;
    std::mutex subscribers_mutex;
    std::set<std::shared_ptr<Subscriber>> subscribers;

    Impl(shell::HeadlessShell& s, std::string t) : shell(s), token(std::move(t)) {}

    void publish(std::string_view window, std::string line) {
        std::lock_guard lock(subscribers_mutex);
        for (const auto& subscriber : subscribers) {
            if (!window.empty() && subscriber->window != window) continue;
            std::lock_guard sub_lock(subscriber->mutex);
            if (subscriber->lines.size() >= kMaxQueuedEvents) continue;  // a stalled reader loses, not the app
            subscriber->lines.push_back(line);
            subscriber->wake.notify_one();
        }
    }

    bool authorised(const httplib::Request& request, httplib::Response& response) const {
        const std::string host = request.get_header_value("Host");
        const std::string port_text = std::to_string(port);
        if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
            response.status = 403;
            response.set_content("forbidden host", "text/plain");
            return false;
        }
        if (request.has_header("Origin")) {
            const std::string origin = request.get_header_value("Origin");
            if (origin != "http://127.0.0.1:" + port_text && origin != "http://localhost:" + port_text) {
                response.status = 403;
                response.set_content("forbidden origin", "text/plain");
                return false;
            }
        }
        std::string given = request.get_param_value("token");
        const std::string authorization = request.get_header_value("Authorization");
        if (given.empty() && authorization.starts_with("Bearer ")) given = authorization.substr(7);
        if (!same_token(given, token)) {
            response.status = 401;
            response.set_content("missing or wrong token", "text/plain");
            return false;
        }
        return true;
    }

    void handle_ipc(const httplib::Request& request, httplib::Response& response, const std::string& body) {
        shell::Invocation invocation;
        invocation.command = request.matches[1];
        invocation.window_label = request.has_header("X-Quorvane-Window")
                                      ? request.get_header_value("X-Quorvane-Window")
                                      : std::string("main");
        if (request.get_header_value("Content-Type") == "application/octet-stream") {
            invocation.raw_body = std::vector<std::uint8_t>(body.begin(), body.end());
        } else if (!body.empty()) {
            auto args = codec::parse_json(body);
            if (!args) {
                response.status = 400;
                response.set_content(codec::to_text("invalid arguments: " + args.error().text()), "application/json");
                return;
            }
            invocation.args = std::move(*args);
        }
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto answer = promise->get_future();
        invocation.responder = shell::Responder([promise](shell::Answer a) { promise->set_value(std::move(a)); });
        shell.deliver(std::move(invocation));
        const shell::Answer result = answer.get();
        response.status = result.ok ? 200 : 400;
        response.set_content(result.json, "application/json");
    }

    void handle_events(const httplib::Request& request, httplib::Response& response) {
        auto subscriber = std::make_shared<Subscriber>();
        // Each window's page has its own stream; without a label it is main's.
        subscriber->window = request.has_param("window") ? request.get_param_value("window") : std::string("main");
        {
            std::lock_guard lock(subscribers_mutex);
            subscribers.insert(subscriber);
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(subscriber->mutex);
                subscriber->wake.wait_for(lock, kKeepAlive,
                                          [&] { return subscriber->closed || !subscriber->lines.empty(); });
                if (subscriber->closed) return false;
                if (subscriber->lines.empty()) {
                    static constexpr std::string_view kPing = ": keep-alive\n\n";
                    return sink.write(kPing.data(), kPing.size());
                }
                std::string chunk;
                while (!subscriber->lines.empty()) {
                    chunk += "data: " + subscriber->lines.front() + "\n\n";
                    subscriber->lines.pop_front();
                }
                lock.unlock();
                return sink.write(chunk.data(), chunk.size());
            },
            [this, subscriber](bool) {
                std::lock_guard lock(subscribers_mutex);
                subscribers.erase(subscriber);
            });
    }

    void handle_asset(const httplib::Request& request, httplib::Response& response) {
        const auto resolved = shell.asset_scope().resolve_request(request.get_param_value("path"));
        if (!resolved) {
            response.status = 403;
            response.set_content("path not allowed", "text/plain");
            return;
        }
        std::error_code ec;
        const auto& real = *resolved;
        std::ifstream in(real, std::ios::binary);
        if (ec || !in || !std::filesystem::is_regular_file(real, ec)) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        response.set_content(std::move(body), std::string(asset_type(real)));
    }

    void stop() {
        {
            std::lock_guard lock(subscribers_mutex);
            for (const auto& subscriber : subscribers) {
                std::lock_guard sub_lock(subscriber->mutex);
                subscriber->closed = true;
                subscriber->wake.notify_all();
            }
        }
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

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
    impl_->stop();
}

int HttpBridge::port() const { return impl_->port; }
const std::string& HttpBridge::token() const { return impl_->token; }
std::string HttpBridge::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

std::expected<std::unique_ptr<HttpBridge>, std::string> HttpBridge::start(shell::HeadlessShell& shell,
                                                                         std::string token, int port) {
    auto impl = std::make_unique<Impl>(shell, std::move(token));
    Impl* self = impl.get();
    auto& server = impl->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
        return self->authorised(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                   : httplib::Server::HandlerResponse::Handled;
    });
    server.Post(R"(/ipc/([^/]+))",
                [self](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& reader) {
                    self->handle_ipc(q, r, read_body(q, reader));
                });
    server.Get("/events", [self](const httplib::Request& q, httplib::Response& r) { self->handle_events(q, r); });
    server.Get("/asset", [self](const httplib::Request& q, httplib::Response& r) { self->handle_asset(q, r); });
    server.Post("/shell/control", [self](const httplib::Request& q, httplib::Response& r,
                                         const httplib::ContentReader& reader) {
        auto request = codec::parse_json(read_body(q, reader));
        if (!request || !request->is_object()) {
            r.status = 400;
            r.set_content(codec::to_text(std::string("a control must be a JSON object")), "application/json");
            return;
        }
        auto applied = apply_control(self->shell, *request, {});
        r.status = applied ? 200 : 400;
        r.set_content(applied ? std::string("null") : codec::to_text(applied.error()), "application/json");
    });
    server.Get("/shell/operations", [self](const httplib::Request&, httplib::Response& r) {
        r.set_content(codec::to_text(self->shell.operations()), "application/json");
    });
    // Serving a window's page (`?window=LABEL`, default main) is that view's
    // page load; only main's reveals a window.
    server.Get("/", [self](const httplib::Request& q, httplib::Response& r) {
        const std::string window = q.has_param("window") ? q.get_param_value("window") : std::string("main");
        if (q.has_param("window") && !self->shell.has_window(window)) {
            r.status = 404;
            r.set_content("window not found", "text/plain");
            return;
        }
        r.set_content(std::string(kPlaceholderPage), "text/html; charset=utf-8");
        self->shell.page_load(window);
    });
    impl->port = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (impl->port <= 0) return std::unexpected(std::string("failed to bind the bridge on 127.0.0.1"));
    impl->listener_id = shell.add_listener({
        .on_event =
            [self](std::string_view window, std::string_view event, std::string_view payload) {
                self->publish(window, event_line(window, event, payload));
            },
        .on_channel =
            [self](std::string_view window, std::uint32_t channel, std::string_view message) {
                self->publish(window, channel_line(channel, message));
            },
    });
    impl->thread = std::thread([self] { self->server.listen_after_bind(); });
    return std::unique_ptr<HttpBridge>(new HttpBridge(std::move(impl)));
}

}  // namespace quorvane::app
