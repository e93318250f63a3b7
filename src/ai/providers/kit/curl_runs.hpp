#pragma once
// The three provider requests sent through curl as a child process: the
// compatible JSON POST, the gateway's JSON POST (with its response headers
// for the request id) and the gateway's multipart POST. Blocking: callers run
// them on the blocking pool. Every error is a provider AiError; every
// temporary file is gone when a run returns.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/compatible_config.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"
#include "net/curl_answer.hpp"

namespace quorvane::ai::kit {

struct CompatibleCurlRequest {
    // The caller's text, which outlives the run: a body of references as
    // Base64 is never copied for it.
    std::string_view body;
    std::string label;
    std::string url;
    std::string api_key;
    CompatibleApiFormat api_format = CompatibleApiFormat::OpenAiChat;
    // Also stop the run (and kill curl) when the core shuts down.
    bool end_at_shutdown = false;
};

struct NewApiCurlJsonRequest {
    std::string_view body;  // as CompatibleCurlRequest's
    std::string label;
    std::string url;
    std::string api_key;
    std::uint64_t max_time_secs = 0;
};

struct MultipartFilePart {
    std::string field_name;
    std::string bytes;
    std::string extension;  // without the dot; names the temporary file only
};

struct NewApiCurlMultipartRequest {
    std::string url;
    std::string api_key;
    std::vector<std::pair<std::string, std::string>> text_fields;
    std::vector<MultipartFilePart> file_parts;
    std::string label;
    std::uint64_t max_time_secs = 0;
    // What the answer's readers take of it once it is large; null parses it whole.
    const codec::KeptValues* kept = nullptr;
};

// A run's answer holds its share of the memory budget while it is kept: the
// response file is counted before it is read.
struct CurlHttpResponse {
    std::uint16_t status = 0;
    std::string body;
    base::MemoryShare share = {};
};

struct NewApiCurlJsonResponse {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> request_id;
    base::MemoryShare share = {};
};

inline constexpr std::string_view kBananaClient = "comfyui-banana-qo";

Result<CurlHttpResponse> run_compatible_curl_request(CompatibleCurlRequest request, std::stop_token stop = {});
Result<NewApiCurlJsonResponse> run_newapi_curl_json_request(NewApiCurlJsonRequest request, std::stop_token stop = {});
Result<codec::Json> run_newapi_curl_multipart_request(const NewApiCurlMultipartRequest& request,
                                                      std::stop_token stop = {});

}  // namespace quorvane::ai::kit
