#include "ai/providers/newapi/exchange.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/generation_answer_values.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "base/memory_budget.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/in_place.hpp"
#include "image/base64.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/body_limit.hpp"
#include "net/endpoint_origin.hpp"
#include "net/exchange.hpp"
#include "net/redaction.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;
constexpr std::string_view kImagesGenerationsLabel = "openai-images-generations";
constexpr std::array<std::string_view, 3> kLargeBodyCurlLabels{"openai-chat", "openai-responses", "generateContent"};
// Only answers that say the work was not taken: every request here asks
// for a paid generation, which a 5xx may leave running (and charged).
constexpr std::array<std::uint16_t, 3> kRetryableStatuses{409, 425, 429};
constexpr std::array<std::string_view, 7> kTimeoutWords{
    "gateway time-out", "gateway timeout",   "request timeout",          "operation timed out",
    "timed out",        "deadline exceeded", "context deadline exceeded"};
constexpr std::size_t kMinRedactedKeyBytes = 8;

using Outcome = Result<codec::Json>;

std::string size_limit_text(std::string_view label) {
    return fmt::format("NewAPI {} response exceeded {} bytes", label, kMaxResponseBytes);
}

bool is_size_limit_error(const AiError& error, std::string_view label) {
    return error.kind == AiErrorKind::Provider && error.message == size_limit_text(label);
}

// Provider texts may carry the gateway's answer, which may echo the key.
Outcome leave(Outcome outcome, std::string_view api_key) {
    if (!outcome) outcome.error().message = redact_api_key(std::move(outcome.error().message), api_key);
    return outcome;
}

void pause(const ExchangeOptions& options, std::chrono::milliseconds delay) {
    if (options.sleep) return options.sleep(delay);
    options.cancel.wait_for(delay);
}

// A stop token that follows the exchange's cancel token, for the curl runs.
class CurlStop {
public:
    explicit CurlStop(const net::CancelToken& cancel)
        : subscription_(cancel.on_cancel([source = source_]() mutable { source.request_stop(); })) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    net::CancelToken::Subscription subscription_;
};

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task ended without a result";
    }
}

// An exception out of a curl run stands for a blocking task that failed.
template <class Run>
auto run_guarded(Run&& run, std::string& failure) -> std::optional<decltype(run())> {
    try {
        return run();
    } catch (...) {
        failure = exception_text(std::current_exception());
        return std::nullopt;
    }
}

struct ResponseText {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> request_id;
    base::MemoryShare share;  // the body and what is read out of it
};

// What an answer holds for each byte of its body: the body, and the text or
// image read out of it.
constexpr std::uint64_t kHeldPerAnswerByte = 2;

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// The body up to the size limit; a longer one is a provider error. A body of
// declared length is read into a buffer of that size, which then holds it,
// its parsed image and the answer's text in turn, each without a copy.
// The body is counted against the memory budget as it arrives.
Result<ResponseText> read_response(net::HttpStream& stream, std::string_view label, std::stop_token stop) {
    ResponseText response{stream.status(), {}, net::extract_request_id_from_headers(stream.head().headers), {}};
    auto read = net::read_counted(stream, kMaxResponseBytes, kHeldPerAnswerByte, nullptr, response.share, stop);
    if (!read && read.error().message == net::body_over_limit(kMaxResponseBytes).message)
        return std::unexpected(AiError::provider(size_limit_text(label)).answered(response.status));
    if (!read && read.error().kind == net::HttpErrorKind::TooLarge)
        return std::unexpected(AiError::provider(fmt::format("NewAPI {} response: {}", label, read.error().message))
                                   .answered(response.status));
    if (!read) return std::unexpected(AiError::network(std::move(read.error())).answered(response.status));
    response.body = std::move(*read);
    // A success is not parsed for the id: a large answer would be held twice.
    if (!response.request_id && !is_success(response.status))
        response.request_id = kit::extract_request_id_from_error_body(response.body);
    return response;
}

