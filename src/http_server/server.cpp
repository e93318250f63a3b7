#include "http_server/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "base/blocking.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/wait_condition.hpp"
#include "http_server/peer_owner.hpp"

namespace quorvane::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers handed to the loop after the server is gone are dropped here
// instead of reaching a destroyed io_context.
struct Liveness {
    std::mutex mutex;
    bool open = true;
};

constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The most one call moves from a file to a socket before other connections
// on the loop get their turn.
constexpr std::uint64_t kFileTurnBytes = 4 << 20;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool without_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A stream's head is written as given: its Date goes in after the status line.
std::string with_date(std::string head) {
    if (base::ascii_lower(head).find("\r\ndate:") != std::string::npos) return head;
    const auto line_end = head.find("\r\n");
    if (line_end == std::string::npos) return head;
    head.insert(line_end + 2, "Date: " + base::http_date(now_seconds()) + "\r\n");
    return head;
}

// sendfile has no MSG_NOSIGNAL: on the server's threads a client that went
// away mid-answer must give EPIPE, not end the process.
void block_broken_pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool is_resource_shortage(const beast::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int error = ec.value();
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Every connection may hold two descriptors (its socket and the file it
// streams); a quarter of the limit, at least 64, stays for everything else
// the process opens.
std::size_t descriptor_connection_budget() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(64, soft / 4);
    return soft > reserve ? (soft - reserve) / 2 : 1;
}

// Threads for work that may wait on a file (a walk, an open, a move from a
// file to a socket), started as needed. Each file system (its device) runs
// a few pieces at once and queues the rest, so one that stops answering
// holds its own work and those threads only; the others go on. A thread
// idle for a while ends. The threads may outlive the server: what they run
// owns what it touches, and the server's end only closes the queues.
struct FileWorkers {
    static constexpr auto kIdleEnd = std::chrono::seconds(30);

    struct Device {
        std::size_t running = 0;  // handed to a thread, waiting for one included
        std::deque<std::function<void()>> waiting;
    };
    struct Work {
        std::uint64_t device = 0;
        std::function<void()> run;
    };

    std::mutex mutex;
    base::WaitCondition ready_signal;
    std::map<std::uint64_t, Device> devices;
    std::deque<Work> ready;
    std::size_t per_device = 1;
    std::size_t limit = 1;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;

    static void post(const std::shared_ptr<FileWorkers>& workers, std::uint64_t device, std::function<void()> work) {
        std::lock_guard lock(workers->mutex);
        if (workers->closed) return;
        Device& lane = workers->devices[device];
        if (lane.running >= workers->per_device) {
            lane.waiting.push_back(std::move(work));
            return;
        }
        ++lane.running;
        workers->ready.push_back({device, std::move(work)});
        workers->wake_locked(workers);
    }

    void wake_locked(const std::shared_ptr<FileWorkers>& self) {
        if (ready.size() > idle && threads < limit) {
            ++threads;
            std::thread([self] { run(*self); }).detach();
        } else {
            ready_signal.notify_all();
        }
    }

    void close() {
        std::deque<Work> dropped;
        std::map<std::uint64_t, Device> dropped_devices;
        {
            std::lock_guard lock(mutex);
            closed = true;
            dropped.swap(ready);
            dropped_devices.swap(devices);
        }
        ready_signal.notify_all();
    }

    // After a piece of `device`'s work: its next waiting piece takes the
    // place (this thread runs it next, or another does).
    void finished_locked(std::uint64_t device) {
        auto found = devices.find(device);
        if (found == devices.end()) return;  // closed meanwhile
        Device& lane = found->second;
        if (!lane.waiting.empty()) {
            ready.push_back({device, std::move(lane.waiting.front())});
            lane.waiting.pop_front();
            return;
        }
        if (--lane.running == 0) devices.erase(found);
    }

    static void run(FileWorkers& workers) {
        block_broken_pipe_signal();
        std::unique_lock lock(workers.mutex);
        for (;;) {
            ++workers.idle;
            const bool woken =
                workers.ready_signal.wait_for(lock, kIdleEnd, [&] { return workers.closed || !workers.ready.empty(); });
            --workers.idle;
            if (workers.closed || !woken) break;
            Work work = std::move(workers.ready.front());
            workers.ready.pop_front();
            lock.unlock();
            work.run();
            work.run = nullptr;
            lock.lock();
            if (!workers.closed) workers.finished_locked(work.device);
        }
        --workers.threads;
    }
};

// What a file thread needs for one move: the source (which keeps the file
// open) and the socket. A connection that closes while a thread still moves
// hands its socket over, closed only once no thread can use that number.
struct FileMove {
    std::shared_ptr<BodySource> source;
    int file = -1;
    int socket = -1;
    int adopted = -1;
    ~FileMove() {
        if (adopted >= 0) ::close(adopted);
    }
};

std::optional<Ipv4Endpoint> ipv4_endpoint(const tcp::endpoint& endpoint) {
    if (!endpoint.address().is_v4()) return std::nullopt;
    return Ipv4Endpoint{endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (base::ascii_lower(key) == base::ascii_lower(name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view Request::header_or_empty(std::string_view name) const {
    return header(name).value_or(std::string_view());
}

std::optional<std::string> Request::header_list(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        if (!base::iequals_ascii(key, name)) continue;
        if (joined) {
            joined->append(", ").append(value);
        } else {
            joined = value;
        }
    }
    return joined;
}

Response make_response(int status, std::string content_type, std::string body) {
    Response response;
    response.status = status;
    response.content_type = std::move(content_type);
    response.body = std::move(body);
    return response;
}

Response default_failure_reply(Failure failure) {
    switch (failure) {
        case Failure::HeadersTooLarge: return make_response(431, "text/plain", "request headers too large");
        case Failure::BodyTooLarge: return make_response(413, "text/plain", "request body too large");
        case Failure::Malformed: return make_response(400, "text/plain", "malformed request");
        case Failure::IncompleteBody: return make_response(400, "text/plain", "incomplete request body");
        case Failure::Busy: return make_response(503, "text/plain", "too many request bodies at once");
    }
    return make_response(400, "text/plain", "malformed request");
}

class Session;

struct Server::Impl {
    Options options;
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    std::shared_ptr<FileWorkers> files = std::make_shared<FileWorkers>();
    std::atomic<std::size_t> connections = 0;
    std::atomic<std::size_t> held_bytes = 0;
    std::uint16_t port = 0;
    // Every open session, so that the end of the server closes each one,
    // also those that wait for an answer and hold themselves.
    std::mutex sessions_mutex;
    std::vector<std::weak_ptr<Session>> sessions;
    // Declared after what sessions use: destroyed first, with every session
    // it still holds.
    asio::io_context loop;
    // Without it the loop would end once the acceptor is closed while routes
    // still answer from elsewhere (they hold no operation on the loop).
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(loop);
    tcp::acceptor acceptor{asio::make_strand(loop)};
    std::vector<std::thread> threads;

    explicit Impl(Options o) : options(std::move(o)) {}

    Response failure(Failure kind) const {
        return options.failure_reply ? options.failure_reply(kind) : default_failure_reply(kind);
    }
    bool closing() const { return options.closing && options.closing(); }
    bool peer_is_own_user(const tcp::socket& socket, const tcp::endpoint& peer) const;
    void accept();

    // max_connections, or fewer where the descriptors would run out first.
    std::size_t connection_cap = 0;
    // A pause before the next accept while the process or the system has
    // no descriptor to give it.
    asio::steady_timer accept_pause{acceptor.get_executor()};
};

struct Responder::Slot {
    std::weak_ptr<Session> session;
    std::shared_ptr<Liveness> liveness;
    std::shared_ptr<FileWorkers> files;
    std::atomic<bool> used = false;
    // The client closed its side while the answer was out.
    std::atomic<bool> peer_gone = false;
    ~Slot();
};

// One connection: reads a request, answers it, and reads the next while the
// client keeps the connection; or becomes a stream.
class Session : public Stream, public std::enable_shared_from_this<Session> {
public:
    Session(Server::Impl& server, tcp::socket socket, std::string peer)
        : server_(server), stream_(std::move(socket)), peer_(std::move(peer)) {
        ++server_.connections;
    }
    ~Session() override {
        release_held();
        --server_.connections;
    }

    void start() { read_header(); }

    void push(std::string piece) override {
        asio::post(stream_.get_executor(), [self = shared_from_this(), piece = std::move(piece)]() mutable {
            if (self->closed_ || !self->streaming_) return;
            if (self->pieces_.size() >= self->stream_options_.max_queued) return self->close();
            self->pieces_.push_back(std::move(piece));
            self->write_pieces();
        });
    }

    // On the loop: the answer of the request in hand.
    void reply(Response answer) {
        if (closed_) return;
        awaiting_.reset();
        const bool keep = answer.keep_alive && parser_ && parser_->is_header_done() && parser_->get().keep_alive() &&
                          !server_.closing();
        const bool head_only = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(answer.status));
        if (!answer.content_type.empty()) response->set(http::field::content_type, answer.content_type);
        for (auto& [name, value] : answer.headers) response->set(name, value);
        if (response->find(http::field::date) == response->end())
            response->set(http::field::date, base::http_date(now_seconds()));
        response->keep_alive(keep);
        if (without_body(answer.status)) {
            // The status itself says no body follows; a length would claim
            // one (for a 304, another length than the full answer's).
            answer.source.reset();
        } else if (answer.source) {
            response->content_length(answer.source->size());
        } else {
            response->body() = std::move(answer.body);
            response->prepare_payload();
        }
        hold_ = std::move(answer.hold);
        status_ = answer.status;
        stream_.expires_after(server_.options.write_deadline);
        if (!answer.source && !head_only) {
            http::async_write(stream_, *response,
                              [self = shared_from_this(), response, keep](beast::error_code ec, std::size_t) {
                                  self->after_reply(ec, keep);
                              });
            return;
        }
        // The head alone, then the source's pieces as raw bytes.
        if (!head_only) {
            source_ = std::move(answer.source);
            source_left_ = source_->size();
        }
        auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
        http::async_write_header(
            stream_, *serializer,
            [self = shared_from_this(), response, serializer, keep](beast::error_code ec, std::size_t) {
                if (ec || !self->source_) return self->after_reply(ec, keep);
                if (auto file = self->source_->descriptor()) {
                    self->file_ = *file;
                    return self->send_from_file(keep);
                }
                self->pull_piece(keep);
            });
    }

    std::shared_ptr<Stream> open_stream(StreamOptions options) {
        awaiting_.reset();
        stream_options_ = std::move(options);
        streaming_ = true;
        stream_.expires_never();
        pieces_.push_back(with_date(std::move(stream_options_.head)));
        write_pieces();
        watch_client();
        arm_idle();
        return shared_from_this();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        idle_.cancel();
        stall_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (moving_ && file_move_) {
            // A file thread may still write to it.
            const int socket = stream_.socket().release(ignored);
            if (!ignored) file_move_->adopted = socket;
        }
        stream_.close();
        awaiting_.reset();
        moving_.reset();
        waiting_memory_.reset();
        hold_.reset();
        release_source();
        release_held();
        body_share_ = {};
        if (streaming_ && stream_options_.on_close) std::exchange(stream_options_.on_close, nullptr)();
    }

    beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
        // The body limit is set once the screen has passed, so that its
        // refusals come before a refusal for size.
        parser_->body_limit(boost::none);
        request_ = Request{};
        body_share_ = {};
        status_ = 0;
        stream_.expires_after(server_.options.header_deadline);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        request_.received = std::chrono::steady_clock::now();
        if (ec == http::error::header_limit) return refuse(server_.failure(Failure::HeadersTooLarge));
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close();
        if (ec) return refuse(server_.failure(Failure::Malformed));
        const auto& head = parser_->get();
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        request_.version = head.version();
        request_.peer = peer_;
        for (const auto& field : head) request_.headers.emplace_back(field.name_string(), field.value());
        if (server_.options.screen) {
            if (auto refused = server_.options.screen(request_)) return refuse(std::move(*refused));
        }
        const auto length = parser_->content_length();
        if (length && *length > server_.options.body_limit) return refuse(server_.failure(Failure::BodyTooLarge));
        // A declared body counts in full from here, before any of it is read.
        if (length && !reserve_body(*length)) return refuse(server_.failure(Failure::Busy));
        if (length && *length > 0) {
            if (!body_could_fit(*length)) return refuse(server_.failure(Failure::BodyTooLarge));
            std::uint64_t room = *length;
            if (server_.options.body_room) room = std::max(room, server_.options.body_room(request_, *length));
            if (!body_could_fit(room)) room = *length;
            if (!grow_body_share(room)) return wait_for_body_memory(room);
        }
        start_body();
    }

    void start_body() {
        parser_->body_limit(server_.options.body_limit);
        if (parser_->is_done()) return route();
        stream_.expires_after(server_.options.body_deadline);
        read_body();
    }

    bool body_could_fit(std::uint64_t bytes) const {
        base::MemoryPool* pool = server_.options.body_memory;
        return pool != nullptr ? pool->could_fit(bytes) : bytes <= base::memory_budget_bytes();
    }

    // Into room the budget has now: a share that holds memory never waits.
    bool grow_body_share(std::uint64_t bytes) {
        if (bytes <= body_share_.bytes()) return true;
        base::MemoryPool* pool = server_.options.body_memory;
        if (body_share_.bytes() == 0 && pool != nullptr) body_share_ = pool->empty_share();
        return body_share_.try_grow_to(bytes);
    }

    // The wait for a declared body's first share, holding nothing, on a
    // file thread: the loop goes on with every other connection.
    void wait_for_body_memory(std::uint64_t bytes) {
        stream_.expires_never();
        // Nothing of the connection's is under way meanwhile: it holds itself.
        waiting_memory_ = shared_from_this();
        FileWorkers::post(
            server_.files, Responder::kMemoryWaits,
            [pool = server_.options.body_memory, bytes, session = weak_from_this(), liveness = server_.liveness] {
                constexpr std::string_view kWhat = "a request body";
                const auto deadline = base::memory_wait_deadline();
                auto share = std::make_shared<base::Result<base::MemoryShare>>(
                    pool != nullptr ? pool->reserve(bytes, kWhat, {}, deadline)
                                    : base::reserve_memory(bytes, kWhat, {}, deadline));
                std::lock_guard lock(liveness->mutex);
                if (!liveness->open) return;
                if (auto self = session.lock())
                    asio::post(self->executor(), [self, share] { self->body_memory_found(std::move(*share)); });
            });
    }

    void body_memory_found(base::Result<base::MemoryShare> share) {
        const auto self = std::move(waiting_memory_);
        if (closed_) return;
        if (!share) return refuse(server_.failure(Failure::Busy));
        body_share_ = std::move(*share);
        start_body();
    }

    void read_body() {
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        // A large body refused half way also has the allocator asked for its
        // memory back once the answer has left.
        body_bytes_ = parser_->get().body().size();
        if (ec == http::error::body_limit) return refuse(server_.failure(Failure::BodyTooLarge));
        // Short of its length, cut off, a broken chunk or too slow: nothing runs.
        if (ec) return refuse(server_.failure(Failure::IncompleteBody));
        // A chunked body has no declared size: it counts as it grows, by
        // what its buffer holds (which grows ahead of the bytes in it).
        const std::size_t size = parser_->get().body().capacity();
        if (!reserve_body(size)) return refuse(server_.failure(Failure::Busy));
        if (!body_could_fit(size)) return refuse(server_.failure(Failure::BodyTooLarge));
        if (!grow_body_share(size)) return refuse(server_.failure(Failure::Busy));
        if (!parser_->is_done()) return read_body();
        route();
    }

    // Counts this request's body as `total` bytes held, unless that would
    // pass the bound of all connections together.
    bool reserve_body(std::size_t total) {
        if (total <= held_) return true;
        const std::size_t more = total - held_;
        const std::size_t limit = server_.options.held_body_limit;
        std::size_t now = server_.held_bytes.load();
        do {
            if (more > limit || now > limit - more) return false;
        } while (!server_.held_bytes.compare_exchange_weak(now, now + more));
        held_ = total;
        return true;
    }

    void release_held() { server_.held_bytes -= std::exchange(held_, 0); }

    void refuse(Response answer) {
        answer.keep_alive = false;
        reply(std::move(answer));
    }

    void route() {
        stream_.expires_never();
        request_.body = std::move(parser_->get().body());
        body_bytes_ = request_.body.size();
        if (body_share_.bytes() > 0) request_.body_share = std::make_shared<base::MemoryShare>(std::move(body_share_));
        auto slot = std::make_shared<Responder::Slot>();
        slot->session = weak_from_this();
        slot->liveness = server_.liveness;
        slot->files = server_.files;
        // The session stays alive while its answer is out: the answer holds it.
        awaiting_ = shared_from_this();
        server_.options.route(std::move(request_), Responder(std::move(slot)));
    }

public:
    // While an answer is out, a client that closes its side is seen at once,
    // so work waiting to answer it can give up (Responder::wanted).
    void watch_peer(const std::shared_ptr<Responder::Slot>& slot) {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), slot](beast::error_code ec) {
            if (ec || self->closed_ || slot->used.load()) return;
            char byte = 0;
            const auto got = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes of a next request wait for the read after the answer.
            if (got > 0) return;
            // A wake with nothing to read yet: watch on, or a close after it
            // would go unseen and the wait would run to its own end.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_peer(slot);
            slot->peer_gone = true;
            self->close();
        });
    }

