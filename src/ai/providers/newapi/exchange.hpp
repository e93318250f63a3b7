#pragma once
// One request to the gateway, through curl or the HTTP client: which is
// tried first, when a failed curl run may be repeated with the client (never
// when the gateway may already have started a paid generation), which
// statuses are retried after a pause, the headers sent, and how failures
// become AiError texts. Blocking; run off the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/curl_runs.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"
#include "net/cancel_token.hpp"
#include "net/http_client.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::ai::newapi {

// The gateway's own requests name this client; the curl multipart run of the
// provider kit names its own.
inline constexpr std::string_view kGatewayClientTag = "comfyui-banana-kx";

inline constexpr std::size_t kCurlPreferenceThreshold = 65536;
inline constexpr std::chrono::milliseconds kRetryDelay{2000};
// Answer bodies longer than this end the exchange.
inline constexpr std::uint64_t kMaxResponseBytes = 268435456;

struct ExchangeOptions {
    // The pause between attempts; by default a wait that a cancel cuts short.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Every exchange of the provider is paid work: by default the stop's cut
    // for paid requests ends it while its answer can still reach the host.
    net::CancelToken cancel = net::paid_request_token();
};

// What the request functions need of a provider: its client and its exchange
// options. The provider hands this out, so those functions never see it.
struct NewApiExchange {
    const net::HttpClient& client;
    const ExchangeOptions& options;
};

struct NewApiJsonRequest {
    std::string url;
    std::string api_key;
    std::string label;
    codec::Json body;
    std::uint64_t curl_max_time_secs = 0;
    bool manual_retry = false;
    // A text answer: only these values are read out of it, the rest skipped
    // in its text. Null: a generation's answer, whole while it is small, else
    // only what newapi_generation_answer_values() names.
    const codec::KeptValues* kept = nullptr;
};

struct NewApiMultipartRequest {
    std::string url;
    std::string api_key;
    std::vector<std::pair<std::string, std::string>> text_fields;
    std::vector<kit::MultipartFilePart> file_parts;
    std::string label;
    std::uint64_t curl_max_time_secs = 0;
};

Result<codec::Json> send_newapi_json_request(const net::HttpClient& client, NewApiJsonRequest request,
                                             const ExchangeOptions& options = {});
// As above, with the body written and counted by its builder
// (kit::InlineBody), which holds its share until this returns:
// `request.body` is unused.
Result<codec::Json> send_newapi_json_body_request(const net::HttpClient& client, NewApiJsonRequest request,
                                                  std::shared_ptr<const std::string> body,
                                                  const ExchangeOptions& options = {});
Result<codec::Json> send_newapi_multipart_request(const net::HttpClient& client, NewApiMultipartRequest request,
                                                  const ExchangeOptions& options = {});

// The compact JSON text of a request body, written into a buffer sized once
// up front. Each text member is let go as soon as it is written: bodies
// carry Base64 images of many megabytes, which are then never held twice.
// A binary value is written as the Base64 text of its bytes.
std::string serialize_request_body(codec::Json body);

// Parts the caller writes itself: a binary value with a subtype stands for
// part number `subtype`, whose text (quotes excluded) `write` appends and
// `text_size` bounds from above.
struct WrittenBodyParts {
    std::function<std::size_t(std::uint64_t part)> text_size;
    std::function<Result<void>(std::uint64_t part, std::string& out)> write;
};
Result<std::string> serialize_request_body(codec::Json body, const WrittenBodyParts& parts);

bool is_timeout_error_text(std::string_view text);

// Every exact occurrence of a key of 8 bytes or more replaced by "[redacted]":
// gateways echo keys, and these texts reach the page and the error log.
std::string redact_api_key(std::string text, std::string_view api_key);

}  // namespace quorvane::ai::newapi
