#include "net/exchange.hpp"

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include "net/body_limit.hpp"
#include "net/body_text.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::net {

namespace {

// The share a body of unknown length starts with.
constexpr std::uint64_t kFirstCountedBytes = std::uint64_t{64} << 10;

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
                                     base::MemoryPool* pool, base::MemoryShare& share, std::stop_token stop) {
    const auto declared = declared_content_length(stream.head());
    if (declared && *declared > limit) return std::unexpected(body_over_limit(limit));
    const std::uint64_t first = declared ? *declared : std::min(limit, kFirstCountedBytes);
    constexpr std::string_view what = "a service's answer";
    auto taken = pool != nullptr ? pool->reserve(first * per_byte, what, stop)
                                 : base::reserve_memory(first * per_byte, what, stop);
    if (!taken) {
        const HttpErrorKind kind = stop.stop_requested() ? HttpErrorKind::Cancelled : HttpErrorKind::TooLarge;
        return std::unexpected(HttpError{kind, std::move(taken).error()});
    }
    share = std::move(*taken);
    std::string body;
    if (declared) body.reserve(*declared);
    for (;;) {
        auto chunk = stream.next_chunk();
        RETURN_IF_ERROR(chunk);
        if (!*chunk) return body;
        const std::uint64_t size = body.size() + (*chunk)->size();
        if (size > limit) return std::unexpected(body_over_limit(limit));
        if (size * per_byte > share.bytes()) {
            // Grown by half again at least, so a long body asks seldom.
            const std::uint64_t wanted = std::min(limit, std::max(size, body.size() + body.size() / 2));
            if (!share.try_grow_to(wanted * per_byte) && !share.try_grow_to(size * per_byte))
                return std::unexpected(no_room(body.size()));
        }
        body += **chunk;
    }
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

bool CountedOutput::grow(std::size_t bytes) {
    const std::uint64_t wanted = std::uint64_t{bytes} * kCountedAnswerBytesPerByte;
    if (wanted > share_.bytes()) {
        if (share_.bytes() == 0) {
            const std::uint64_t first = std::max(wanted, kFirstCountedBytes * kCountedAnswerBytesPerByte);
            constexpr std::string_view what = "a service's answer";
            auto taken =
                pool_ != nullptr ? pool_->reserve(first, what, stop_) : base::reserve_memory(first, what, stop_);
            if (!taken) {
                refusal_ = std::move(taken).error();
                return false;
            }
            share_ = std::move(*taken);
        } else if (!share_.try_grow_to(std::max(wanted, share_.bytes() + share_.bytes() / 2)) &&
                   !share_.try_grow_to(wanted)) {
            refusal_ = no_room(counted_).message;
            return false;
        }
    }
    counted_ = bytes;
    return true;
}

std::string answer_text(const ExchangeAnswer& answer) {
    if (!answer.body) return {};
    return decode_body_text(*answer.body, answer.head.header("content-type"));
}

}  // namespace quorvane::net