private:
    // The next piece of the source body, once the last has left.
    void pull_piece(bool keep) {
        if (closed_) return;
        if (source_left_ == 0) return after_reply({}, keep);
        const std::size_t piece_bytes = std::max<std::size_t>(server_.options.source_piece_bytes, 1);
        if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(piece_bytes);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(source_left_, piece_bytes));
        // Never a byte past the announced length, whatever the source says.
        const std::size_t got = std::min(source_->read(std::span<char>(piece_.get(), want)), want);
        if (got == 0) return after_reply(http::error::partial_message, keep);
        source_left_ -= got;
        write_piece(0, got, keep);
    }

    // Part by part, the deadline counted from the last part that left.
    void write_piece(std::size_t from, std::size_t to, bool keep) {
        stream_.expires_after(server_.options.write_deadline);
        stream_.async_write_some(asio::buffer(piece_.get() + from, to - from),
                                 [self = shared_from_this(), from, to, keep](beast::error_code ec, std::size_t n) {
                                     if (ec) return self->after_reply(ec, keep);
                                     if (from + n < to) return self->write_piece(from + n, to, keep);
                                     self->pull_piece(keep);
                                 });
    }

    // As much of the file as the socket takes now, then again once it is
    // writable; the deadline counts from the last byte that left. The move
    // itself runs on a file thread: a file that stops answering holds that
    // thread and this answer, never the loop.
    void send_from_file(bool keep) {
        if (closed_) return;
        if (source_left_ == 0) return after_reply({}, keep);
        if (!file_move_) {
            auto& socket = stream_.socket();
            beast::error_code ec;
            socket.native_non_blocking(true, ec);
            if (ec) return after_reply(ec, keep);
            file_move_ = std::make_shared<FileMove>(source_, file_->fd, socket.native_handle());
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(source_left_, kFileTurnBytes));
        // Held while the thread moves, and let go by a close.
        moving_ = shared_from_this();
        // A move counts as a read of the file: one that has not come back
        // for the whole stall time waits on a file system that stopped
        // answering, and the answer ends there.
        const auto round = ++wait_round_;
        stall_.expires_after(server_.options.file_stall);
        stall_.async_wait([self = shared_from_this(), round](beast::error_code timer_ec) {
            if (timer_ec || self->wait_round_ != round || !self->moving_ || self->closed_) return;
            if (self->server_.options.on_file_stall)
                self->server_.options.on_file_stall(self->peer_, self->parser_ && self->parser_->is_header_done()
                                                                     ? std::string(self->parser_->get().target())
                                                                     : std::string());
            self->close();
        });
        FileWorkers::post(server_.files, file_->device,
                          [move = file_move_, offset = file_->offset, want, session = weak_from_this(),
                           liveness = server_.liveness, keep] {
                              auto at = static_cast<off_t>(offset);
                              ssize_t sent = 0;
                              do {
                                  sent = ::sendfile(move->socket, move->file, &at, want);
                              } while (sent < 0 && errno == EINTR);
                              const int error = sent < 0 ? errno : 0;
                              std::lock_guard lock(liveness->mutex);
                              if (!liveness->open) return;
                              if (auto self = session.lock())
                                  asio::post(self->executor(),
                                             [self, sent, error, keep] { self->file_sent(sent, error, keep); });
                          });
    }

    // On the loop, after a move on a file thread.
    void file_sent(ssize_t sent, int error, bool keep) {
        moving_.reset();
        ++wait_round_;
        stall_.cancel();
        if (closed_) return;
        if (sent > 0) {
            file_->offset += static_cast<std::uint64_t>(sent);
            source_left_ -= static_cast<std::uint64_t>(sent);
            return send_from_file(keep);
        }
        if (sent == 0) return after_reply(http::error::partial_message, keep);  // the file ended early
        if (error != EAGAIN && error != EWOULDBLOCK)
            return after_reply(beast::error_code(error, beast::system_category()), keep);
        const auto round = ++wait_round_;
        stall_.expires_after(server_.options.write_deadline);
        stall_.async_wait([self = shared_from_this(), round](beast::error_code timer_ec) {
            if (!timer_ec && self->wait_round_ == round) self->close();  // nothing moved for the whole deadline
        });
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this(), keep](beast::error_code wait_ec) {
                                        ++self->wait_round_;
                                        self->stall_.cancel();
                                        if (wait_ec) return self->after_reply(wait_ec, keep);
                                        self->send_from_file(keep);
                                    });
    }

    void release_source() {
        source_.reset();
        piece_.reset();
        file_.reset();
        file_move_.reset();
        source_left_ = 0;
    }

    void after_reply(beast::error_code ec, bool keep) {
        hold_.reset();
        release_source();
        if (server_.options.on_completed) {
            Completed done;
            done.peer = peer_;
            done.status = status_;
            if (parser_ && parser_->is_header_done()) {
                const auto& head = parser_->get();
                done.method = std::string(head.method_string());
                done.target = std::string(head.target());
                done.version = head.version();
                if (auto it = head.find(http::field::referer); it != head.end())
                    done.referer = std::string(it->value());
                if (auto it = head.find(http::field::user_agent); it != head.end())
                    done.user_agent = std::string(it->value());
            }
            done.elapsed = std::chrono::steady_clock::now() - request_.received;
            server_.options.on_completed(done);
        }
        parser_.reset();
        release_held();
        body_share_ = {};
        if (std::exchange(body_bytes_, 0) >= server_.options.trim_after_bytes) ::malloc_trim(0);
        if (ec) return close();
        if (!keep) return linger_close();
        read_header();
    }

    // A client refused early may still be sending its body; closing at once
    // would reset the connection and could destroy the answer before the
    // client reads it. The rest is read and dropped for a short while.
    void linger_close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    // The client sends nothing on a stream; a read that ends means it went
    // away, and the stream ends at once.
    void watch_client() {
        stream_.socket().async_read_some(asio::buffer(discard_),
                                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                             if (ec) return self->close();
                                             self->watch_client();
                                         });
    }

    void arm_idle() {
        idle_.expires_after(stream_options_.idle);
        idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (self->pieces_.empty() && !self->stream_options_.idle_piece.empty()) {
                self->pieces_.push_back(self->stream_options_.idle_piece);
                self->write_pieces();
            }
            self->arm_idle();
        });
    }

    void write_pieces() {
        if (writing_ || pieces_.empty() || closed_) return;
        writing_ = true;
        stream_.expires_after(server_.options.write_deadline);
        asio::async_write(stream_, asio::buffer(pieces_.front()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              self->pieces_.pop_front();
                              // Reads of a stream wait without a deadline.
                              self->stream_.expires_never();
                              if (self->pieces_.empty() && self->stream_options_.on_drained)
                                  self->stream_options_.on_drained();
                              self->write_pieces();
                          });
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    int status_ = 0;
    std::size_t body_bytes_ = 0;
    std::size_t held_ = 0;          // of the bound on body bytes held at once
    base::MemoryShare body_share_;  // until the request goes to the route
    std::shared_ptr<void> hold_;
    // The body being pulled, the bytes it still owes and the piece in flight.
    std::shared_ptr<BodySource> source_;
    std::uint64_t source_left_ = 0;
    std::unique_ptr<char[]> piece_;
    std::optional<BodySource::Descriptor> file_;  // when the source named its file
    std::shared_ptr<FileMove> file_move_;         // what the file threads use for it
    std::shared_ptr<Session> moving_;             // self, while a file thread moves
    std::shared_ptr<Session> waiting_memory_;     // self, while a body waits for its share
    std::uint64_t wait_round_ = 0;                // which wait for the socket the stall timer belongs to
    asio::steady_timer stall_{stream_.get_executor()};
    std::shared_ptr<Session> awaiting_;  // self, while an answer is out
    bool closed_ = false;
    // Stream.
    bool streaming_ = false;
    bool writing_ = false;
    StreamOptions stream_options_;
    std::deque<std::string> pieces_;
    std::array<char, 16 * 1024> discard_{};
    asio::steady_timer idle_{stream_.get_executor()};
};

