#include "app/http_bridge.hpp"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/asset_answer.hpp"
#include "app/call_tracker.hpp"
#include "app/config.hpp"
#include "app/control.hpp"
#include "app/event_queue.hpp"
#include "app/transport_lines.hpp"
#include "base/blocking.hpp"
#include "base/percent.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/tree_bound.hpp"
#include "file/mount_device.hpp"
#include "http_server/server.hpp"
#include "log/log.hpp"

namespace quorvane::app {
namespace {

using codec::Json;
using http_server::Response;
using namespace std::chrono_literals;
using Delivery = desktop::HeadlessShell::Delivery;

constexpr std::size_t kMaxStreamsPerWindow = 128;
// Each reader's queue; a reader that stalls longer than this while it is
// full is cut off (the connection's own write deadline closes it too).
constexpr std::size_t kEventQueueBytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kEventReaderStall = 60s;
// One write to the connection: at most this many lines, or bytes past the first.
constexpr std::size_t kPieceLines = 1024;
constexpr std::size_t kPieceBytes = 1024 * 1024;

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

// What storage holds may be anything a package or a service delivered (an
// SVG with a script in it): served at the bridge's origin, none of it may be
// sniffed into another type or run script there.
constexpr std::pair<std::string_view, std::string_view> kAssetHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "sandbox"},
};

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

Response with_asset_headers(Response answer) {
    for (auto [name, value] : kAssetHeaders) answer.headers.emplace_back(name, value);
    return answer;
}

// The loop reads the mount table to pick the share a walk starts in: the
// kernel makes that /proc file from memory, so no file system can hold it.
file::MountTable mount_table_for_the_loop() {
    const base::ScopedAllowBlocking allowed("the mount table, made by the kernel from memory");
    return file::MountTable::read();
}

// An /asset request on the file threads. Before each lookup of its walk it
// counts against the file system that lookup lands on, told from the mount
// table by the real path the walk has reached (nothing on a stalled file
// system is touched to tell it): where the walk crosses into another one,
// the request leaves its share and waits its turn in that one's, so a link
// into a stalled share holds that share's threads, never its own disk's.
struct AssetWalk : std::enable_shared_from_this<AssetWalk> {
    AssetWalk(const shell::AssetScope& s, http_server::Request q, http_server::Responder r, file::PathWalker w)
        : scope(s), request(std::move(q)), responder(std::move(r)), walker(std::move(w)) {}

    const shell::AssetScope& scope;
    http_server::Request request;
    http_server::Responder responder;
    file::PathWalker walker;
    file::MountTable mounts = mount_table_for_the_loop();
    std::uint64_t device = 0;

    void start() {
        device = mounts.device_of(walker.next_landing());
        responder.run_off_loop([self = shared_from_this()] { self->run(); }, device);
    }

    // One turn at a time, each on a file thread within `device`'s share.
    void run() {
        while (!walker.done()) {
            const std::uint64_t next = mounts.device_of(walker.next_landing());
            if (next != device) {
                device = next;
                return responder.run_off_loop([self = shared_from_this()] { self->run(); }, device);
            }
            walker.step();
        }
        auto opened = scope.finish_request(std::move(walker).take());
        responder.reply(
            with_asset_headers(opened ? answer_asset(std::move(opened->file), asset_type(opened->real), request)
                                      : asset_refusal_answer(opened.error())));
    }
};

Response text_reply(int status, std::string body) {
    return http_server::make_response(status, "text/plain", std::move(body));
}
Response json_reply(int status, std::string body) {
    return http_server::make_response(status, "application/json", std::move(body));
}

// One `/events` connection: its queue, and the piece of it the connection
// is writing. The next piece goes out once the last has been written, so a
// reader that falls behind leaves its lines in the queue, where deltas join.
struct EventReader {
    explicit EventReader(std::string w)
        : window(std::move(w)),
          queue({.max_bytes = kEventQueueBytes, .stall_limit = kEventReaderStall, .on_stalled = [this] {
                     log::warn(kLogTarget, "the event reader of window {} took nothing for {} s; it is cut off", window,
                               std::chrono::duration_cast<std::chrono::seconds>(kEventReaderStall).count());
                 }}) {}

