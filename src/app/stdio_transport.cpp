#include "app/stdio_transport.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <sys/uio.h>

#include "app/config.hpp"
#include "app/control.hpp"
#include "app/transport_lines.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"

namespace quorvane::app {
namespace {

using codec::Json;

// A line buffer grown by one large request is given back afterwards.
constexpr std::size_t kShrinkAfterBytes = 1024 * 1024;

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

StdioTransport::StdioTransport(desktop::HeadlessShell& shell, int in, std::FILE* out,
                               std::function<void()> on_input_end)
    : shell_(shell),
      in_(in),
      out_(::fileno(out)),
      on_input_end_(std::move(on_input_end)),
      lines_out_({.max_bytes = kMaxQueuedDeltaBytes, .stall_limit = kHostStallLimit, .on_stalled = [this] {
                      log::warn(kLogTarget, "the host read nothing for {} s while a stream waited; stopping",
                                std::chrono::duration_cast<std::chrono::seconds>(kHostStallLimit).count());
                      if (on_input_end_) on_input_end_();
                  }}) {
    listener_id_ = shell_.add_listener({
        .on_event = [this](std::string_view window, std::string_view event,
                           std::string_view payload) { write_line(event_line(window, event, payload)); },
        .on_channel =
            [this](std::string_view, std::uint32_t channel, std::string_view message) {
                std::string line = channel_line(channel, message);
                if (auto delta = split_delta_line(line)) return lines_out_.push_delta(channel, std::move(*delta));
                write_line(std::move(line));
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
        bool oversized = false;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(in_, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view input(chunk, static_cast<std::size_t>(n));
            while (!input.empty()) {
                const auto end = input.find('\n');
                const std::string_view part = input.substr(0, end);
                if (!oversized) pending.append(part);
                if (pending.size() > kMaxRequestBytes) {
                    // The rest of an oversized line is skipped unread.
                    oversized = true;
                    std::string().swap(pending);
                }
                if (end == std::string_view::npos) break;
                input.remove_prefix(end + 1);
                if (oversized) {
                    write_line(
                        "{\"id\":null,\"ok\":false,\"error\":\"invalid request: the line is larger than "
                        "134217728 bytes\"}");
                    oversized = false;
                } else {
                    // A host that does not read its answers gets no more
                    // calls taken until it does.
                    if (wait_for_room() && on_input_end_) on_input_end_();
                    handle_line(pending);
                }
                if (pending.capacity() > kShrinkAfterBytes) std::string().swap(pending);
                pending.clear();
            }
        }
        if (!pending.empty() && !oversized) handle_line(pending);
        if (on_input_end_) on_input_end_();
    });
}

bool StdioTransport::wait_for_room() {
    const auto roomy = [this](std::size_t queued) {
        return calls_.pending() < kMaxUnwrittenCalls && queued < kMaxQueuedBytes;
    };
    bool hung_up = false;
    while (!lines_out_.wait_until(roomy, std::chrono::milliseconds(200))) {
        // The host may have closed its end while it reads nothing: the stop
        // begins now, not once the lines still in the pipe are read.
        pollfd input{in_, 0, 0};
        if (!hung_up && ::poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR)) != 0) hung_up = true;
        if (hung_up) break;
    }
    return hung_up;
}

void StdioTransport::write_line(std::string line) {
    (void)lines_out_.push({.head = std::move(line), .body = {}, .tail = {}, .ends_call = false});
}

namespace {

// Writes every byte of `parts` to `fd`, waiting while it is full; false when
// the host is gone.
bool write_all(int fd, std::span<iovec> parts) {
    while (!parts.empty()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size(), IOV_MAX));
        const ssize_t n = ::writev(fd, parts.data(), count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{fd, POLLOUT, 0};
            (void)::poll(&output, 1, -1);
            continue;
        }
        if (n <= 0) return false;
        auto left = static_cast<std::size_t>(n);
        while (!parts.empty() && left >= parts.front().iov_len) {
            left -= parts.front().iov_len;
            parts = parts.subspan(1);
        }
        if (left > 0) {
            parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
            parts.front().iov_len -= left;
        }
    }
    return true;
}

}  // namespace

void StdioTransport::write_out() {
    static constexpr char kNewline = '\n';
    constexpr std::size_t kBatchLines = 256;
    std::vector<iovec> parts;
    while (lines_out_.wait_for_lines()) {
        // The lines of a batch stay queued (and counted) until they are out;
        // others only append meanwhile, which moves none of them.
        parts.clear();
        lines_out_.begin_write(kBatchLines, std::numeric_limits<std::size_t>::max(), [&parts](const QueuedLine& line) {
            for (const std::string* piece : {&line.head, &line.body, &line.tail}) {
                if (!piece->empty()) parts.push_back({const_cast<char*>(piece->data()), piece->size()});
            }
            parts.push_back({const_cast<char*>(&kNewline), 1});
        });
        // A host gone: the lines are dropped, as nobody can read them.
        (void)write_all(out_, parts);
        calls_.end(lines_out_.end_write());
        lines_out_.notify();
    }
}

void StdioTransport::handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto request = codec::parse_json(line);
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
    invocation.args = request->value("args", Json::object());
    invocation.window_label = text_member(*request, "window").value_or("main");
    if (!calls_.try_begin()) {
        write_line("{\"id\":" + id + ",\"ok\":false,\"error\":" + std::string(kShuttingDownError) + "}");
        return;
    }
    // The call ends once its answer is out.
    invocation.responder = shell::Responder([this, id](shell::Answer answer) {
        const bool queued = lines_out_.push(
            {.head = "{\"id\":" + id + (answer.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":"),
             .body = std::move(answer.json),
             .tail = "}",
             .ends_call = true});
        // Cut off from a host that stopped reading: nobody waits for it.
        if (!queued) calls_.end(1);
    });
    shell_.deliver(std::move(invocation));
}

bool StdioTransport::stop_and_drain(std::chrono::milliseconds limit) {
    calls_.stop_accepting();
    const bool answered = calls_.wait_idle(limit);
    (void)wait_written(std::nullopt);
    return answered;
}

bool StdioTransport::wait_written(std::optional<std::chrono::milliseconds> limit) {
    return lines_out_.wait_empty(limit);
}

void StdioTransport::handle_control(const Json& request) {
    auto applied = apply_control(shell_, request, [this](std::string line) { write_line(line); });
    if (!applied) write_line("{\"id\":null,\"ok\":false,\"error\":" + codec::to_text(applied.error()) + "}");
}

}  // namespace quorvane::app
