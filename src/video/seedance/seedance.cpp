#include "video/seedance/seedance.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "net/body_limit.hpp"
#include "net/body_text.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"
#include "net/paid_create.hpp"
#include "net/redaction.hpp"
#include "net/shutdown_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::video::seedance {

namespace {

constexpr int kAttempts = 2;

// Only answers that say the task was not created: after a 5xx Ark may be
// making (and charging for) the video already.
constexpr std::array<std::uint16_t, 2> kRetryableStatuses{408, 429};
// Texts of a 400 that say Ark received a cut-off body: sending it again may work.
constexpr std::array<std::string_view, 5> kTruncatedBodyMarkers{"unexpected end of json input",
                                                                "unterminated string starting at", "json decode error",
                                                                "json_invalid", "eof while parsing"};
constexpr std::array<std::string_view, 6> kErrorMessagePointers{"/error/message", "/error/code", "/message",
                                                                "/detail",        "/details",    "/msg"};

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = base::trimmed_copy(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string compact(const codec::Json& value) {
    return codec::write_json(value);
}

// A refused answer's text: Ark's own message, else the status and the answer.
std::string refused_text(std::string_view api, std::uint16_t status, const codec::Json& value) {
    if (auto message = extract_seedance_error_message(value)) return net::quote_body(*message);
    return fmt::format("Seedance {} API returned {}: {}", api, status, net::quote_body(compact(value)));
}

codec::Json url_object(const SeedanceContentUrlPayload& url) {
    return codec::Json{{"url", url.url}};
}

codec::Json content_item(const SeedanceContentItemPayload& item) {
    codec::Json out = codec::Json::object();
    out["type"] = item.type;
    if (item.text) out["text"] = *item.text;
    if (item.image_url) out["image_url"] = url_object(*item.image_url);
    if (item.video_url) out["video_url"] = url_object(*item.video_url);
    if (item.audio_url) out["audio_url"] = url_object(*item.audio_url);
    if (item.role) out["role"] = *item.role;
    return out;
}

constexpr std::string_view kStoppedBeforeAnswer = "the app stopped before the service answered";

// Logged too: Ark may quote the key in the answer the text holds.
std::string seedance_create_may_have_been_taken(std::string_view why, std::string_view key) {
    std::string text =
        net::redact_key(net::create_may_have_been_taken("Seedance create task", why), key, net::kMinRedactedKeyBytes);
    log::warn(kSeedanceLogTarget, "[Seedance] {}", text);
    return text;
}

std::string attempt_prefix(int attempt) {
    return fmt::format("[Seedance] create task attempt {}/{}", attempt, kAttempts);
}

// What one attempt ends with.
struct AttemptOutcome {
    enum class Kind { Success, Failure, Retry };
    Kind kind;
    codec::Json value;
    std::string error;

    static AttemptOutcome success(codec::Json value) { return {Kind::Success, std::move(value), {}}; }
    static AttemptOutcome failure(std::string text) { return {Kind::Failure, nullptr, std::move(text)}; }
    static AttemptOutcome retry() { return {Kind::Retry, nullptr, {}}; }
};

// The whole answer of one request, its body capped.
struct HttpAnswer {
    std::uint16_t status;
    base::Result<SeedanceJsonAnswer> read;
};

net::HttpRequest seedance_request(std::string method, std::string url) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    // Safety: no request waits without bound.
    request.timeout = kSeedanceRequestTimeout;
    return request;
}

class Creation {
public:
    Creation(const net::HttpClient& client, const SeedanceRuntime& runtime, const std::string& key,
             const std::string& body, bool curl_first)
        : client_(client), runtime_(runtime), key_(key), body_(body), curl_first_(curl_first) {}

