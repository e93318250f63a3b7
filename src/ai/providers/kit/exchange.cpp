/*
 * Runs the counted exchanges with a service and turns their answers into text, JSON or an AiError.
 * An exchange yields a net::ExchangeAnswer whose head and body are judged separately by one of two
 * readers: read_text_status_first lets the status decide before the body, while
 * read_json_parse_first parses the body and leaves the status to its caller. parse_answer and
 * answer_for_error work on body text already in hand. Beside them stand small stateless rules on
 * model ids, URLs and text.
 */
#include "ai/providers/kit/exchange.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "net/service_overrides.hpp"
#include "net/shutdown_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

base::MemoryPool& task_answer_memory() {
    return net::task_answer_memory();
}

net::HttpResult<net::ExchangeAnswer> exchange_task_answer(const net::HttpClient& client,
                                                          const net::HttpRequest& request,
                                                          const net::CancelToken& cancel, std::uint64_t max_body) {
    return net::exchange_counted(client, request, cancel, max_body, &task_answer_memory());
}

net::HttpResult<net::ExchangeAnswer> exchange_text_answer(const net::HttpClient& client,
                                                          const net::HttpRequest& request,
                                                          const net::CancelToken& cancel) {
    // No pool is passed, so a large text answer does not use up the part that status and
    // submission answers share through task_answer_memory().
    return net::exchange_counted(client, request, cancel, kMaxTextAnswerBytes, nullptr);
}

const codec::KeptValues& chat_answer_values() {
    // A service's reason, however long it made it, is read as a short text
    // (an error object as the members below).
    static constexpr std::string_view kReasons[] = {"/error", "/message",     "/detail",          "/details",
                                                    "/msg",   "/fail_reason", "/data/fail_reason"};
    static constexpr std::string_view kValues[] = {
        "/error/message",     "/error/status",   "/error/code",
        "/error/type",        "/data/0",         "/data/text",
        "/choices/0/message", "/choices/0/text", "/candidates/0/content/parts",
        "/output_text",       "/output/text",    "/text",
        "/response/text"};
    // Built on the first call, then shared by reference. The two arrays are static as well, so any
    // view of them held in here stays valid.
    static const codec::KeptValues values({std::span<const std::string_view>(kValues)}, kReasons);
    return values;
}

codec::Result<codec::Json> parse_answer(std::string_view body, const codec::KeptValues& kept) {
    return codec::parse_json_kept_when_large(body, kept);
}

std::string answer_for_error(std::string_view body) {
    if (body.size() > codec::kWholeTreeTextBytes) return std::string(body);
    auto whole = codec::parse_json_counted(body);
    return whole ? codec::write_json(*whole) : std::string(body);
}

Result<std::string> read_text_status_first(const net::ExchangeAnswer& answer, std::string_view label,
                                           std::string_view key) {
    // The status is checked before the body, so a 502 whose body broke off is still reported as a
    // 502.
    if (!answer.head.is_success())
        return std::unexpected(
            AiError::provider(fmt::format("{} {}: {}", label, net::status_with_reason(answer.head.status),
                                          net::quote_body(net::answer_text(answer), key)))
                .answered(answer.head.status));
    if (!answer.body) return std::unexpected(AiError::network(answer.body.error()).answered(answer.head.status));
    return net::answer_text(answer);
}

AiError answer_decode_error(std::string_view detail) {
    return AiError::network(
        net::HttpError{net::HttpErrorKind::Decode, fmt::format("error decoding response body: {}", detail)});
}

Result<JsonAnswer> read_json_parse_first(const net::ExchangeAnswer& answer) {
    RETURN_IF_ERROR_WITH(answer.body, AiError::network);
    auto parsed = codec::parse_json_counted(net::answer_text(answer));
    if (!parsed) return std::unexpected(answer_decode_error(parsed.error().text()));
    // A 500 with a JSON body also ends here, as a JsonAnswer with status 500, so the caller has to
    // look at the status.
    JsonAnswer out{answer.head.status, std::move(*parsed), std::nullopt};
    out.error_message = extract_error_message_from_response(out.value);
    return out;
}

net::HttpClient provider_client_or_default() {
    auto built = net::build_provider_http_client(net::NetworkTrafficClass::Ai);
    return built ? std::move(*built) : net::HttpClient();
}

bool model_in_table_or_prefixed(std::span<const std::string> table, std::span<const std::string_view> prefixes,
                                std::string_view model) {
    // An empty prefix would match every model id, so `prefixes` must not hold one.
    return std::ranges::find(table, model) != table.end() ||
           std::ranges::any_of(prefixes, [&](std::string_view prefix) { return model.starts_with(prefix); });
}

std::string service_url(const net::FixedServiceOrigin& service, std::string_view path) {
    return std::string(service.origin) + std::string(path);
}

bool credentials_allowed_for(std::string_view url, std::string_view origin) {
    // Byte-exact, so an upper-case scheme is refused. It also makes the 8 below right: that is the
    // length of this prefix, so the search starts after the scheme's own slashes.
    if (!url.starts_with("https://")) return false;
    // The origin of the URL alone: everything up to the first "/", "?" or "#" after the scheme.
    std::size_t end = url.find_first_of("/?#", 8);
    auto url_origin = net::origin_key(url.substr(0, end));
    auto expected = net::origin_key(origin);
    // Both keys must exist before they are compared, so a URL or origin that yields none is
    // refused.
    return url_origin && expected && *url_origin == *expected;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped: é is C3 A9, where C3 counts
    // and A9 does not.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

AiError cancelled_error() {
    return AiError::network(net::HttpError{net::HttpErrorKind::Cancelled, "request cancelled"});
}

}  // namespace quorvane::ai::kit