Responder::Slot::~Slot() {
    if (used.load()) return;
    // Dropped unanswered: close rather than leave the client waiting forever.
    std::lock_guard lock(liveness->mutex);
    if (!liveness->open) return;
    if (auto self = session.lock()) asio::post(self->executor(), [self] { self->close(); });
}

void Responder::reply(Response response) const {
    if (slot_->used.exchange(true)) return;
    std::lock_guard lock(slot_->liveness->mutex);
    if (!slot_->liveness->open) return;
    auto self = slot_->session.lock();
    if (!self) return;
    asio::post(self->executor(),
               [self, response = std::move(response)]() mutable { self->reply(std::move(response)); });
}

bool Responder::wanted() const {
    if (slot_->peer_gone.load() || slot_->used.load()) return false;
    std::lock_guard lock(slot_->liveness->mutex);
    return slot_->liveness->open;
}

void Responder::end_when_peer_closes() const {
    if (auto self = slot_->session.lock()) self->watch_peer(slot_);
}

void Responder::run_off_loop(std::function<void()> work, std::uint64_t device) const {
    FileWorkers::post(slot_->files, device, std::move(work));
}

std::shared_ptr<Stream> Responder::open_stream(StreamOptions options) const {
    slot_->used = true;
    auto self = slot_->session.lock();
    if (!self) return nullptr;
    return self->open_stream(std::move(options));
}