    const std::string window;
    EventQueue queue;
    std::weak_ptr<http_server::Stream> stream;
    std::mutex sending;  // one piece out at a time
    bool in_flight = false;

    void send_next() {
        std::lock_guard lock(sending);
        if (in_flight) return;
        auto target = stream.lock();
        if (!target) return;
        std::string piece;
        if (queue.begin_write(kPieceLines, kPieceBytes, [&piece](const QueuedLine& line) {
                piece += "data: ";
                piece += line.head;
                piece += line.body;
                piece += line.tail;
                piece += "\n\n";
            }) == 0)
            return;
        in_flight = true;
        target->push(std::move(piece));
    }

    // On the loop: whatever was pushed has been written.
    void written() {
        {
            std::lock_guard lock(sending);
            if (!in_flight) return;
            in_flight = false;
            (void)queue.end_write();
        }
        send_next();
    }

    void closed() {
        if (queue.bytes() > 0)
            log::info(kLogTarget, "the event stream of window {} closed with {} bytes unsent", window, queue.bytes());
        queue.close();
    }
};

}  // namespace

struct HttpBridge::Impl {
    desktop::HeadlessShell& shell;
    std::string token;
    std::atomic<int> port = 0;  // set once the socket is bound, read by the screen
    int listener_id = 0;
    CallTracker calls;
    std::mutex streams_mutex;
    std::map<std::string, std::vector<std::shared_ptr<EventReader>>, std::less<>> streams;  // by window
    // Last: its end closes every connection while the members above live.
    std::unique_ptr<http_server::Server> server;

    Impl(desktop::HeadlessShell& s, std::string t) : shell(s), token(std::move(t)) {}

    std::string port_text() const { return std::to_string(port); }

    // Shutting down, then Host, Origin and token, in that order.
    std::optional<Response> screen(const http_server::Request& request) const {
        if (calls.stopping()) {
            return json_reply(503, std::string(kShuttingDownError));
        }
        const std::string_view host = request.header_or_empty("Host");
        if (host != "127.0.0.1:" + port_text() && host != "localhost:" + port_text())
            return text_reply(403, "forbidden host");
        if (auto origin = request.header("Origin")) {
            if (*origin != "http://127.0.0.1:" + port_text() && *origin != "http://localhost:" + port_text())
                return text_reply(403, "forbidden origin");
        }
        const Target target = parse_target(request.target);
        std::string given = target.param("token");
        const std::string_view authorization = request.header_or_empty("Authorization");
        if (given.empty() && authorization.starts_with("Bearer ")) given = std::string(authorization.substr(7));
        if (!same_token(given, token)) return text_reply(401, "missing or wrong token");
        return std::nullopt;
    }

    void route(http_server::Request request, const http_server::Responder& responder) {
        const Target target = parse_target(request.target);
        const std::string& method = request.method;
        const std::string& path = target.path;
        if (method == "POST" && path.starts_with("/ipc/") && path.size() > 5 && path.find('/', 5) == std::string::npos)
            return handle_ipc(path.substr(5), std::move(request), responder);
        if (method == "GET" && path == "/events") return handle_events(target, responder);
        if ((method == "GET" || method == "HEAD") && path == "/asset") {
            // The walk and the open may wait on a file system that stopped
            // answering (a network share): never on the loop. The shell
            // lives as long as the process, which a stalled thread ends with.
            auto walker = shell::AssetScope::begin_request(target.param("path"));
            if (!walker) return responder.reply(with_asset_headers(asset_refusal_answer(walker.error())));
            return std::make_shared<AssetWalk>(shell.asset_scope(), std::move(request), responder, std::move(*walker))
                ->start();
        }
        if (method == "POST" && path == "/shell/control") return responder.reply(handle_control(request.body));
        if (method == "GET" && path == "/shell/operations")
            return responder.reply(json_reply(200, codec::to_text(shell.operations())));
        // Serving a window's page (`?window=LABEL`, default main) is that
        // view's page load; only main's reveals a window.
        if (method == "GET" && path == "/") {
            const std::string window = target.window();
            if (target.has("window") && !shell.has_window(window))
                return responder.reply(text_reply(404, "window not found"));
            shell.page_load(window);
            return responder.reply(
                http_server::make_response(200, "text/html; charset=utf-8", std::string(kPlaceholderPage)));
        }
        responder.reply(text_reply(404, "not found"));
    }

