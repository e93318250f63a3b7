/*
 * Checks the key and the site root, builds clients with fixed transfer settings, and runs one
 * authenticated GET. A send opens the stream, takes the request id from the headers, reads the
 * capped body and only then judges the status, so failures after the headers can still carry the
 * id. Network faults become fixed sentences, and the lower layer's own text is not passed on. The
 * body readers are layered: one does the capped read and the others turn its fault into their own
 * result.
 */
#include "video/mvdance/client/service_client.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "video/mvdance/client/upstream_error.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kInvalidApiKeyMessage =
    "Provide a non-empty API key without line breaks or invalid header characters.";
constexpr std::string_view kInvalidBaseUrlMessage =
    "Use an HTTPS site root without credentials, path, query or fragment.";
constexpr std::string_view kClientInitMessage = "Unable to initialize the network client.";
constexpr std::string_view kRequestIncompleteMessage =
    "The original task request could not be completed. Resume this task without generating again.";

// For failures after the response head has arrived, when the HTTP status is already known.
MvdanceError error_with_status(std::string_view code, std::string_view message, std::uint16_t status) {
    MvdanceError error = mvdance_error_new(code, message);
    error.status = status;
    return error;
}

// Visible ASCII or a horizontal tab: what a header value may hold here.
bool is_visible_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

// Returns the bare key in spite of its name; send_mvdance_http_request puts "Bearer " in front of
// it.
MvdanceResult<std::string> build_mvdance_bearer_header(std::string_view api_key) {
    const auto invalid = [] { return std::unexpected(mvdance_error_new("invalid_api_key", kInvalidApiKeyMessage)); };
    const std::string_view trimmed = base::trim_unicode_white_space(api_key);
    if (trimmed.empty()) return invalid();
    // Checked on the key as given: a line break never counts as padding.
    if (api_key.find_first_of("\r\n") != std::string_view::npos) return invalid();
    // A tab inside the key and bytes from 0x80 up are let through; other ASCII controls are
    // refused.
    for (char c : trimmed) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return invalid();
    }
    return std::string(trimmed);
}

MvdanceResult<net::WebUrl> normalize_mvdance_base_url(std::string_view base_url) {
    const auto invalid = [] { return std::unexpected(mvdance_error_new("invalid_base_url", kInvalidBaseUrlMessage)); };
    const std::string_view text = base::trim_unicode_white_space(base_url);
    // Goes forward by whole characters, so in well-formed UTF-8 a continuation byte is not
    // mistaken for the start of something else. White space inside the text is refused, as only
    // the ends were trimmed.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b <= 0x20 || control_length(text, i) > 0 || base::leading_white_space_length(text.substr(i)) > 0)
            return invalid();
        i += character_length_at(text, i);
    }
    // Searched in the raw text because parsing can hide these: a backslash turns into "/", and an
    // "@" with nothing before it leaves no user name to find.
    if (text.find_first_of("#?@\\") != std::string_view::npos) return invalid();
    // "https" has five letters, so the separator must start at 5. This also proves the text has at
    // least eight bytes, which substr(8) below relies on.
    if (text.find("://") != 5 || !base::iequals_ascii(text.substr(0, 5), "https")) return invalid();
    const std::string_view after = text.substr(8);
    const std::size_t slash = after.find('/');
    if (slash != std::string_view::npos && slash + 1 != after.size()) return invalid();
    auto url = net::WebUrl::parse(text);
    if (!url) return invalid();
    // Asked again of the parsed URL, since that is the form the caller gets and builds requests
    // from.
    if (url->host().empty() || !url->username().empty() || !url->password().empty() || url->path() != "/" ||
        url->query() || url->fragment())
        return invalid();
    return std::move(*url);
}

net::HttpClientSettings mvdance_transfer_settings(std::chrono::milliseconds total_timeout) {
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    // Zero is the mark for no limit, so it is not passed on as a time-out of its own.
    if (total_timeout != kMvdanceNoTotalTimeout) settings.total_timeout = total_timeout;
    // A 3xx answer is not followed; send_mvdance_http_request reports it as "http_error", like any
    // status outside 200 to 299.
    settings.redirect = net::RedirectRule::none();
    settings.no_retry = true;
    return settings;
}

base::Result<net::HttpClient> build_mvdance_policy_http_client(std::chrono::milliseconds total_timeout) {
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, mvdance_transfer_settings(total_timeout));
}

MvdanceClientBuilder default_mvdance_client_builder() {
    return [](std::chrono::milliseconds total) { return build_mvdance_policy_http_client(total); };
}