// The loopback peer's socket is found by the connection's two ends; one
// that cannot be found counts as another user's.
bool Server::Impl::peer_is_own_user(const tcp::socket& socket, const tcp::endpoint& peer) const {
    beast::error_code local_error;
    const auto ours = ipv4_endpoint(socket.local_endpoint(local_error));
    const auto theirs = ipv4_endpoint(peer);
    if (local_error || !ours || !theirs) return false;
    const auto owner = options.peer_owner ? options.peer_owner(*ours, *theirs) : peer_socket_owner(*ours, *theirs);
    return owner && *owner == ::geteuid();
}

void Server::Impl::accept() {
    acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            beast::error_code peer_error;
            const auto peer = socket.remote_endpoint(peer_error);
            if (peer_error || (options.same_user_only && !peer_is_own_user(socket, peer))) {
                // At once and with a reset: nothing held, no wait left behind.
                beast::error_code ignored;
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
            } else if (connections.load() >= connection_cap) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                // The accept itself cannot ask for it; a child started later
                // must not keep this client's connection open.
                ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
                // Answers are small: without it a reply can wait for the
                // client's delayed acknowledgement (tens of milliseconds).
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                auto session = std::make_shared<Session>(*this, std::move(socket), endpoint_text(peer));
                {
                    std::lock_guard lock(sessions_mutex);
                    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
                    sessions.push_back(session);
                }
                session->start();
            }
        } else if (is_resource_shortage(ec)) {
            // The waiting client stays ready: accepting again at once would
            // fail again at once, on every loop thread, until it leaves.
            accept_pause.expires_after(kAcceptPause);
            accept_pause.async_wait([this](beast::error_code wait_error) {
                if (!wait_error && acceptor.is_open()) accept();
            });
            return;
        }
        accept();
    });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    {
        std::lock_guard lock(impl_->liveness->mutex);
        impl_->liveness->open = false;
    }
    // A file thread still in a stalled file is not waited for.
    impl_->files->close();
    impl_->loop.stop();
    for (auto& thread : impl_->threads) thread.join();
    // The loop has stopped: nothing else touches a session now.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (const auto& weak : impl_->sessions) {
        if (auto session = weak.lock()) session->close();
    }
}

