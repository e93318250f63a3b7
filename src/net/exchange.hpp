#pragma once
// One request and its whole answer, read into memory under a cap.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/counted_bytes.hpp"
#include "base/memory_budget.hpp"
#include "net/cancel_token.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

struct ExchangeAnswer {
    HttpResponseHead head;
    // The body bytes, or why they could not be read (a broken connection or
    // a body over the cap); callers decide whether that matters.
    HttpResult<std::string> body;
    // What a counted answer holds of the memory budget while it is kept.
    base::MemoryShare share = {};
};

// Sends the request and reads its answer, at most `max_body` bytes of body.
// The caller's cancel and the process shutdown both end it. Fails only when
// no answer head arrived (connection, TLS, proxy, an invalid header value,
// a cancel).
HttpResult<ExchangeAnswer> exchange(const HttpClient& client, const HttpRequest& request, const CancelToken& cancel,
                                    std::uint64_t max_body);

// What a counted answer holds for each byte of its body: the body, the text
// made of it and what its reader takes out of it (a Base64 image, a string).
inline constexpr std::uint64_t kCountedAnswerBytesPerByte = 3;

// As exchange, with the body counted as it arrives against `pool`, or the
// whole budget when that is null, at kCountedAnswerBytesPerByte times its
// size (see base::CountedBytes): the first bytes wait for their share (ended
// by the cancel, the shutdown or the memory wait's deadline, and beside the
// lengths other answers declared), and the share grows as the body comes,
// whatever length it declared (the promise of a declared length lasts only
// while the body keeps a floor rate: one that falls behind gives it back and
// goes on with what it holds); a body that finds no
// room now ends TooLarge ("response body passed N bytes while the memory
// budget had no room for more"), as does one that could never fit, at once.
HttpResult<ExchangeAnswer> exchange_counted(const HttpClient& client, const HttpRequest& request,
                                            const CancelToken& cancel, std::uint64_t max_body, base::MemoryPool* pool);

// The body reading of exchange_counted for a stream opened elsewhere, at
// `per_byte` times the body's size, from `pool` or, when that is null, from
// the whole budget. The share is left in `share`; `what` names the body in
// a refusal.
HttpResult<std::string> read_counted(HttpStream& stream, std::uint64_t limit, std::uint64_t per_byte,
                                     base::MemoryPool* pool, base::MemoryShare& share, std::stop_token stop,
                                     std::string_view what = "a service's answer");

// The part of the memory budget that task status and submission answers hold
// together, whatever service they come from: the scheduler's polls, the
// page's status calls and submissions all read within it, whatever their
// number.
base::MemoryPool& task_answer_memory();

// A status or submission answer of a stream opened elsewhere: at most `limit`
// bytes, counted in task_answer_memory() as read_counted counts, the share
// left in `share`. A body past the limit fails with body_over_limit's error;
// one the budget has no room for with another TooLarge error that says so.
HttpResult<std::string> read_task_answer(HttpStream& stream, std::uint64_t limit, base::MemoryShare& share,
                                         std::stop_token stop);

// A child's standard output (an answer curl writes there) counted against
// `pool`, or the whole budget when that is null, at kCountedAnswerBytesPerByte
// times its size as it arrives: hand room() to CurlRunRequest::stdout_room
// and keep this while the answer is held. The first bytes wait for their
// share (ended by `stop` or the memory wait's deadline); a share already held
// grows only when the budget has room now. After a refusal the run ends and refusal() says why.
class CountedOutput {
public:
    CountedOutput(base::MemoryPool* pool, std::stop_token stop);
    CountedOutput(const CountedOutput&) = delete;
    CountedOutput& operator=(const CountedOutput&) = delete;

    std::function<bool(std::size_t bytes)> room() {
        return [this](std::size_t bytes) { return grow(bytes); };
    }
    const std::optional<std::string>& refusal() const { return refusal_; }
    // The share counted so far, for whoever holds the answer from now on.
    base::MemoryShare take_share() { return counted_.take_share(); }

private:
    bool grow(std::size_t bytes);

    // Counts the bytes curl's runner holds; they are never appended here.
    base::CountedBytes counted_;
    std::stop_token stop_;
    std::size_t size_ = 0;
    std::optional<std::string> refusal_;
};

// The answer's body as text by its charset; an unreadable body is the empty text.
std::string answer_text(const ExchangeAnswer& answer);

}  // namespace quorvane::net
