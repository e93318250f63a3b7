#include "app/stdio_transport.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/control.hpp"
#include "app/transport_lines.hpp"
#include "codec/codec.hpp"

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
    : shell_(shell), in_(in), out_(out), on_input_end_(std::move(on_input_end)) {
    listener_id_ = shell_.add_listener({
        .on_event = [this](std::string_view window, std::string_view event,
                           std::string_view payload) { write_line(event_line(window, event, payload)); },
        .on_channel = [this](std::string_view, std::uint32_t channel,
                             std::string_view message) { write_line(channel_line(channel, message)); },
    });
}

StdioTransport::~StdioTransport() {
    shell_.remove_listener(listener_id_);
    // The reader may sit in a blocking read of an input that never ends; it
    // only touches this object while the process runs, so let it go.
    if (reader_.joinable()) reader_.detach();
}

void StdioTransport::start() {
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

void StdioTransport::write_line(const std::string& line) {
    write_line({std::string_view(line)});
}

void StdioTransport::write_line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(out_mutex_);
    for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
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
    invocation.responder = shell::Responder([this, id](shell::Answer answer) {
        write_line(
            {"{\"id\":", id, answer.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":", answer.json, "}"});
        calls_.end();
    });
    shell_.deliver(std::move(invocation));
}

bool StdioTransport::stop_and_drain(std::chrono::milliseconds limit) {
    calls_.stop_accepting();
    return calls_.wait_idle(limit);
}

void StdioTransport::handle_control(const Json& request) {
    auto applied = apply_control(shell_, request, [this](std::string line) { write_line(line); });
    if (!applied) write_line("{\"id\":null,\"ok\":false,\"error\":" + codec::to_text(applied.error()) + "}");
}

}  // namespace quorvane::app