std::uint16_t Server::port() const {
    return impl_->port;
}

std::size_t Server::held_body_bytes() const {
    return impl_->held_bytes.load();
}

void Server::stop_accepting() {
    Impl* impl = impl_.get();
    if (impl->loop.get_executor().running_in_this_thread()) {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        return;
    }
    // The close runs on the loop, beside the accept it cancels; the caller
    // waits for it, so a connection tried after this returns is refused, not
    // taken by a listener that has not closed yet. The loop only moves bytes,
    // so the wait is short; it is bounded all the same.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(impl->acceptor.get_executor(), [impl, closed] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        closed->set_value();
    });
    const base::ScopedBlockingCall blocking("a server's close");
    done.wait_for(std::chrono::seconds(10));
}

base::Expected<std::unique_ptr<Server>, OpenError> Server::open(Options options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->files->limit = std::max<std::size_t>(impl->options.file_threads, 1);
    impl->files->per_device = std::max<std::size_t>(impl->options.file_threads_per_device, 1);
    impl->connection_cap = std::min(impl->options.max_connections, descriptor_connection_budget());
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->options.port);
    // Close-on-exec from the start: a child holding the listening socket
    // would keep the port taken, and answering nothing, after we are gone.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) return std::unexpected(OpenError{false, base::os_error_text(errno)});
    impl->acceptor.assign(endpoint.protocol(), listener, ec);
    if (ec) ::close(listener);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return std::unexpected(OpenError{false, ec.message()});
    impl->acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(OpenError{true, ec.message()});
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(OpenError{false, ec.message()});
    impl->port = impl->acceptor.local_endpoint().port();
    Impl* self = impl.get();
    self->accept();
    for (int i = 0; i < self->options.loop_threads; ++i) {
        self->threads.emplace_back([self] {
            block_broken_pipe_signal();
            self->loop.run();
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace quorvane::http_server
