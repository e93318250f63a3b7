#include "net/exchange.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include <fmt/format.h>

#include "base/counted_bytes.hpp"
#include "net/body_limit.hpp"
#include "net/body_text.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::net {

namespace {

// The share a body of unknown length starts with.
constexpr std::uint64_t kFirstCountedBytes = std::uint64_t{64} << 10;

// A declared length holds its promise while its bytes come at the floor
// rate at least, averaged from the first byte's room on and judged once the
// grace is over: a service that declares much and sends a trickle would
// otherwise hold every other answer back until the wait for memory gives up.
constexpr std::chrono::seconds kPromiseGrace{5};
constexpr std::uint64_t kPromiseFloorBytesPerSecond = std::uint64_t{16} << 10;
// How often a body that holds a promise is looked at while nothing comes.
constexpr std::chrono::milliseconds kPromiseLook{500};

// Whether a body of `arrived` bytes `since` its start still keeps its promise.
bool keeps_promise(std::uint64_t arrived, std::chrono::steady_clock::duration since) {
    if (since < kPromiseGrace) return true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return arrived >= kPromiseFloorBytesPerSecond * static_cast<std::uint64_t>(ms) / 1000;
}

HttpError no_room(std::uint64_t read) {
    return {HttpErrorKind::TooLarge,
            fmt::format("response body passed {} bytes while the memory budget had no room for more", read)};
}

}  // namespace

HttpResult<ExchangeAnswer> exchange(const HttpClient& client, const HttpRequest& request, const CancelToken& cancel,
                                    std::uint64_t max_body) {
    CancelToken either;
    auto on_shutdown = process_shutdown_token().on_cancel([either]() mutable { either.cancel(); });
    auto on_cancel = cancel.on_cancel([either]() mutable { either.cancel(); });
    auto stream = client.open(request, either);
    RETURN_IF_ERROR(stream);
    return ExchangeAnswer{stream->head(), stream->read_capped(max_body)};
}

HttpResult<ExchangeAnswer> exchange_counted(const HttpClient& client, const HttpRequest& request,
                                            const CancelToken& cancel, std::uint64_t max_body, base::MemoryPool* pool) {
    CancelToken either;
    std::stop_source stop;
    auto on_shutdown = process_shutdown_token().on_cancel([either]() mutable { either.cancel(); });
    auto on_cancel = cancel.on_cancel([either]() mutable { either.cancel(); });
    auto on_either = either.on_cancel([stop]() mutable { stop.request_stop(); });
    auto stream = client.open(request, either);
    RETURN_IF_ERROR(stream);
    ExchangeAnswer answer{stream->head(), std::string()};
    answer.body = read_counted(*stream, max_body, kCountedAnswerBytesPerByte, pool, answer.share, stop.get_token());
    // An unread body holds nothing.
    if (!answer.body) answer.share = base::MemoryShare();
    return answer;
}

HttpResult<std::string> read_counted(HttpStream& stream, std::uint64_t limit, std::uint64_t per_byte,
                                     base::MemoryPool* pool, base::MemoryShare& share, std::stop_token stop,
                                     std::string_view what) {
    base::CountedBytes body(pool, per_byte, what);
    // A declared length is only a promise: it refuses at once what could
    // never fit and makes other answers wait their turn, while the share
    // follows the bytes that come; it is given back when they come too slowly.
    const auto declared = declared_content_length(stream.head());
    if (declared && *declared > limit) return std::unexpected(body_over_limit(limit));
    if (declared && !body.could_fit(*declared))
        return std::unexpected(HttpError{HttpErrorKind::TooLarge, body.refusal(*declared)});
    const std::uint64_t first = std::min(declared.value_or(limit), std::min(limit, kFirstCountedBytes));
    if (auto room = body.wait_for_room(first, declared.value_or(0), stop, base::memory_wait_deadline()); !room) {
        const HttpErrorKind kind = stop.stop_requested() ? HttpErrorKind::Cancelled : HttpErrorKind::TooLarge;
        return std::unexpected(HttpError{kind, std::move(room).error()});
    }
    if (declared) body.expect(*declared);
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        const bool promised = body.holds_promise();
        std::optional<std::chrono::steady_clock::time_point> look;
        if (promised) look = std::chrono::steady_clock::now() + kPromiseLook;
        auto chunk = stream.next_chunk(look);
        const auto now = std::chrono::steady_clock::now();
        if (promised && !keeps_promise(body.size() + (chunk && *chunk ? (*chunk)->size() : 0), now - began))
            body.give_promise_back();  // what came stays counted
        // Our own look, not the transfer's end: the transfer goes on.
        if (!chunk && look && chunk.error().is_timeout() && now >= *look) continue;
        RETURN_IF_ERROR(chunk);
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > limit) return std::unexpected(body_over_limit(limit));
        if (!body.append(**chunk)) return std::unexpected(no_room(body.size()));
    }
    share = body.take_share();
    return body.take_bytes();
}

base::MemoryPool& task_answer_memory() {
    static base::MemoryPool pool("status and submission answers", 1);
    return pool;
}

HttpResult<std::string> read_task_answer(HttpStream& stream, std::uint64_t limit, base::MemoryShare& share,
                                         std::stop_token stop) {
    auto body = read_counted(stream, limit, kCountedAnswerBytesPerByte, &task_answer_memory(), share, std::move(stop));
    // An unread body holds nothing.
    if (!body) share = base::MemoryShare();
    return body;
}

CountedOutput::CountedOutput(base::MemoryPool* pool, std::stop_token stop)
    : counted_(pool, kCountedAnswerBytesPerByte, "a service's answer"), stop_(std::move(stop)) {}

bool CountedOutput::grow(std::size_t bytes) {
    // The first bytes wait for their share while nothing is held yet.
    if (counted_.share_bytes() == 0) {
        auto room = counted_.wait_for_room(std::max<std::uint64_t>(bytes, kFirstCountedBytes), 0, stop_,
                                           base::memory_wait_deadline());
        if (!room) {
            refusal_ = std::move(room).error();
            return false;
        }
    }
    if (!counted_.make_room(bytes)) {
        refusal_ = no_room(size_).message;
        return false;
    }
    size_ = bytes;
    return true;
}

std::string answer_text(const ExchangeAnswer& answer) {
    if (!answer.body) return {};
    return decode_body_text(*answer.body, answer.head.header("content-type"));
}

}  // namespace quorvane::net