// A generation's answer (no `kept`) is taken over in place, its image held
// once: whole while it is small, a larger one for what its readers take,
// never as a whole tree.
Outcome parse_success(std::string_view label, std::uint16_t status, std::string body, const codec::KeptValues* kept) {
    auto parsed = kept != nullptr ? codec::parse_json_kept(body, *kept)
                  : body.size() > codec::kWholeTreeTextBytes
                      ? codec::parse_json_kept_in_place(std::move(body), newapi_generation_answer_values())
                      : codec::parse_json_in_place(std::move(body));
    // A failed read leaves the body as it was, to be quoted.
    if (!parsed)
        return std::unexpected(AiError::provider(fmt::format("Failed to parse NewAPI {} response: {}. Response was: {}",
                                                             label, parsed.error().text(), net::quote_body(body)))
                                   .answered(status));
    return std::move(*parsed);
}

Outcome failed_status(std::string_view label, ResponseText response) {
    const std::uint16_t status = response.status;
    return std::unexpected(AiError::provider(kit::append_request_id_to_message(
                                                 fmt::format("NewAPI {} request failed {}: {}", label, response.status,
                                                             net::quote_body(response.body)),
                                                 std::move(response.request_id)))
                               .answered(status));
}

bool is_retryable_status(std::uint16_t status) {
    return std::ranges::find(kRetryableStatuses, status) != kRetryableStatuses.end();
}

// What one response means for the exchange: its end, or another attempt.
struct Retry {};
using StatusStep = std::variant<Outcome, Retry>;

StatusStep handle_status(std::string_view label, ResponseText response, bool attempts_left,
                         const codec::KeptValues* kept) {
    if (is_success(response.status)) return parse_success(label, response.status, std::move(response.body), kept);
    if (attempts_left && is_retryable_status(response.status)) return Retry{};
    return failed_status(label, std::move(response));
}

std::vector<net::HttpHeader> gateway_headers(std::string_view api_key) {
    const std::string key(api_key);
    return {{"Accept", "application/json"},
            {"Authorization", "Bearer " + key},
            {"X-API-Key", key},
            {"X-Banana-Client", std::string(kGatewayClientTag)}};
}

