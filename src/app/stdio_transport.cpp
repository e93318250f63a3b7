#include "app/stdio_transport.hpp"

#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "app/config.hpp"
#include "app/control.hpp"
#include "app/transport_lines.hpp"
#include "base/blocking.hpp"
#include "base/shortened_wait.hpp"
#include "codec/codec.hpp"
#include "codec/kept.hpp"
#include "codec/tree_bound.hpp"
#include "log/log.hpp"

namespace quorvane::app {
namespace {

using codec::Json;

// A host that reads nothing this long while a stream waits is noted in the
// log; tests shorten it (QUORVANE_HOST_STALL_SECONDS).
std::chrono::seconds host_stall_notice() {
    static const std::chrono::seconds notice =
        base::shortened_wait("QUORVANE_HOST_STALL_SECONDS", std::chrono::seconds(60));
    return notice;
}

// A line buffer grown by one large request is given back afterwards, and so
// is what the workers freed of it: glibc keeps an arena per thread and gives
// nothing back by itself.
constexpr std::size_t kShrinkAfterBytes = 1024 * 1024;

// Whether the host has ended the input, though lines may still wait unread:
// the writing end of a pipe closed, a socket closed or half-closed, a file
// read to its end.
bool input_has_ended(int fd) {
    pollfd input{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) return true;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at >= info.st_size;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The id of a whole line refused before its parse, so the host can match
// the error to its call: only the id is built, not the line's tree. "null"
// when the line has none to read.
std::string refused_line_id(std::string_view line) {
    static const codec::KeptValues kId{"/id"};
    auto kept = codec::parse_json_kept(line, kId);
    if (!kept || !kept->is_object()) return "null";
    const auto id = kept->find("id");
    return id == kept->end() ? "null" : codec::write_json(*id);
}

// On the reader: room in `share` for `bytes` of a line, waited for holding
// nothing when there is none now; the refusal or the failed wait's text when
// there is none.
base::Status room_for_line(base::MemoryShare& share, std::uint64_t bytes) {
    auto grown = grow_call_share(share, bytes);
    if (!grown) return std::unexpected(std::move(grown.error()));
    if (*grown) return {};
    // A share that holds memory never waits to grow: it goes back, and the
    // whole is waited for holding nothing. The bytes read so far stay where
    // they are meanwhile; the host's writes wait until there is room.
    share = {};
    auto waited = call_input_memory().reserve(bytes, kCallInput, {}, base::memory_wait_deadline());
    if (!waited) return std::unexpected(std::move(waited.error()));
    share = std::move(*waited);
    return {};
}

}  // namespace

StdioTransport::StdioTransport(desktop::HeadlessShell& shell, int in, std::FILE* out,
                               std::function<void()> on_input_end, std::function<void()> on_output_gone)
    : shell_(shell),
      in_(in),
      out_(::fileno(out)),
      on_input_end_(std::move(on_input_end)),
      on_output_gone_(std::move(on_output_gone)),
      lines_out_({.max_bytes = kMaxQueuedDeltaBytes,
                  .stall_limit = host_stall_notice(),
                  .on_stalled =
                      [] {
                          log::warn(kLogTarget,
                                    "the host has read nothing for {} s while a stream waits; its lines are kept "
                                    "until it reads or closes its end",
                                    host_stall_notice().count());
                      },
                  .cut_off_when_stalled = false}) {
    listener_id_ = shell_.add_listener({
        .on_event = [this](std::string_view window, std::string_view event,
                           std::string_view payload) { write_line(event_line(window, event, payload)); },
        .on_channel =
            [this](std::string_view, std::uint32_t channel, std::string_view message) {
                std::string line = channel_line(channel, message);
                if (auto delta = split_delta_line(line)) return lines_out_.push_delta(channel, std::move(*delta));
                write_line(std::move(line));
            },
        .on_event_when_room =
            [this](std::string_view window, std::string_view event, std::string_view payload,
                   const std::shared_ptr<base::MemoryShare>& share, std::chrono::steady_clock::time_point since,
                   std::chrono::milliseconds patience, std::stop_token stop) {
                using Delivery = desktop::HeadlessShell::Delivery;
                // The line is a copy of the payload, held until it is written.
                if (!count_event_copy(share, payload.size() + kEventLineRoom)) {
                    log::warn(kLogTarget, "an event {} of {} bytes found no room in the memory budget", event,
                              payload.size());
                    return Delivery::NoRoom;
                }
                switch (lines_out_.push_when_room({.head = event_line(window, event, payload),
                                                   .body = {},
                                                   .tail = {},
                                                   .ends_call = false,
                                                   .hold = share},
                                                  since, patience, std::move(stop))) {
                    case EventQueue::Offered::Queued: return Delivery::Taken;
                    case EventQueue::Offered::NoRoom: return Delivery::NoRoom;
                    // A host cut off reads nothing more: as with no reader at all.
                    case EventQueue::Offered::Closed: return Delivery::NoReader;
                }
                return Delivery::NoReader;
            },
    });
}

StdioTransport::~StdioTransport() {
    // A delta waiting for room returns before the listener goes.
    lines_out_.close();
    shell_.remove_listener(listener_id_);
    // The reader may sit in a blocking read of an input that never ends, the
    // writer in a write to a host that never reads; they only touch this
    // object while the process runs, so let them go.
    if (reader_.joinable()) reader_.detach();
    if (writer_.joinable()) writer_.detach();
}

void StdioTransport::start() {
    writer_ = std::thread([this] { write_out(); });
    reader_ = std::thread([this] {
        std::string pending;
        // The line's share of the memory budget, from its first byte on.
        base::MemoryShare share;
        // A line skipped unread to its end: its size so far, and why when
        // the budget refused it (an oversized one keeps its own error).
        bool skipping = false;
        std::uint64_t skipped = 0;
        std::string refusal;
        const auto skip = [&](std::string why) {
            skipping = true;
            skipped = pending.size();
            refusal = std::move(why);
            std::string().swap(pending);
            share = {};
        };
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(in_, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view input(chunk, static_cast<std::size_t>(n));
            while (!input.empty()) {
                const auto end = input.find('\n');
                const std::string_view part = input.substr(0, end);
                if (skipping) {
                    skipped += part.size();
                } else if (pending.size() + part.size() > kMaxRequestBytes) {
                    skip({});
                    skipped += part.size();
                } else if (auto room = room_for_line(share, pending.size() + part.size()); !room) {
                    skip(std::move(room.error()));
                    skipped += part.size();
                } else {
                    pending.append(part);
                }
                if (end == std::string_view::npos) break;
                input.remove_prefix(end + 1);
                if (skipping) {
                    // The rest of a line too large, or with no room, was skipped unread.
                    // One that could never fit is named with its whole size.
                    if (!call_input_memory().could_fit(skipped))
                        refusal = call_input_memory().refusal(kCallInput, skipped);
                    write_line(skipped > kMaxRequestBytes || refusal.empty()
                                   ? std::string("{\"id\":null,\"ok\":false,\"error\":\"invalid request: the line is "
                                                 "larger than 134217728 bytes\"}")
                                   : "{\"id\":null,\"ok\":false,\"error\":" +
                                         codec::to_text("invalid request: " + refusal) + "}");
                    skipping = false;
                    skipped = 0;
                } else {
                    // A host that does not read its answers gets no more
                    // calls taken until it does.
                    wait_for_room();
                    take_whole_line(pending, std::move(share));
                }
                if (pending.capacity() > kShrinkAfterBytes) std::string().swap(pending);
                pending.clear();
                share = {};
            }
        }
        if (!pending.empty() && !skipping) take_whole_line(pending, std::move(share));
        share = {};
        (void)mark_input_ended();
        {
            std::lock_guard lock(state_mutex_);
            reader_done_ = true;
            state_changed_.notify_all();
        }
        if (on_input_end_) on_input_end_();
    });
}

void StdioTransport::take_whole_line(std::string_view line, base::MemoryShare share) {
    // The tree the parse builds is counted before it is built.
    const std::uint64_t tree = codec::scan_text_shape(line).tree_bytes();
    if (auto room = room_for_line(share, line.size() + tree); !room) {
        write_line("{\"id\":" + refused_line_id(line) +
                   ",\"ok\":false,\"error\":" + codec::to_text("invalid request: " + room.error()) + "}");
        return;
    }
    if (line.size() >= kShrinkAfterBytes) trim_due_ = true;
    // Handing a call over must not wait: later lines wait behind it.
    const base::ScopedDisallowBlocking delivering;
    take_line(line, std::move(share), tree);
}

bool StdioTransport::mark_input_ended() {
    std::lock_guard lock(state_mutex_);
    const bool first = !input_ended_;
    input_ended_ = true;
    state_changed_.notify_all();
    return first;
}

void StdioTransport::wait_for_room() {
    // Only what the host holds back counts: lines written for it and not yet
    // read. Calls still running are bounded by their lanes; counting them
    // here closed the door on a host that reads every line, behind waits
    // that answer when the page or a service does.
    const auto roomy = [](std::size_t queued_bytes, std::size_t queued_lines) {
        return queued_lines < kMaxUnreadLines && queued_bytes < kMaxQueuedBytes;
    };
    while (!lines_out_.wait_until(roomy, std::chrono::milliseconds(200))) {
        // The host may have ended its input while it reads nothing: the stop
        // begins now, not once the lines still unread are taken. Those are
        // still calls, taken as the host reads.
        if (!input_has_ended(in_)) continue;
        if (mark_input_ended() && on_input_end_) on_input_end_();
    }
}

void StdioTransport::write_line(std::string line) {
    (void)lines_out_.push({.head = std::move(line), .body = {}, .tail = {}, .ends_call = false});
}

namespace {

constexpr char kNewline = '\n';
constexpr std::size_t kBytesPerWrite = 64 * 1024;

enum class Written { All, HostGone, Settled };

// Writes every byte of `parts` (lines, each ending with the part kNewline) to
// `fd`, waiting while it is full. Once `settle` is set, only the rest of the
// line under way goes out: the host never sees a line cut short.
Written write_lines(int fd, std::span<iovec> parts, const std::atomic<bool>& settle) {
    bool at_line_start = true;
    bool last_line = false;
    while (!parts.empty()) {
        if (!last_line && settle.load()) {
            if (at_line_start) return Written::Settled;
            const auto end = std::ranges::find_if(parts, [](const iovec& part) { return part.iov_base == &kNewline; });
            parts = parts.first(static_cast<std::size_t>(end - parts.begin()) + 1);
            last_line = true;
        }
        // Whole lines up to a modest size per call: a blocking write returns
        // only once all it was given is out, and the check above must come
        // between lines.
        std::size_t count = 0;
        std::size_t bytes = 0;
        while (count < parts.size() && count < IOV_MAX) {
            bytes += parts[count].iov_len;
            if (parts[count++].iov_base == &kNewline && bytes >= kBytesPerWrite) break;
        }
        const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{fd, POLLOUT, 0};
            (void)::poll(&output, 1, 200);
            continue;
        }
        if (n <= 0) return Written::HostGone;
        auto left = static_cast<std::size_t>(n);
        while (!parts.empty() && left >= parts.front().iov_len) {
            left -= parts.front().iov_len;
            at_line_start = parts.front().iov_base == &kNewline;
            parts = parts.subspan(1);
        }
        if (left > 0) {
            parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
            parts.front().iov_len -= left;
            at_line_start = false;
        }
    }
    return last_line ? Written::Settled : Written::All;
}

}  // namespace

void StdioTransport::write_out() {
    constexpr std::size_t kBatchLines = 256;
    std::vector<iovec> parts;
    while (lines_out_.wait_for_lines()) {
        if (settle_.load()) {
            // Nothing more goes out; the process is about to end.
            const base::ScopedBlockingCall blocking("the writer's rest until the process ends");
            std::unique_lock lock(state_mutex_);
            state_changed_.wait(lock, [] { return false; });
        }
        // The lines of a batch stay queued (and counted) until they are out;
        // others only append meanwhile, which moves none of them.
        parts.clear();
        lines_out_.begin_write(kBatchLines, std::numeric_limits<std::size_t>::max(), [&parts](const QueuedLine& line) {
            for (const std::string* piece : {&line.head, &line.body, &line.tail}) {
                if (!piece->empty()) parts.push_back({const_cast<char*>(piece->data()), piece->size()});
            }
            parts.push_back({const_cast<char*>(&kNewline), 1});
        });
        bool gone_before = false;
        {
            std::lock_guard lock(state_mutex_);
            gone_before = output_gone_;
            writing_ = true;
        }
        // A host gone: the lines are dropped, as nobody can read them.
        const Written written = gone_before ? Written::HostGone : write_lines(out_, parts, settle_);
        bool gone_now = false;
        {
            std::unique_lock lock(state_mutex_);
            writing_ = false;
            state_changed_.notify_all();
            // Nothing more goes out; the process is about to end.
            if (written == Written::Settled) {
                const base::ScopedBlockingCall blocking("the writer's rest until the process ends");
                state_changed_.wait(lock, [] { return false; });
            }
            gone_now = written == Written::HostGone && !gone_before;
            output_gone_ = output_gone_ || gone_now;
        }
        const std::size_t ended = lines_out_.end_write();
        calls_.end(ended);
        if (ended > 0 && trim_due_.exchange(false)) ::malloc_trim(0);
        // The host left: the orderly stop begins, as at the end of the input.
        if (gone_now && on_output_gone_) on_output_gone_();
        lines_out_.notify();
    }
}

void StdioTransport::handle_line(std::string_view line) {
    take_line(line, {}, 0);
}

void StdioTransport::take_line(std::string_view line, base::MemoryShare share, std::uint64_t tree_bytes) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto request = codec::parse_json(line);
    // The text goes once the reader is back; the tree stays with the call.
    share.shrink_to(tree_bytes);
    if (!request || !request->is_object()) {
        const std::string reason = request ? std::string("a request must be a JSON object") : request.error().text();
        write_line("{\"id\":null,\"ok\":false,\"error\":" + codec::to_text("invalid request: " + reason) + "}");
        return;
    }
    if (request->contains("control")) {
        handle_control(*request);
        return;
    }
    const std::string id = codec::write_json(request->value("id", Json(nullptr)));
    auto command = text_member(*request, "cmd");
    if (!command) {
        write_line("{\"id\":" + id + ",\"ok\":false,\"error\":\"invalid request: `cmd` must be a string\"}");
        return;
    }
    shell::Invocation invocation;
    invocation.command = std::move(*command);
    // Moved, not copied: the share counts one tree.
    if (auto args = request->find("args"); args != request->end()) invocation.args = std::move(*args);
    invocation.window_label = text_member(*request, "window").value_or("main");
    if (!calls_.try_begin()) {
        write_line("{\"id\":" + id + ",\"ok\":false,\"error\":" + std::string(kShuttingDownError) + "}");
        return;
    }
    // The call ends once its answer is out; its share goes then.
    auto held = std::make_shared<base::MemoryShare>(std::move(share));
    invocation.responder = shell::Responder([this, id, held = std::move(held)](shell::Answer answer) {
        // The answer's share stays with its text until the line is written.
        auto out = std::move(answer).take();
        std::string head = "{\"id\":" + id + (out.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
        // Kept until the host reads it, however long it pauses: an answer
        // small enough to take no share of its own is counted here, past the
        // budget if need be, so what waits for the host holds the other
        // buffers back.
        if (!out.hold)
            out.hold = std::make_shared<base::MemoryShare>(base::count_kept_memory(head.size() + out.text.size() + 1));
        const bool queued = lines_out_.push({.head = std::move(head),
                                             .body = std::move(out.text),
                                             .tail = "}",
                                             .ends_call = true,
                                             .hold = held_together(held, std::move(out.hold))});
        // Cut off from a host that stopped reading: nobody waits for it.
        if (!queued) calls_.end(1);
    });
    shell_.deliver(std::move(invocation));
}

bool StdioTransport::stop_and_drain(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        // Every line the host wrote before the end of its input is a call.
        const base::ScopedBlockingCall blocking("the reader to take the last lines");
        std::unique_lock lock(state_mutex_);
        if (input_ended_) (void)state_changed_.wait_until(lock, deadline, [this] { return reader_done_; });
    }
    calls_.stop_accepting();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool answered = calls_.wait_idle(std::max(left, std::chrono::milliseconds(0)));
    (void)wait_written(std::nullopt);
    return answered;
}

bool StdioTransport::wait_written(std::optional<std::chrono::milliseconds> limit) {
    return lines_out_.wait_empty(limit);
}

void StdioTransport::settle_output(std::chrono::milliseconds limit) {
    const base::ScopedBlockingCall blocking("the line under way to end");
    std::unique_lock lock(state_mutex_);
    settle_ = true;
    state_changed_.notify_all();
    (void)state_changed_.wait_for(lock, limit, [this] { return !writing_; });
}

void StdioTransport::handle_control(const Json& request) {
    auto applied = apply_control(shell_, request, [this](std::string line) { write_line(line); });
    if (!applied) write_line("{\"id\":null,\"ok\":false,\"error\":" + codec::to_text(applied.error()) + "}");
}

}  // namespace quorvane::app
