#include "midjourney/transport.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/text.hpp"
#include "codec/value.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "midjourney/curl.hpp"
#include "midjourney/prompt.hpp"
#include "net/body_limit.hpp"
#include "net/exchange.hpp"
#include "net/redaction.hpp"
#include "net/shutdown_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

constexpr std::chrono::seconds kRequestTimeout{180};
// A submission still unanswered when the app ended.
constexpr std::string_view kMayHaveBeenTaken =
    "the app stopped before the service answered; the task may have been taken, its task id is unknown";

std::string too_large(std::size_t limit) {
    return "response larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string status_text(std::uint16_t status) {
    return net::status_with_reason(status);
}

base::Result<net::HttpClient> build_midjourney_http_client() {
    auto client = net::build_http_client_with_timeouts(net::NetworkTrafficClass::Ai, std::nullopt,
                                                       std::chrono::milliseconds(kRequestTimeout), true);
    if (!client) return base::fail("failed to build Midjourney client: " + client.error());
    return std::move(*client);
}

base::Result<std::string> read_body_capped(net::HttpStream& response, std::size_t limit, base::MemoryPool* pool,
                                           base::MemoryShare& share, const net::CancelToken& cancel) {
    const net::CancelStop stop(cancel);
    auto body = net::read_counted(response, limit, net::kCountedAnswerBytesPerByte, pool, share, stop.token());
    if (body) return std::move(*body);
    share = base::MemoryShare();
    if (body.error().message == net::body_over_limit(limit).message) return base::fail(too_large(limit));
    return base::fail(std::move(body.error().message));
}

base::Result<MidjourneyReply> read_midjourney_json_response(net::HttpStream& response, const net::CancelToken& cancel) {
    // Held, with its text and tree, in the part of the budget task answers share.
    base::MemoryShare share;
    auto bytes = read_body_capped(response, kMaxJsonAnswerBytes, &net::task_answer_memory(), share, cancel);
    if (!bytes) return base::fail("failed to read Midjourney response body: " + bytes.error());
    const std::string text = base::lossy_utf8(*bytes);
    auto parsed = codec::parse_json(text);
    if (!parsed)
        return base::fail("failed to parse Midjourney response JSON: " + parsed.error().text() +
                          ". Response: " + net::quote_body(text));
    return MidjourneyReply{response.status(), std::move(*parsed)};
}

base::Result<MidjourneyReply> post_midjourney_json(const net::HttpClient& client, const std::string& url,
                                                   const std::string& api_key, const codec::Json& body,
                                                   std::string_view label) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.header("Authorization", "Bearer " + api_key).header("Content-Type", "application/json");
    request.body = codec::write_json(body);
    // A submission may be paid: none starts once the core's stop has begun,
    // and one under way runs on through the stop's drain, since its answer
    // names the task; only the drain's end cuts it.
    if (net::process_stop_token().cancelled())
        return base::fail("not sent: the app is stopping (" + std::string(label) + ")");
    auto response = client.open(request, net::paid_request_token());
    if (response) return read_midjourney_json_response(*response, net::paid_request_token());
    if (response.error().kind == net::HttpErrorKind::Cancelled) {
        const std::string text =
            "failed to " + std::string(label) + " via " + url + ": " + std::string(kMayHaveBeenTaken);
        log::warn(log::targets::kRoot, "{}", text);
        return base::fail(text);
    }

    const std::string failed = "failed to " + std::string(label) + " via " + url + ": " + response.error().message;
    // Sound behaviour: after a time-out or a connection lost mid-request the
    // service may already have the task; sending it again through curl
    // could pay for it twice.
    if (!made_no_connection(response.error())) return base::fail(failed);
    auto fallback = run_midjourney_curl_request(url, api_key, body);
    if (!fallback) return base::fail(failed + " | curl fallback: " + fallback.error());
    if (fallback->status < 100 || fallback->status > 999) fallback->status = 500;
    return std::move(*fallback);
}

std::string image_media_type(const net::HttpResponseHead& head) {
    const std::string* value = head.header("Content-Type");
    if (value == nullptr) return "image/png";
    for (char c : *value)
        if (!(c == '\t' || (c >= ' ' && c <= '~'))) return "image/png";
    std::string trimmed = base::trimmed_copy(*value);
    return trimmed.empty() ? "image/png" : trimmed;
}

base::Result<std::string> fetch_midjourney_image_data_url(const net::HttpClient& client, const std::string& url,
                                                          const std::string& api_key,
                                                          const MidjourneyEndpoints& endpoints, std::size_t max_bytes,
                                                          bool* over_limit) {
    net::HttpRequest request;
    request.url = url;
    // Safety: images elsewhere (any "/mj/image/" path counts as the
    // provider's) are fetched without the key.
    if (is_midjourney_provider_origin(url, endpoints)) request.header("Authorization", "Bearer " + api_key);
    auto response = client.open(request, net::process_stop_token());
    if (!response) return base::fail("failed to fetch Midjourney image " + url + ": " + response.error().message);
    if (!response->head().is_success())
        return base::fail("Midjourney image request failed with status " + status_text(response->status()) + " for " +
                          url);
    const std::string media_type = image_media_type(response->head());
    const std::size_t limit = std::min(max_bytes, kMaxImageBytes);
    // The image and its data URL are counted against the whole budget while they are made.
    base::MemoryShare share;
    const net::CancelStop stop(net::process_stop_token());
    auto body = net::read_counted(*response, limit, net::kCountedAnswerBytesPerByte, nullptr, share, stop.token());
    if (!body) {
        const bool over = body.error().message == net::body_over_limit(limit).message;
        if (over_limit != nullptr) *over_limit = over;
        return base::fail("failed to read Midjourney image body " + url + ": " +
                          (over ? too_large(limit) : body.error().message));
    }
    return image_data_url(media_type, *body);
}

}  // namespace quorvane::midjourney