std::optional<std::chrono::milliseconds> time_limit(std::uint64_t seconds) {
    if (seconds == 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

bool prefers_curl(std::string_view label, std::size_t body_size) {
    if (label == kImagesGenerationsLabel) return true;
    if (body_size < kCurlPreferenceThreshold) return false;
    return std::ranges::any_of(kLargeBodyCurlLabels,
                               [&](std::string_view prefix) { return label.starts_with(prefix); });
}

class JsonExchange {
public:
    // `counted_body`: a body its builder counted and holds the share of;
    // null: `request.body` is written here.
    JsonExchange(const net::HttpClient& client, NewApiJsonRequest request, const ExchangeOptions& options,
                 std::shared_ptr<const std::string> counted_body = nullptr)
        : client_(&client),
          request_(std::move(request)),
          options_(options),
          curl_stop_(options.cancel),
          bytes_(std::move(counted_body)) {}

    Outcome run() {
        const std::string& label = request_.label;
        if (!bytes_) {
            if (request_.body.is_object()) request_.body.erase("text_retry_policy");
            // The body is consumed: only the serialised text is kept.
            std::string text = serialize_request_body(std::move(request_.body));
            // The body (references as Base64 make it large) is held through every
            // attempt, counted, and shared with the transfer rather than copied.
            auto counted = kit::counted_text(std::move(text), curl_stop_.token(), base::memory_wait_deadline());
            if (!counted) return std::unexpected(std::move(counted.error()));
            body_share_ = std::move(counted->share);
            bytes_ = std::move(counted->text);
        }
        log::info(kTarget, "[NewAPI] {} request body bytes: {}", label, bytes_->size());
        curl_ = prefers_curl(label, bytes_->size());
        max_ = request_.manual_retry || label == kImagesGenerationsLabel ? 1 : 2;
        if (request_.manual_retry && !curl_) {
            auto text_client = build_newapi_text_http_client();
            if (!text_client) return std::unexpected(AiError::provider(std::move(text_client.error())).unsent());
            text_client_ = std::move(*text_client);
            client_ = &*text_client_;
        }
        if (curl_ && bytes_->size() >= kCurlPreferenceThreshold)
            log::info(kTarget, "[NewAPI] {} request body exceeded {} bytes, preferring curl transport", label,
                      kCurlPreferenceThreshold);

        for (attempt_ = 1; attempt_ <= max_; ++attempt_) {
            std::optional<StatusStep> step;
            if (curl_) step = curl_step();
            if (!step) step = client_step();
            if (auto* outcome = std::get_if<Outcome>(&*step)) return std::move(*outcome);
            pause(options_, kRetryDelay);
        }
        return std::unexpected(
            AiError::provider(fmt::format("NewAPI {} request ended without an answer", label)).unanswered());
    }

private:
    bool attempts_left() const { return attempt_ < max_; }
    std::string origin() const { return net::endpoint_origin_for_log(request_.url); }

    // Nothing: the HTTP client takes over in this attempt.
    std::optional<StatusStep> curl_step() {
        const std::string& label = request_.label;
        std::string join_failure;
        auto ran = run_guarded(
            [&] {
                return kit::run_newapi_curl_json_request(
                    {*bytes_, label, request_.url, request_.api_key, request_.curl_max_time_secs}, curl_stop_.token());
            },
            join_failure);
        if (!ran)
            return Outcome(
                std::unexpected(AiError::provider(fmt::format("curl transport join error for NewAPI {} request: {}",
                                                              label, join_failure))
                                    .unanswered()));
        if (*ran) {
            kit::NewApiCurlJsonResponse& response = **ran;
            log::info(kTarget, "[NewAPI] {} attempt {}/{} {} -> {} (curl)", label, attempt_, max_, origin(),
                      response.status);
            log::info(kTarget, "[NewAPI] {} attempt {}/{} response bytes (curl): {}", label, attempt_, max_,
                      response.body.size());
            // The run counted the body before it read it; the share goes on with it.
            StatusStep step = handle_status(
                label,
                {response.status, std::move(response.body), std::move(response.request_id), std::move(response.share)},
                attempts_left(), request_.kept);
            if (std::holds_alternative<Retry>(step))
                log::warn(kTarget, "[NewAPI] {} attempt {}/{} hit retryable status {} via curl. Retrying after {}ms.",
                          label, attempt_, max_, response.status, kRetryDelay.count());
            return step;
        }
        AiError error = std::move(ran->error());
        const std::string_view code = ai_error_code(error);
        if (is_size_limit_error(error, label)) return Outcome(std::unexpected(std::move(error)));
        // The one rule for every road: only a request that cannot have left goes again.
        if (!request_.manual_retry && error.request_never_left()) {
            log::warn(kTarget, "[NewAPI] {} attempt {}/{} curl transport unavailable ({}); using the HTTP client",
                      label, attempt_, max_, code);
            return std::nullopt;
        }
        log::warn(kTarget,
                  "[NewAPI] {} attempt {}/{} curl transport ended after the request may have been submitted ({}); not "
                  "trying the HTTP client, to avoid a duplicate generation",
                  label, attempt_, max_, code);
        return Outcome(std::unexpected(std::move(error)));
    }

    StatusStep client_step() {
        const std::string& label = request_.label;
        net::HttpRequest http;
        http.method = "POST";
        http.url = request_.url;
        http.http1_only = true;
        http.headers = gateway_headers(request_.api_key);
        http.header("Content-Type", "application/json");
        http.body = bytes_;
        // The curl run's limit: a gateway that never answers must not hold a job forever.
        http.timeout = time_limit(request_.curl_max_time_secs);
        auto stream = client_->open(http, options_.cancel);
        if (!stream) {
            if (attempts_left() && stream.error().is_connect() && !stream.error().is_timeout()) {
                log::warn(kTarget, "[NewAPI] {} attempt {}/{} hit retryable transport error: {}. Retrying after {}ms.",
                          label, attempt_, max_, "connect", kRetryDelay.count());
                return Retry{};
            }
            return Outcome(std::unexpected(AiError::network(std::move(stream.error()))));
        }
        auto response = read_response(*stream, label, curl_stop_.token());
        if (!response) return Outcome(std::unexpected(std::move(response.error())));
        log::info(kTarget, "[NewAPI] {} attempt {}/{} {} -> {}", label, attempt_, max_, origin(), response->status);
        log::info(kTarget, "[NewAPI] {} attempt {}/{} response bytes: {}", label, attempt_, max_,
                  response->body.size());
        const std::uint16_t status = response->status;
        StatusStep step = handle_status(label, std::move(*response), attempts_left(), request_.kept);
        if (std::holds_alternative<Retry>(step))
            log::warn(kTarget, "[NewAPI] {} attempt {}/{} hit retryable status {}. Retrying after {}ms.", label,
                      attempt_, max_, status, kRetryDelay.count());
        return step;
    }

    const net::HttpClient* client_;
    std::optional<net::HttpClient> text_client_;
    NewApiJsonRequest request_;
    const ExchangeOptions& options_;
    CurlStop curl_stop_;
    std::shared_ptr<const std::string> bytes_;
    base::MemoryShare body_share_;
    bool curl_ = false;
    std::uint32_t max_ = 1;
    std::uint32_t attempt_ = 1;
};

Outcome send_multipart_through_client(const net::HttpClient& client, const NewApiMultipartRequest& request,
                                      const ExchangeOptions& options) {
    const std::string& label = request.label;
    net::StreamedForm form;
    for (const auto& [name, value] : request.text_fields)
        form.parts.push_back({{name, value, std::nullopt, std::nullopt}, nullptr});
    // The parts' bytes are sent from where the request holds them.
    for (std::size_t i = 0; i < request.file_parts.size(); ++i) {
        const kit::MultipartFilePart& part = request.file_parts[i];
        form.parts.push_back({{part.field_name, std::string(), fmt::format("image_{}.{}", i + 1, part.extension),
                               kit::image_mime_type_for_extension(part.extension)},
                              net::borrowed_bytes_source(part.bytes)});
    }
    net::HttpRequest http;
    http.method = "POST";
    http.url = request.url;
    http.http1_only = true;
    http.headers = gateway_headers(request.api_key);
    http.body = std::move(form);
    http.timeout = time_limit(request.curl_max_time_secs);
    auto stream = client.open(http, options.cancel);
    RETURN_IF_ERROR_WITH(stream, AiError::network);
    CurlStop stop(options.cancel);
    auto response = read_response(*stream, label, stop.token());
    RETURN_IF_ERROR(response);
    log::info(kTarget, "[NewAPI] {} {} -> {} via HTTP client multipart", label,
              net::endpoint_origin_for_log(request.url), response->status);
    log::info(kTarget, "[NewAPI] {} response bytes: {}", label, response->body.size());
    if (is_success(response->status)) return parse_success(label, response->status, std::move(response->body), nullptr);
    return failed_status(label, std::move(*response));
}

}  // namespace

std::string serialize_request_body(codec::Json body) {
    // No binary value is written by a caller, so nothing can fail.
    return *serialize_request_body(std::move(body), WrittenBodyParts{});
}

Result<std::string> serialize_request_body(codec::Json body, const WrittenBodyParts& parts) {
    const auto written_part = [&parts](const codec::Json& value) -> std::optional<std::uint64_t> {
        if (!parts.write || !value.get_binary().has_subtype()) return std::nullopt;
        return value.get_binary().subtype();
    };
    // An upper estimate for plain texts, with the room the writer asks for
    // at each number: a body of several references is then never grown and
    // copied whole. Escapes only make the buffer grow once more.
    auto estimate = [&](const auto& self, const codec::Json& value) -> std::size_t {
        if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
        if (value.is_binary()) {
            if (auto part = written_part(value)) return parts.text_size(*part) + 2;
            return (value.get_binary().size() + 2) / 3 * 4 + 2;
        }
        std::size_t total = 2;
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) total += key.size() + 4 + self(self, member);
        } else if (value.is_array()) {
            for (const codec::Json& element : value) total += 1 + self(self, element);
        } else {
            total += codec::kScalarTextRoom;
        }
        return total;
    };
    // Containers and keys are written here, every value by the codec; a
    // written text is released at once.
    auto write = [&](const auto& self, std::string& out, codec::Json& value) -> Result<void> {
        if (value.is_object()) {
            out += '{';
            bool first = true;
            for (auto& [key, member] : value.items()) {
                if (!std::exchange(first, false)) out += ',';
                codec::append_text(out, key);
                out += ':';
                RETURN_IF_ERROR(self(self, out, member));
            }
            out += '}';
        } else if (value.is_array()) {
            out += '[';
            bool first = true;
            for (codec::Json& element : value) {
                if (!std::exchange(first, false)) out += ',';
                RETURN_IF_ERROR(self(self, out, element));
            }
            out += ']';
        } else if (value.is_binary()) {
            // Encoded straight into the body, with no text of its own.
            out += '"';
            if (auto part = written_part(value)) {
                RETURN_IF_ERROR(parts.write(*part, out));
            } else {
                image::base64_append(out, value.get_binary());
            }
            out += '"';
            value = nullptr;
        } else {
            codec::append_text(out, value);
            if (value.is_string()) value = nullptr;
        }
        return {};
    };
    std::string text;
    text.reserve(estimate(estimate, body));
    RETURN_IF_ERROR(write(write, text, body));
    return text;
}