// An empty builder means the default one. The test is needed because calling an empty
// std::function throws.
MvdanceResult<net::HttpClient> build_mvdance_http_client(std::chrono::milliseconds total_timeout,
                                                         const MvdanceClientBuilder& builder) {
    // The policy's own text may name the proxy; the page gets the fixed sentence.
    auto client = builder ? builder(total_timeout) : default_mvdance_client_builder()(total_timeout);
    if (!client) return std::unexpected(mvdance_error_new("transport_error", kClientInitMessage));
    return std::move(*client);
}

MvdanceResult<net::HttpClient> build_mvdance_catalog_http_client(const MvdanceClientBuilder& builder) {
    return build_mvdance_http_client(kMvdanceCatalogTimeout, builder);
}

std::optional<BodyReadFault> read_capped_body_into(net::HttpStream& response, std::string& buffer) {
    auto read = response.read_capped_into(buffer, kMvdanceMaxBodyBytes);
    if (read) return std::nullopt;
    // Size is asked first, then time; whatever is neither counts as a network fault.
    if (read.error().kind == net::HttpErrorKind::TooLarge) return BodyReadFault::TooLarge;
    return read.error().is_timeout() ? BodyReadFault::Timeout : BodyReadFault::Network;
}

base::Expected<std::string, BodyReadFault> read_capped_body(net::HttpStream& response) {
    std::string buffer;
    if (auto fault = read_capped_body_into(response, buffer)) return std::unexpected(*fault);
    return buffer;
}

// The bytes are appended to `read`, so a caller that wants this body alone must pass an empty
// string.
MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response, std::string& read) {
    const std::uint16_t status = response.status();
    const auto fault = read_capped_body_into(response, read);
    // Copied, not moved, so the caller's buffer still holds the bytes after a success too.
    if (!fault) return MvdanceBody{read, status};
    if (*fault == BodyReadFault::TooLarge)
        return std::unexpected(error_with_status("response_too_large", kMvdanceGeneralFailure, status));
    // A time-out and a broken connection get the same code and sentence here; callers that must
    // tell them apart use read_capped_body.
    return std::unexpected(error_with_status("transport_error", kRequestIncompleteMessage, status));
}

MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response) {
    std::string read;
    return read_mvdance_response_body(response, read);
}

MvdanceResult<MvdanceHttpResponse> send_mvdance_http_request(const net::HttpClient& client, const net::WebUrl& url,
                                                             std::string_view api_key) {
    net::HttpRequest request;
    request.url = url.text();
    request.header("Authorization", "Bearer " + std::string(api_key));
    auto stream = client.open(request);
    if (!stream) return std::unexpected(mvdance_error_new("transport_error", kRequestIncompleteMessage));
    // Taken before the body is read, so that a read that fails part way can still report the id.
    auto request_id = read_mvdance_request_id_header(stream->head(), api_key);
    auto body = read_mvdance_response_body(*stream);
    if (!body) return std::unexpected(attach_mvdance_request_id(std::move(body.error()), request_id));
    if (body->status < 200 || body->status > 299) {
        // The body may echo the key, so the key goes along to be redacted before the text is put
        // in the error.
        MvdanceError error =
            error_with_status("http_error", sanitize_upstream_error_message(body->bytes, api_key), body->status);
        error.request_id = std::move(request_id);
        return std::unexpected(std::move(error));
    }
    // A missing or refused id does not fail the request; the field just stays empty.
    return MvdanceHttpResponse{std::move(body->bytes), body->status, std::move(request_id)};
}

// Finds the header without regard to case, then applies the rules in turn; the first one broken
// drops the id. The pointer refers into the head, and the value is copied only on return.
std::optional<std::string> read_mvdance_request_id_header(const net::HttpResponseHead& head, std::string_view api_key) {
    const std::string* value = nullptr;
    for (const auto& header : head.headers) {
        if (!base::iequals_ascii(header.name, "x-oneapi-request-id")) continue;
        if (value) return std::nullopt;  // sent twice: neither is trusted
        value = &header.value;
    }
    if (!value || !is_visible_header_value(*value)) return std::nullopt;
    if (value->empty() || value->size() > 128) return std::nullopt;
    // At least one letter or digit is required, so "a-1" is accepted and "---" is not.
    bool alphanumeric = false;
    for (char c : *value) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '.' && c != '_' && c != '-') return std::nullopt;
        alphanumeric = alphanumeric || letter_or_digit;
    }
    if (!alphanumeric) return std::nullopt;
    const std::string_view key = base::trim_unicode_white_space(api_key);
    // Both sides are lowered, so a key echoed in another case is found too. An empty key must skip
    // this test, because an empty string is found in any text and would drop every id.
    if (!key.empty() && base::ascii_lower(*value).find(base::ascii_lower(key)) != std::string::npos)
        return std::nullopt;
    return *value;
}

}  // namespace quorvane::video::mvdance