    Response handle_control(const std::string& body) {
        auto request = codec::parse_json(body);
        if (!request || !request->is_object())
            return json_reply(400, codec::to_text(std::string("a control must be a JSON object")));
        auto applied = apply_control(shell, *request, {});
        if (!applied) return json_reply(400, codec::to_text(applied.error()));
        return json_reply(200, "null");
    }

    // A call counts as answered once its answer left (or its connection
    // went): a shutdown waits for that, not for the answer to exist. Its
    // body's share, and its arguments' after it, go then too.
    struct CallHold {
        CallTracker& calls;
        std::shared_ptr<base::MemoryShare> share;
        ~CallHold() { calls.end(); }
    };

    void handle_ipc(std::string command, http_server::Request request, const http_server::Responder& responder) {
        if (!calls.try_begin()) {
            Response refused = json_reply(503, std::string(kShuttingDownError));
            refused.keep_alive = false;
            return responder.reply(std::move(refused));
        }
        auto share = request.body_share ? std::move(request.body_share) : std::make_shared<base::MemoryShare>();
        auto counted = std::make_shared<CallHold>(calls, share);
        shell::Invocation invocation;
        invocation.command = std::move(command);
        const auto window = request.header("X-Quorvane-Window");
        invocation.window_label = window ? std::string(*window) : std::string("main");
        const bool raw = request.header_or_empty("Content-Type") == "application/octet-stream";
        if (request.body.empty())
            return take_call(shell, std::move(invocation), std::move(request.body), raw, std::move(counted), responder);
        // What the call builds from its body is counted with it before it
        // is built: the arguments' tree, or the copy of raw bytes. The body
        // came with room for as much again; past that, the room is taken
        // only if there is some now, since a share holding the body may not
        // wait and the body may not wait uncounted.
        const std::uint64_t built = raw ? request.body.size() : codec::scan_text_shape(request.body).tree_bytes();
        const std::uint64_t bytes = request.body.size() + built;
        auto grown = grow_call_share(*share, bytes);
        if (!grown || !*grown) {
            Response refused = grown ? json_reply(503, codec::to_text(base::memory_not_found(kCallInput, bytes, {})))
                                     : http_server::default_failure_reply(http_server::Failure::BodyTooLarge);
            refused.hold = std::move(counted);
            return responder.reply(std::move(refused));
        }
        share->shrink_to(bytes);
        take_call(shell, std::move(invocation), std::move(request.body), raw, std::move(counted), responder);
    }

    // Parses the body into the call's arguments (or keeps it as its raw
    // bytes) and hands the call over; the tree stays counted until the
    // answer has left.
    static void take_call(desktop::HeadlessShell& host, shell::Invocation invocation, std::string body, bool raw,
                          std::shared_ptr<CallHold> counted, const http_server::Responder& responder) {
        if (raw) {
            invocation.raw_body = std::vector<std::uint8_t>(body.begin(), body.end());
            body = {};
            counted->share->shrink_to(invocation.raw_body->size());
        } else if (!body.empty()) {
            auto args = codec::parse_json(body);
            if (!args) {
                Response invalid = json_reply(400, codec::to_text("invalid arguments: " + args.error().text()));
                invalid.hold = std::move(counted);
                return responder.reply(std::move(invalid));
            }
            invocation.args = std::move(*args);
            // The text goes now; the tree stays with the call.
            const std::uint64_t text = body.size();
            body = {};
            counted->share->shrink_to(counted->share->bytes() - std::min(text, counted->share->bytes()));
        }
        body = {};
        // An answer comes back on a worker or the main thread. A call whose
        // responder is dropped unanswered still gets an answer, so no client
        // waits forever.
        struct Pending {
            http_server::Responder responder;
            std::shared_ptr<CallHold> counted;
            bool answered = false;
            void deliver(shell::Answer answer) {
                answered = true;
                // The answer's share stays with its text until the reply is written.
                auto out = std::move(answer).take();
                Response reply = json_reply(out.ok ? 200 : 400, std::move(out.text));
                reply.hold = held_together(std::move(counted), std::move(out.hold));
                responder.reply(std::move(reply));
            }
            ~Pending() {
                if (!answered) deliver({false, "\"the call ended without an answer\""});
            }
        };
        auto pending = std::make_shared<Pending>(responder, std::move(counted));  // in place: a copy would answer
        invocation.responder =
            shell::Responder([pending](shell::Answer answer) { pending->deliver(std::move(answer)); });
        host.deliver(std::move(invocation));
    }

