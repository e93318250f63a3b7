#include "midjourney/transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "midjourney/curl.hpp"
#include "midjourney/json_readers.hpp"
#include "midjourney/prompt.hpp"
#include "midjourney/responses.hpp"
#include "net/body_limit.hpp"
#include "net/exchange.hpp"
#include "net/paid_create.hpp"
#include "net/redaction.hpp"
#include "net/shutdown_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

constexpr std::chrono::seconds kRequestTimeout{180};
constexpr std::string_view kStoppedBeforeAnswer = "the app stopped before the service answered";
// Codes of a 2xx submit answer that mean the task was taken (submitted,
// already there, queued): beside no task id they refuse nothing.
constexpr std::array<std::int64_t, 3> kTakenCodes{1, 21, 22};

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
    auto parsed = codec::parse_json_counted(text);
    if (!parsed)
        return base::fail("failed to parse Midjourney response JSON: " + parsed.error().text() +
                          ". Response: " + net::quote_body(text));
    return MidjourneyReply{response.status(), std::move(*parsed)};
}

namespace {

// One JSON POST; `paid_what` names a paid submission, whose ends that may
// hide a task the service took are answered as such.
base::Result<MidjourneyReply> post_json(const net::HttpClient& client, const std::string& url,
                                        const std::string& api_key, const codec::Json& body, std::string_view label,
                                        std::string_view paid_what) {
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
    const auto unclear = [&](std::string_view why) -> base::Result<MidjourneyReply> {
        if (paid_what.empty()) return base::fail(std::string(why));
        return base::fail(midjourney_create_may_have_been_taken(paid_what, why, api_key));
    };
    auto response = client.open(request, net::paid_request_token());
    if (response) {
        auto reply = read_midjourney_json_response(*response, net::paid_request_token());
        // A cut or unreadable answer that is no 4xx may stand for a task.
        if (!reply && net::status_may_hide_task(response->status())) return unclear(reply.error());
        return reply;
    }
    const std::string failed = "failed to " + std::string(label) + " via " + url + ": ";
    // A request stopped before it was handed to the connection left nothing.
    if (response.error().kind == net::HttpErrorKind::Cancelled && !net::request_never_left(response.error())) {
        // A paid submission's text is logged where it is made.
        if (paid_what.empty()) log::warn(log::targets::kRoot, "{}{}", failed, kStoppedBeforeAnswer);
        return unclear(failed + std::string(kStoppedBeforeAnswer));
    }
    // Sound behaviour: after a time-out or a connection lost mid-request the
    // service may already have the task; sending it again through curl
    // could pay for it twice.
    if (!made_no_connection(response.error())) {
        if (net::request_never_left(response.error())) return base::fail(failed + response.error().message);
        return unclear(failed + response.error().message);
    }
    auto fallback = run_midjourney_curl_request(url, api_key, body);
    if (!fallback) return base::fail(failed + response.error().message + " | curl fallback: " + fallback.error());
    if (fallback->status < 100 || fallback->status > 999) fallback->status = 500;
    return std::move(*fallback);
}

}  // namespace

base::Result<MidjourneyReply> post_midjourney_json(const net::HttpClient& client, const std::string& url,
                                                   const std::string& api_key, const codec::Json& body,
                                                   std::string_view label) {
    return post_json(client, url, api_key, body, label, {});
}

base::Result<MidjourneyReply> submit_midjourney_json(const net::HttpClient& client, const std::string& url,
                                                     const std::string& api_key, const codec::Json& body,
                                                     std::string_view label, std::string_view what) {
    return post_json(client, url, api_key, body, label, what);
}

std::string midjourney_create_may_have_been_taken(std::string_view what, std::string_view why,
                                                  std::string_view api_key) {
    std::string text = net::redact_key(net::create_may_have_been_taken(what, why), api_key, net::kMinRedactedKeyBytes);
    log::warn(log::targets::kRoot, "{}", text);
    return text;
}

bool midjourney_code_refuses(const codec::Json& answer) {
    const auto code = first_integer_at_pointers(answer, {"/code", "/result/code", "/data/code"});
    if (!code || std::ranges::find(kTakenCodes, *code) != kTakenCodes.end()) return false;
    // A "success" beside an odd code refuses nothing.
    const auto message = extract_midjourney_error_message(answer);
    return !message || !net::is_success_message(*message);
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
