#pragma once
// The connection layer of the local HTTP servers: a listening socket on
// 127.0.0.1, one event loop on a few threads of its own, deadlines for the
// request head, the body and each write, header and body limits, a cap on
// open connections, a bound on the body bytes all connections hold at once,
// keep-alive and, when a server asks for it, a check that the peer is this
// process's own user. Each server brings its own checks and one
// route function; a route answers at once or later from any thread, or turns
// its connection into a stream of pieces. Idle and slow connections cost no
// thread. A body of any size can be pulled from a source piece by piece, as
// fast as the client takes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "http_server/peer_owner.hpp"

namespace quorvane::http_server {

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // path and query, undecoded
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // empty until the whole body has arrived
    std::string peer;                                          // "address:port" of the client
    std::chrono::steady_clock::time_point received;
    // The body's share of the memory budget (see `Options::body_memory`):
    // held while a copy of the request lives, so a route keeps it until it
    // is done with the body. Null for a request without one.
    std::shared_ptr<base::MemoryShare> body_share;

    // The first header of that name (names compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    // `header` or empty.
    std::string_view header_or_empty(std::string_view name) const;
    // Every line of that name joined by ", " in arrival order, as a list
    // header sent over several lines means; nothing when there is none.
    std::optional<std::string> header_list(std::string_view name) const;
};

// A body the server pulls a piece at a time, the next only once the
// connection has taken the last: one piece waits in memory, whatever the
// body's size and however slow the client.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The bytes it gives in all: the answer's Content-Length.
    virtual std::uint64_t size() const = 0;
    // On the loop, so it must not wait long (no file that may stall: such
    // a source names its file below). Fills the start of `into` with the next bytes and says how many; 0 when
    // it cannot go on before `size()` (its file shrank, a read failed): the
    // connection then closes short of the announced length.
    virtual std::size_t read(std::span<char> into) = 0;

    // A source whose bytes are those of an open regular file from `offset`
    // on may name it: the server then moves them from the file to the socket
    // inside the kernel, with no piece in memory at all, on its file threads
    // (a stalled file holds one of them, not the loop), and never calls
    // `read`. A file that ends early ends the answer as a short `read` does;
    // bytes already handed to the socket are the file's pages, so a change
    // made meanwhile may show in them.
    struct Descriptor {
        int fd = -1;
        std::uint64_t offset = 0;
        // The file's st_dev: the moves count against its file system's
        // share of the file threads (see `Options::file_threads_per_device`).
        std::uint64_t device = 0;
    };
    virtual std::optional<Descriptor> descriptor() const { return std::nullopt; }
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain";  // empty: no Content-Type header
    std::string body;
    // Set: the body comes from here instead of `body`. Dropped as soon as the
    // answer has left or its connection has gone.
    std::shared_ptr<BodySource> source;
    std::vector<std::pair<std::string, std::string>> headers;
    // False: the connection closes after this answer.
    bool keep_alive = true;
    // Kept until the answer has left or its connection has gone, so a caller
    // can count answers that are really out.
    std::shared_ptr<void> hold;
};

Response make_response(int status, std::string content_type, std::string body);

// Requests the server refuses before any route sees them. Busy: the body
// would pass the bound on body bytes held at once.
enum class Failure { HeadersTooLarge, BodyTooLarge, Malformed, IncompleteBody, Busy };

// One finished exchange, for a request log.
struct Completed {
    std::string peer;
    std::string method;  // empty when the request line never read
    std::string target;
    unsigned version = 11;
    std::optional<std::string> referer;
    std::optional<std::string> user_agent;
    int status = 0;
    std::chrono::steady_clock::duration elapsed{};
};

// A connection turned into a stream: what is pushed is written in order.
class Stream {
public:
    virtual ~Stream() = default;
    // From any thread; dropped once the stream has closed. A push onto
    // `max_queued` pieces waiting unwritten closes the stream instead: a
    // reader that falls that far behind is cut off, never fed a stream with
    // a hole in it. A writer that paces itself by `on_drained` never gets there.
    virtual void push(std::string piece) = 0;
};