    void handle_events(const Target& target, const http_server::Responder& responder) {
        // Each window's page has its own stream.
        const std::string window = target.window();
        std::lock_guard lock(streams_mutex);
        auto& streams_of_window = streams[window];
        std::erase_if(streams_of_window, [](const auto& reader) { return reader->queue.closed(); });
        if (streams_of_window.size() >= kMaxStreamsPerWindow) {
            Response refused = text_reply(429, "too many event streams");
            refused.keep_alive = false;
            return responder.reply(std::move(refused));
        }
        auto reader = std::make_shared<EventReader>(window);
        std::weak_ptr<EventReader> weak = reader;
        auto stream = responder.open_stream({
            .head = std::string(kEventStreamHead),
            .idle_piece = ": keep-alive\n\n",
            .idle = 15s,
            .max_queued = 16,
            .on_close =
                [weak] {
                    if (auto gone = weak.lock()) gone->closed();
                },
            .on_drained =
                [weak] {
                    if (auto drained = weak.lock()) drained->written();
                },
        });
        if (!stream) return;
        reader->stream = stream;
        streams_of_window.push_back(std::move(reader));
    }

    void publish(std::string_view window, std::string line, std::optional<std::uint32_t> channel) {
        std::vector<std::shared_ptr<EventReader>> targets;
        {
            std::lock_guard lock(streams_mutex);
            for (const auto& [stream_window, window_readers] : streams) {
                // A stream takes its window's traffic and what goes to every page.
                if (!window.empty() && stream_window != window) continue;
                targets.insert(targets.end(), window_readers.begin(), window_readers.end());
            }
        }
        if (targets.empty()) return;
        std::optional<QueuedLine> delta;
        if (channel) delta = split_delta_line(line);
        for (const auto& reader : targets) {
            if (delta) {
                reader->queue.push_delta(*channel, *delta);
            } else {
                reader->queue.push({.head = line, .body = {}, .tail = {}, .ends_call = false});
            }
            reader->send_next();
        }
    }

    // An event whose size outside input decides, to every page's readers.
    // A reader that had no room for it in time misses it, as one that was
    // not connected would: the sender is refused only when none took it,
    // since its next try would give those that did the event twice.
    // `share` counts the line: each reader's copy, and the piece it is
    // written from, grow it before they are made and hold it until written.
    Delivery publish_when_room(std::string_view window, std::string_view event, std::string_view payload,
                               const std::shared_ptr<base::MemoryShare>& share,
                               std::chrono::steady_clock::time_point since, std::chrono::milliseconds patience,
                               const std::stop_token& stop) {
        std::vector<std::shared_ptr<EventReader>> targets;
        {
            std::lock_guard lock(streams_mutex);
            for (const auto& [stream_window, window_readers] : streams)
                targets.insert(targets.end(), window_readers.begin(), window_readers.end());
        }
        if (targets.empty()) return Delivery::NoReader;
        const std::uint64_t copy = payload.size() + kEventLineRoom;
        if (!count_event_copy(share, copy)) {
            log::warn(kLogTarget, "an event {} of {} bytes found no room in the memory budget", event, payload.size());
            return Delivery::NoRoom;
        }
        std::string line = event_line(window, event, payload);
        Delivery delivery = Delivery::NoReader;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const bool last = i + 1 == targets.size();
            // The line itself is counted already; a reader past the first
            // keeps a copy of it, and each writes a piece made from it.
            if (!count_event_copy(share, last ? copy : 2 * copy)) {
                log::warn(kLogTarget, "an event {} of {} bytes found no room in the memory budget for a reader", event,
                          payload.size());
                if (delivery == Delivery::NoReader) delivery = Delivery::NoRoom;
                continue;
            }
            QueuedLine queued{
                .head = last ? std::move(line) : line, .body = {}, .tail = {}, .ends_call = false, .hold = share};
            // A reader whose stream closed meanwhile is no reader any more.
            const auto offered = targets[i]->queue.push_when_room(std::move(queued), since, patience, stop);
            if (offered == EventQueue::Offered::Queued) {
                delivery = Delivery::Taken;
            } else if (offered == EventQueue::Offered::NoRoom && delivery == Delivery::NoReader) {
                delivery = Delivery::NoRoom;
            }
            targets[i]->send_next();
        }
        return delivery;
    }

    void close_readers() {
        std::lock_guard lock(streams_mutex);
        for (const auto& [window, window_readers] : streams)
            for (const auto& reader : window_readers) reader->queue.close();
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
    // A delta waiting for room in a reader's queue returns before the
    // listener goes.
    impl_->close_readers();
    impl_->shell.remove_listener(impl_->listener_id);
    impl_->server.reset();
}