    AttemptOutcome attempt(int n) {
        if (curl_first_) {
            if (auto outcome = through_curl(n)) return std::move(*outcome);
        }
        return through_client(n);
    }

private:
    // Nothing when the attempt goes on through the HTTP client.
    std::optional<AttemptOutcome> through_curl(int n) {
        auto ran = runtime_.run_curl(key_, body_);
        if (!ran) {
            // Sound behaviour: sending the body again after curl may have
            // delivered it could create a second paid task.
            if (!ran.error().nothing_sent) {
                if (net::paid_request_token().cancelled()) return may_have_been_taken(kStoppedBeforeAnswer);
                return may_have_been_taken(ran.error().text);
            }
            log::warn(kSeedanceLogTarget, "{} curl transport unavailable, falling back to the HTTP client",
                      attempt_prefix(n));
            return std::nullopt;
        }
        log::info(kSeedanceLogTarget, "{} -> {} (curl)", attempt_prefix(n), ran->status);
        log::info(kSeedanceLogTarget, "{} response bytes (curl): {}", attempt_prefix(n), ran->body.size());
        if (ran->status >= 200 && ran->status <= 299) {
            auto value = parse_seedance_json_text(ran->body);
            if (!value) return may_have_been_taken(value.error());
            return AttemptOutcome::success(std::move(*value));
        }
        if (n == 1 && is_retryable_seedance_status(ran->status, ran->body)) {
            log::warn(kSeedanceLogTarget, "{} hit retryable status {} via curl. Retrying after {}ms.",
                      attempt_prefix(n), ran->status, kSeedanceRetryWait.count());
            return AttemptOutcome::retry();
        }
        auto value = parse_seedance_json_text(ran->body);
        if (!value) return refused_or_unclear(ran->status, std::move(value.error()));
        return refused_or_unclear(ran->status, refused_text("create task", ran->status, *value));
    }

    AttemptOutcome through_client(int n) {
        net::HttpRequest request = seedance_request("POST", seedance_tasks_endpoint());
        request.header("Accept", "application/json");
        request.header("Authorization", "Bearer " + key_);
        request.header("Content-Type", "application/json");
        request.body = body_;
        // A paid create runs on through the stop's drain: the task id it
        // answers is the only trace of the task. Only the drain's end cuts it.
        auto opened = client_.open(request, net::paid_request_token());
        if (!opened && opened.error().kind == net::HttpErrorKind::Cancelled && !net::request_never_left(opened.error()))
            return may_have_been_taken(kStoppedBeforeAnswer);
        if (!opened) {
            if (n == 1 && opened.error().is_connect() && !opened.error().is_timeout()) {
                log::warn(kSeedanceLogTarget, "{} hit retryable transport error: connect. Retrying after {}ms.",
                          attempt_prefix(n), kSeedanceRetryWait.count());
                return AttemptOutcome::retry();
            }
            std::string text = "Failed to call Seedance create task API: " + opened.error().message;
            // Only a request that never made its connection surely left nothing behind.
            if (net::request_never_left(opened.error())) return AttemptOutcome::failure(std::move(text));
            return may_have_been_taken(text);
        }
        // An answer that is not JSON ends the call, whatever its status.
        auto answer = read_seedance_json_response(*opened, net::paid_request_token());
        if (!answer) return refused_or_unclear(opened->status(), std::move(answer.error()));
        log::info(kSeedanceLogTarget, "{} -> {}", attempt_prefix(n), answer->status);
        log::info(kSeedanceLogTarget, "{} response received", attempt_prefix(n));
        if (answer->status >= 200 && answer->status <= 299) return AttemptOutcome::success(std::move(answer->value));
        if (n == 1 && is_retryable_seedance_status(answer->status, compact(answer->value))) {
            log::warn(kSeedanceLogTarget, "{} hit retryable status {}. Retrying after {}ms.", attempt_prefix(n),
                      answer->status, kSeedanceRetryWait.count());
            return AttemptOutcome::retry();
        }
        return refused_or_unclear(answer->status, refused_text("create task", answer->status, answer->value));
    }

    // An answer that named no task: a 4xx refused it; after any other the
    // service may be making (and charging for) the video.
    AttemptOutcome refused_or_unclear(std::uint16_t status, std::string text) {
        if (net::status_may_hide_task(status)) return may_have_been_taken(text);
        return AttemptOutcome::failure(std::move(text));
    }

    AttemptOutcome may_have_been_taken(std::string_view why) const {
        return AttemptOutcome::failure(seedance_create_may_have_been_taken(why, key_));
    }

    const net::HttpClient& client_;
    const SeedanceRuntime& runtime_;
    const std::string& key_;
    const std::string& body_;
    bool curl_first_;
};

}  // namespace

// The pause before a second attempt ends when the core's stop begins (no
// attempt starts after it); the curl road of a create runs on through the
// stop's drain like the client's, cut only at the drain's end.
SeedanceRuntime SeedanceRuntime::real() {
    return {[](std::chrono::milliseconds wait) { (void)net::process_stop_token().wait_for(wait); },
            [](const std::string& key, const std::string& body) {
                return run_seedance_curl_request(key, body, net::paid_request_stop_token());
            }};
}

