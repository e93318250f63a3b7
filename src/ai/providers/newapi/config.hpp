#pragma once
// The gateway settings that every request carries under extra_params
// "newapi_config", their validation, the request formats, and every request
// URL derived from the one configured endpoint. All pure; URL builders work
// on the endpoint as text and never parse it.
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace quorvane::ai::newapi {

struct NewApiConfigPayload {
    std::string api_format;
    std::string endpoint_url;
    std::string request_model;
    std::string display_name;
    bool async_image_task = false;
};

enum class NewApiFormat : std::uint8_t {
    GeminiGenerateContent,
    OpenAiCompatible,
    OpenAiImages,
    OpenAiResponses,
    OpenAiResponsesText,
};

// "GeminiGenerateContent", ...: how log lines show a format.
std::string_view newapi_format_name(NewApiFormat format);

struct NewApiConfig {
    std::string endpoint_url;
    std::string request_model;
    std::string display_name;
    bool async_image_task = false;
    NewApiFormat format = NewApiFormat::OpenAiCompatible;
};

Result<NewApiFormat> parse_newapi_format(std::string_view text);
Result<NewApiConfig> parse_newapi_config(const GenerateRequestDto& request);

std::string newapi_chat_completions_url(std::string_view endpoint_url);
std::string newapi_responses_url(std::string_view endpoint_url);
std::string newapi_images_generations_url(std::string_view endpoint_url);
std::string newapi_images_edits_url(std::string_view endpoint_url);
std::string newapi_generate_content_url(std::string_view endpoint_url, std::string_view model);
std::string newapi_task_status_url(std::string_view endpoint_url, std::string_view task_id);
// An absolute URL for a result URL of a gateway answer; `fallback` when blank.
std::string resolve_newapi_result_url(std::string_view url, std::string_view endpoint_url, std::string_view fallback);
std::string append_async_query(std::string url, bool async_image_task);

}  // namespace quorvane::ai::newapi