bool HttpBridge::stop_and_drain(std::chrono::milliseconds limit) {
    impl_->calls.stop_accepting();
    impl_->server->stop_accepting();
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

base::Result<std::unique_ptr<HttpBridge>> HttpBridge::start(desktop::HeadlessShell& shell, std::string token,
                                                            int port) {
    auto impl = std::make_unique<Impl>(shell, std::move(token));
    Impl* self = impl.get();
    http_server::Options options;
    options.port = static_cast<std::uint16_t>(port);
    // The page's own calls are answered by worker threads; the event loop
    // only moves bytes, so two threads are plenty.
    options.loop_threads = 2;
    options.header_deadline = 5s;
    options.body_deadline = 60s;   // the largest body at loopback speed with room to spare
    options.write_deadline = 60s;  // a client that stops reading its answer
    options.header_limit = 64 * 1024;
    options.body_limit = kMaxRequestBytes;
    options.body_memory = &call_input_memory();
    // A call builds its arguments from its body: a tree about the size of
    // its text where the text is mostly strings, or a copy of raw bytes.
    options.body_room = [](const http_server::Request& request, std::uint64_t length) {
        return request.target.starts_with("/ipc/") ? 2 * length : length;
    };
    options.max_connections = 1024;
    // The page runs as our own user; another user's program holds no
    // connection, so it cannot crowd the page out of the cap.
    options.same_user_only = true;
    options.on_file_stall = [](const std::string& peer, const std::string& target) {
        log::warn(kLogTarget, "an asset transfer to {} read nothing from its file for {} s; it ends there ({})", peer,
                  std::chrono::duration_cast<std::chrono::seconds>(http_server::Options{}.file_stall).count(),
                  // Only the file: the target carries the token.
                  parse_target(target).param("path"));
    };
    options.screen = [self](const http_server::Request& request) { return self->screen(request); };
    options.route = [self](http_server::Request request, http_server::Responder responder) {
        // The loop hands calls over for every connection: it never waits.
        const base::ScopedDisallowBlocking delivering;
        self->route(std::move(request), responder);
    };
    options.closing = [self] { return self->calls.stopping(); };
    auto server = http_server::Server::open(std::move(options));
    if (!server) return std::unexpected(std::string("failed to bind the bridge on 127.0.0.1"));
    impl->port = (*server)->port();
    impl->server = std::move(*server);
    impl->listener_id = shell.add_listener({
        .on_event =
            [self](std::string_view window, std::string_view event, std::string_view payload) {
                self->publish(window, event_line(window, event, payload), std::nullopt);
            },
        .on_channel = [self](
                          std::string_view window, std::uint32_t channel,
                          std::string_view message) { self->publish(window, channel_line(channel, message), channel); },
        .on_event_when_room =
            [self](std::string_view window, std::string_view event, std::string_view payload,
                   const std::shared_ptr<base::MemoryShare>& share, std::chrono::steady_clock::time_point since,
                   std::chrono::milliseconds patience, std::stop_token stop) {
                return self->publish_when_room(window, event, payload, share, since, patience, stop);
            },
    });
    return std::unique_ptr<HttpBridge>(new HttpBridge(std::move(impl)));
}

}  // namespace quorvane::app
