#include "ai/providers/kit/exchange.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "codec/json_pointer.hpp"
#include "codec/value.hpp"
#include "image/remote_fetch.hpp"
#include "net/service_overrides.hpp"
#include "net/shutdown_token.hpp"
#include "net/unicode_trim.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The value of the "charset" parameter, quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        std::size_t next = rest.find(';');
        std::string_view parameter = net::trim_unicode_white_space(rest.substr(0, next));
        at = next == std::string_view::npos ? next : at + 1 + next;
        std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!base::iequals_ascii(net::trim_unicode_white_space(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = net::trim_unicode_white_space(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// iconv from `charset` to UTF-8; nothing when iconv does not know the name.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (true) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t done = in_left == 0 ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                        : iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (done != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character per byte skipped.
        out += kReplacement;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::expected<ExchangeAnswer, net::HttpError> exchange(const net::HttpClient& client, const net::HttpRequest& request,
                                                       std::uint64_t max_body) {
    return exchange(client, request, net::process_shutdown_token(), max_body);
}

std::expected<ExchangeAnswer, net::HttpError> exchange(const net::HttpClient& client, const net::HttpRequest& request,
                                                       const net::CancelToken& cancel, std::uint64_t max_body) {
    // The caller's cancel and the process shutdown both end the transfer.
    net::CancelToken either;
    auto on_shutdown = net::process_shutdown_token().on_cancel([either]() mutable { either.cancel(); });
    auto on_cancel = cancel.on_cancel([either]() mutable { either.cancel(); });
    auto stream = client.open(request, either);
    if (!stream) return std::unexpected(std::move(stream.error()));
    ExchangeAnswer answer{stream->head(), std::string()};
    std::string& body = *answer.body;
    while (true) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
            answer.body = std::unexpected(std::move(chunk.error()));
            return answer;
        }
        if (!*chunk) return answer;
        if (body.size() + (*chunk)->size() > max_body) {
            answer.body = std::unexpected(net::HttpError{
                net::HttpErrorKind::Body, fmt::format("response body exceeds the limit of {} bytes", max_body)});
            return answer;
        }
        body += **chunk;
    }
}

std::string decode_body_text(std::string_view bytes, const std::string* content_type) {
    std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (charset && !base::iequals_ascii(*charset, "utf-8") && !base::iequals_ascii(*charset, "utf8")) {
        if (auto converted = convert_to_utf8(bytes, *charset)) return std::move(*converted);
    }
    return storage::lossy_utf8(bytes);
}

std::string answer_text(const ExchangeAnswer& answer) {
    if (!answer.body) return {};
    return decode_body_text(*answer.body, answer.head.header("content-type"));
}

std::string redact_key(std::string_view text, std::string_view key) {
    return base::replace_all(text, key, kRedacted);
}

std::expected<std::string, AiError> read_text_status_first(const ExchangeAnswer& answer, std::string_view label,
                                                           std::string_view key) {
    if (!answer.head.is_success())
        return std::unexpected(AiError::provider(fmt::format(
            "{} {}: {}", label, image::status_with_reason(answer.head.status), redact_key(answer_text(answer), key))));
    if (!answer.body) return std::unexpected(AiError::network(answer.body.error()));
    return answer_text(answer);
}

AiError answer_decode_error(std::string_view detail) {
    return AiError::network(
        net::HttpError{net::HttpErrorKind::Decode, fmt::format("error decoding response body: {}", detail)});
}

std::expected<JsonAnswer, AiError> read_json_parse_first(const ExchangeAnswer& answer) {
    if (!answer.body) return std::unexpected(AiError::network(answer.body.error()));
    auto parsed = codec::parse_json(answer_text(answer));
    if (!parsed) return std::unexpected(answer_decode_error(parsed.error().text()));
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
    return std::ranges::find(table, model) != table.end() ||
           std::ranges::any_of(prefixes, [&](std::string_view prefix) { return model.starts_with(prefix); });
}

std::string service_url(const net::FixedServiceOrigin& service, std::string_view path) {
    return std::string(service.origin) + std::string(path);
}

bool credentials_allowed_for(std::string_view url, std::string_view origin) {
    if (!url.starts_with("https://")) return false;
    // The origin of the URL alone: everything up to the first "/", "?" or "#" after the scheme.
    std::size_t end = url.find_first_of("/?#", 8);
    auto url_origin = net::origin_key(url.substr(0, end));
    auto expected = net::origin_key(origin);
    return url_origin && expected && *url_origin == *expected;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

AiError cancelled_error() {
    return AiError::network(net::HttpError{net::HttpErrorKind::Cancelled, "request cancelled"});
}

}  // namespace quorvane::ai::kit