base::Result<SeedanceJsonAnswer> read_seedance_json_response(net::HttpStream& response,
                                                             const net::CancelToken& cancel) {
    // Safety: an answer is read into memory only up to a bound, counted in the
    // part of the budget task answers share while it is parsed.
    base::MemoryShare share;
    const net::CancelStop stop(cancel);
    auto bytes = net::read_task_answer(response, kSeedanceMaxResponseBytes, share, stop.token());
    if (!bytes && bytes.error().message == net::body_over_limit(kSeedanceMaxResponseBytes).message)
        return base::fail(fmt::format("Failed to read Seedance response body: response larger than {} bytes",
                                      kSeedanceMaxResponseBytes));
    if (!bytes) return base::fail("Failed to read Seedance response body: " + bytes.error().message);
    const std::string text = net::decode_body_text(*bytes, response.head().header("Content-Type"));
    ASSIGN_OR_RETURN(codec::Json value, parse_seedance_json_text(text));
    return SeedanceJsonAnswer{response.status(), std::move(value)};
}

base::Result<codec::Json> parse_seedance_json_text(std::string_view text) {
    auto parsed = codec::parse_json_counted(text);
    if (!parsed)
        return base::fail(fmt::format("Failed to parse Seedance response JSON: {}. Response was: {}",
                                      parsed.error().text(), net::quote_body(text)));
    return std::move(*parsed);
}

std::optional<std::string> extract_seedance_error_message(const codec::Json& value) {
    return codec::first_string_at(value, kErrorMessagePointers);
}

