#include "net/exchange.hpp"

#include "net/body_text.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::net {

HttpResult<ExchangeAnswer> exchange(const HttpClient& client, const HttpRequest& request, const CancelToken& cancel,
                                    std::uint64_t max_body) {
    CancelToken either;
    auto on_shutdown = process_shutdown_token().on_cancel([either]() mutable { either.cancel(); });
    auto on_cancel = cancel.on_cancel([either]() mutable { either.cancel(); });
    auto stream = client.open(request, either);
    RETURN_IF_ERROR(stream);
    return ExchangeAnswer{stream->head(), stream->read_capped(max_body)};
}

std::string answer_text(const ExchangeAnswer& answer) {
    if (!answer.body) return {};
    return decode_body_text(*answer.body, answer.head.header("content-type"));
}

}  // namespace quorvane::net