bool is_timeout_error_text(std::string_view text) {
    std::string lowered = base::ascii_lower_trimmed(text);
    return std::ranges::any_of(kTimeoutWords, [&](std::string_view word) { return lowered.contains(word); });
}

std::string redact_api_key(std::string text, std::string_view api_key) {
    return net::redact_key(text, api_key, kMinRedactedKeyBytes);
}

Result<codec::Json> send_newapi_json_request(const net::HttpClient& client, NewApiJsonRequest request,
                                             const ExchangeOptions& options) {
    std::string key = request.api_key;
    return leave(JsonExchange(client, std::move(request), options).run(), key);
}

Result<codec::Json> send_newapi_json_body_request(const net::HttpClient& client, NewApiJsonRequest request,
                                                  std::shared_ptr<const std::string> body,
                                                  const ExchangeOptions& options) {
    std::string key = request.api_key;
    return leave(JsonExchange(client, std::move(request), options, std::move(body)).run(), key);
}

Result<codec::Json> send_newapi_multipart_request(const net::HttpClient& client, NewApiMultipartRequest request,
                                                  const ExchangeOptions& options) {
    const std::string& label = request.label;
    CurlStop stop(options.cancel);
    std::string join_failure;
    // The parts' bytes are lent to the curl run, not copied, and come back
    // for the client's form.
    kit::NewApiCurlMultipartRequest curl{request.url,
                                         request.api_key,
                                         request.text_fields,
                                         std::move(request.file_parts),
                                         label,
                                         request.curl_max_time_secs,
                                         &newapi_generation_answer_values()};
    auto ran = run_guarded([&] { return kit::run_newapi_curl_multipart_request(curl, stop.token()); }, join_failure);
    request.file_parts = std::move(curl.file_parts);
    Outcome outcome =
        ran ? std::move(*ran)
            : Outcome(std::unexpected(
                  AiError::provider(fmt::format("NewAPI {} curl multipart task failed: {}", label, join_failure))
                      .unanswered()));
    if (outcome) return outcome;
    if (!outcome.error().request_never_left()) return leave(std::move(outcome), request.api_key);
    log::warn(kTarget, "[NewAPI] {} curl multipart request failed ({}); using the HTTP client", label,
              ai_error_code(outcome.error()));
    return leave(send_multipart_through_client(client, request, options), request.api_key);
}

}  // namespace quorvane::ai::newapi
