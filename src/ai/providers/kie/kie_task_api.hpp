#pragma once
// The kie provider's conversation with the KIE job service: create one image
// task, read a task's record once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::kie {

// "gpt-image-2" by whether references exist; any other name after the prefix as it is.
std::string resolve_kie_upstream_model(std::string_view model, bool has_references);

// The createTask body: the upstream model and its input, keys in byte order.
Result<codec::Json> build_kie_create_task_body(const GenerateRequestDto& request, std::string_view upstream_model,
                                               const std::vector<std::string>& image_urls);

Result<std::string> create_kie_task(const net::HttpClient& client, std::string_view api_key,
                                    const GenerateRequestDto& request, std::string_view upstream_model,
                                    const std::vector<std::string>& image_urls);

// One task query; a failure says whether asking again may cure it.
kit::TaskPollAttempt query_kie_task(const net::HttpClient& client, std::string_view api_key, std::string_view task_id,
                                    const net::CancelToken& cancel = {});

// The first non-empty entry of "resultUrls", untrimmed; nothing when the text
// is not such JSON or has none.
std::optional<std::string> extract_kie_result_url(std::string_view result_json);

}  // namespace quorvane::ai::kie