struct StreamOptions {
    std::string head;        // written first: status line and headers
    std::string idle_piece;  // written after `idle` without anything else
    std::chrono::milliseconds idle{15'000};
    std::size_t max_queued = 10'000;
    std::function<void()> on_close;  // once, on the loop, when the stream ends
    // On the loop, each time every piece pushed so far has been written.
    std::function<void()> on_drained{};
};

// The one answer of one request. Copies share it: the first reply counts.
class Responder {
public:
    struct Slot;
    explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    // From any thread. Dropped when the connection or the server has gone.
    void reply(Response response) const;
    // From any thread: false once the answer can no longer reach anyone (the
    // client closed its side, the server has gone, or it was given).
    bool wanted() const;
    // Only inside the route function, on the loop, for an answer that waits:
    // a client that closes its side meanwhile (a half-close included) ends
    // the connection, and wanted() turns false.
    void end_when_peer_closes() const;
    // Only inside the route function, on the loop: the client is taken to
    // send nothing more, and the stream ends when its side closes.
    std::shared_ptr<Stream> open_stream(StreamOptions options) const;
    // Runs `work` on one of the server's file threads, for a route whose
    // answer needs a walk, an open or a read that may wait on a file system;
    // it counts against the share of `device` (the st_dev of the file system
    // it will touch, as the caller judges it before touching anything).
    // `work` must own what it touches: a thread a file holds may outlive the
    // server. Dropped unrun once the server has gone.
    void run_off_loop(std::function<void()> work, std::uint64_t device) const;
    // The `device` of work that only waits for memory: it queues behind such
    // waits, never behind a file system.
    static constexpr std::uint64_t kMemoryWaits = std::numeric_limits<std::uint64_t>::max();

private:
    std::shared_ptr<Slot> slot_;
};

struct Options {
    std::uint16_t port = 0;  // 0: the system picks one
    int loop_threads = 2;
    std::chrono::milliseconds header_deadline{5'000};  // request head, also between kept-alive requests
    std::chrono::milliseconds body_deadline{60'000};
    // An answer that takes longer to leave is cut; for a body pulled from a
    // source, a write that moves no byte for this long (a slow reader goes
    // on, one that stopped reading does not).
    std::chrono::milliseconds write_deadline{60'000};
    std::size_t header_limit = 64 * 1024;
    std::size_t body_limit = 1024 * 1024;
    // At most; fewer when the open-file limit leaves room for fewer (each
    // connection may hold two descriptors: its socket and a streamed file).
    std::size_t max_connections = 1024;
    // The most body bytes the requests of all connections hold at once,
    // from the head of a request until its answer has left: a declared
    // body that would pass it is refused before any of it is read, a
    // chunked one as soon as it would.
    std::size_t held_body_limit = std::numeric_limits<std::size_t>::max();
    // Bodies are counted in the memory budget, in this pool of it (null: the
    // whole budget): a declared body takes its share before any of it is
    // read, a chunked one as it grows. A body that could never fit is
    // refused as too large; a declared one with no room now waits for it
    // off the loop (its connection reads nothing meanwhile), and one that
    // found none in the memory wait's time, or a chunked one with no room
    // now, is refused as busy.
    base::MemoryPool* body_memory = nullptr;
    // The share a declared body of `length` takes before any of it is read
    // (unset, or less than `length`: the length). A route that builds from
    // the body (a parse tree, a copy) asks room for that here too: a share
    // that holds the body may not wait to grow, and the body may not wait
    // uncounted. Where the larger share could never fit, the length alone.
    std::function<std::uint64_t(const Request& request, std::uint64_t length)> body_room;
    // True: a connection is served only when the socket at its other end
    // belongs to this process's effective user (the loopback stand-in for a
    // token the peer cannot carry). Judged as it is accepted: another user's
    // connection, or one whose owner cannot be found, is closed at once,
    // before it holds anything or counts against `max_connections`, so the
    // cap is the own user's alone and another user cannot fill it.
    bool same_user_only = false;
    // Who owns the peer's socket; unset: the kernel is asked
    // (peer_socket_owner).
    std::function<std::optional<uid_t>(const Ipv4Endpoint& ours, const Ipv4Endpoint& peer)> peer_owner;
    // After a body this large the allocator is asked to give freed memory back.
    std::size_t trim_after_bytes = 1024 * 1024;
    // The piece of a source body each connection holds while it writes it
    // (none for a source that names its file).
    std::size_t source_piece_bytes = 128 * 1024;
    // Threads that do work which may wait on a file (see
    // `Responder::run_off_loop`, and the moves from a named file to its
    // socket), started as needed and ended after a while idle. One file
    // system runs at most `file_threads_per_device` pieces of work at once
    // (the rest of its work waits its turn), so one that stops answering
    // holds that many threads and its own answers, never another file
    // system's work nor the loop; `file_threads` bounds them all.
    std::size_t file_threads_per_device = 8;
    std::size_t file_threads = 256;
    // A move from a named file that has not come back for this long (its
    // file system stopped answering) ends the answer: the connection closes
    // and `on_file_stall` is told. The thread stays in the move until the
    // file system answers.
    std::chrono::milliseconds file_stall{30'000};
    std::function<void(const std::string& peer, const std::string& target)> on_file_stall;

    // Runs once the head has arrived, before the body is read; an answer
    // refuses the request and closes the connection after it.
    std::function<std::optional<Response>(const Request&)> screen;
    // Runs once the whole request has arrived, on a loop thread: it must not
    // block. Every request gets exactly one reply or stream through it. The
    // answer to a HEAD request is written without its body, with the
    // Content-Length the body would have. Every answer and stream head gets
    // a Date unless it brings its own; a 1xx, 204 or 304 never has a body
    // nor a Content-Length.
    std::function<void(Request, Responder)> route;
    // The answer to a request the server refuses itself; plain-text defaults.
    std::function<Response(Failure)> failure_reply;
    // True: answers close their connection (the application is going away).
    std::function<bool()> closing;
    // After each answer has been written (or failed to be).
    std::function<void(const Completed&)> on_completed;
};

// Why opening failed: the bind step (port taken or not allowed) or later.
struct OpenError {
    bool at_bind = false;
    std::string message;  // the system's description
};

class Server {
public:
    // Binds 127.0.0.1:`options.port` (SO_REUSEADDR: a port left in
    // TIME_WAIT is taken again, one another socket listens on is refused)
    // and serves on threads of its own.
    [[nodiscard]] static base::Expected<std::unique_ptr<Server>, OpenError> open(Options options);
    // Closes the listening socket and every connection and joins the loop's
    // threads. Answers replied later are dropped. Never call it from a route.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // New connections are refused once this returns; open ones go on.
    void stop_accepting();
    // The body bytes held at this moment (see `held_body_limit`).
    std::size_t held_body_bytes() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

Response default_failure_reply(Failure failure);

}  // namespace quorvane::http_server