bool is_retryable_seedance_status(std::uint16_t status, std::string_view text) {
    if (std::ranges::find(kRetryableStatuses, status) != kRetryableStatuses.end()) return true;
    if (status != 400) return false;
    const std::string lower = base::ascii_lower(base::trim_unicode_white_space(text));
    return std::ranges::any_of(kTruncatedBodyMarkers,
                               [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

base::Result<std::string> build_seedance_request_body(const CreateSeedanceVideoTaskPayload& payload) {
    // The generic value keeps members in byte order, so the compact text is sorted at every level.
    codec::Json body = codec::Json::object();
    body["model"] = base::trimmed_copy(payload.model);
    codec::Json content = codec::Json::array();
    for (const SeedanceContentItemPayload& item : payload.content) content.push_back(content_item(item));
    body["content"] = std::move(content);
    if (auto ratio = trimmed_nonblank(payload.ratio)) body["ratio"] = *ratio;
    if (payload.duration) body["duration"] = *payload.duration;
    if (auto resolution = trimmed_nonblank(payload.resolution)) body["resolution"] = *resolution;
    if (payload.generate_audio) body["generate_audio"] = *payload.generate_audio;
    if (payload.return_last_frame) body["return_last_frame"] = *payload.return_last_frame;
    if (payload.watermark) body["watermark"] = *payload.watermark;
    return compact(body);
}

namespace {

base::Result<CreateSeedanceVideoTaskResponse> create_task(const CreateSeedanceVideoTaskPayload& payload,
                                                          const SeedanceRuntime& runtime, const std::string& key) {
    const std::string model = base::trimmed_copy(payload.model);
    if (model.empty()) return base::fail("Seedance model id is required");
    if (payload.content.empty()) return base::fail("Seedance request content is empty");
    ASSIGN_OR_RETURN(const std::string body, build_seedance_request_body(payload));
    log::info(kSeedanceLogTarget, "[Seedance] create task: model={}, content_items={}", model, payload.content.size());
    auto client = net::build_provider_http_client(net::NetworkTrafficClass::Ai);
    if (!client) return base::fail("failed to build Seedance client: " + client.error());
    log::info(kSeedanceLogTarget, "[Seedance] create task request body bytes: {}", body.size());
    const bool curl_first = body.size() >= kSeedanceCurlPreferredBodyBytes;
    if (curl_first)
        log::info(kSeedanceLogTarget,
                  "[Seedance] create task request body exceeded {} bytes, preferring curl transport",
                  kSeedanceCurlPreferredBodyBytes);

    Creation creation(*client, runtime, key, body, curl_first);
    codec::Json value;
    for (int n = 1;; ++n) {
        // No paid request starts once the core's stop has begun.
        if (net::process_stop_token().cancelled()) return base::fail(std::string(kSeedanceCreateNotSent));
        AttemptOutcome outcome = creation.attempt(n);
        if (outcome.kind == AttemptOutcome::Kind::Failure) return base::fail(std::move(outcome.error));
        if (outcome.kind == AttemptOutcome::Kind::Success) {
            value = std::move(outcome.value);
            break;
        }
        runtime.sleep(kSeedanceRetryWait);
    }

    // A 2xx: only Ark's own error message beside no task id refuses it; a
    // "success" beside nothing, or a shape we do not know, may hide the task.
    auto created = codec::from_value<ArkCreateTaskResponse>(value);
    if (!created)
        return base::fail(seedance_create_may_have_been_taken(
            "Failed to parse Seedance create task response: " + created.error().text(), key));
    if (auto id = trimmed_nonblank(created->id)) return CreateSeedanceVideoTaskResponse{*id};
    if (auto message = extract_seedance_error_message(value); message && !net::is_success_message(*message))
        return base::fail(*message);
    return base::fail(seedance_create_may_have_been_taken(
        "Seedance create task response did not include task id: " + net::quote_body(compact(value)), key));
}

base::Result<GetSeedanceVideoTaskResponse> get_task(const GetSeedanceVideoTaskPayload& payload,
                                                    const std::string& key) {
    const std::string task_id = base::trimmed_copy(payload.task_id);
    if (task_id.empty()) return base::fail("Seedance task id is required");
    // Safety: the id comes from a remote answer; encoded as one path segment
    // it cannot reach another path of the service.
    const std::string url =
        seedance_tasks_endpoint() + "/" + boost::urls::encode(task_id, boost::urls::unreserved_chars);
    auto client = net::build_provider_http_client(net::NetworkTrafficClass::Ai);
    if (!client) return base::fail("failed to build Seedance client: " + client.error());

    net::HttpRequest request = seedance_request("GET", url);
    request.header("Authorization", "Bearer " + key);
    request.header("Content-Type", "application/json");
    auto opened = client->open(request, net::process_stop_token());
    if (!opened) return base::fail("Failed to call Seedance query task API: " + opened.error().message);
    ASSIGN_OR_RETURN(SeedanceJsonAnswer answer, read_seedance_json_response(*opened, net::process_stop_token()));
    if (answer.status < 200 || answer.status > 299)
        return base::fail(refused_text("query task", answer.status, answer.value));
    auto task = codec::from_value<ArkGetTaskResponse>(answer.value);
    if (!task) return base::fail("Failed to parse Seedance task response: " + task.error().text());

    GetSeedanceVideoTaskResponse out;
    out.task_id = trimmed_nonblank(task->id).value_or(task_id);
    out.status = trimmed_nonblank(task->status).value_or("unknown");
    out.model = trimmed_nonblank(task->model);
    if (task->content) {
        out.video_url = trimmed_nonblank(task->content->video_url);
        out.last_frame_url = trimmed_nonblank(task->content->last_frame_url);
    }
    out.resolution = trimmed_nonblank(task->resolution);
    out.ratio = trimmed_nonblank(task->ratio);
    out.duration = task->duration;
    out.generate_audio = task->generate_audio;
    out.created_at = task->created_at;
    out.updated_at = task->updated_at;
    if (task->error) out.error_message = extract_seedance_error_message(*task->error);
    if (!out.error_message) out.error_message = extract_seedance_error_message(answer.value);
    if (out.error_message) out.error_message = net::redact_key(*out.error_message, key);
    return out;
}

}  // namespace

// Ark may echo the key in any answer it quotes; no text that reaches the page holds it.
base::Result<CreateSeedanceVideoTaskResponse> create_seedance_video_task(const CreateSeedanceVideoTaskPayload& payload,
                                                                         const SeedanceRuntime& runtime) {
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("Volcengine API key is required");
    return net::without_key(create_task(payload, runtime, key), key);
}

base::Result<GetSeedanceVideoTaskResponse> get_seedance_video_task(const GetSeedanceVideoTaskPayload& payload) {
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("Volcengine API key is required");
    return net::without_key(get_task(payload, key), key);
}

}  // namespace quorvane::video::seedance
