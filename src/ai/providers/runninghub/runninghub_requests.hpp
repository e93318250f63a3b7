#pragma once
// The two requests of the RunningHub provider: submit one task with its
// references inline, and ask once for a task's state. Both give the
// service's JSON answer; reading its status is the provider's.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::runninghub {

struct RunningHubSubmitBody {
    std::vector<std::string> imageUrls;
    std::string prompt;
    std::optional<std::string> aspectRatio;
    std::string resolution;
};

// The submission path of the model after its first "/".
std::string_view runninghub_endpoint_for_model(std::string_view model);

RunningHubSubmitBody build_runninghub_submit_body(const GenerateRequestDto& request,
                                                  std::vector<std::string> image_urls);

// The error text of an answer whose string "errorCode" is neither blank nor "0".
std::optional<std::string> runninghub_error_code_message(const codec::Json& answer);

Result<codec::Json> submit_runninghub_task(const net::HttpClient& client, const kit::ApiKeyCell& api_key,
                                           const GenerateRequestDto& request);
// The task's status answer; a failure says whether asking again may cure it.
base::Expected<codec::Json, kit::PollFailure> query_runninghub_task(const net::HttpClient& client,
                                                                    const kit::ApiKeyCell& api_key,
                                                                    std::string_view task_id,
                                                                    const net::CancelToken& cancel = {});

}  // namespace quorvane::ai::runninghub

namespace quorvane::codec {

template <>
struct Declaration<ai::runninghub::RunningHubSubmitBody> {
    using T = ai::runninghub::RunningHubSubmitBody;
    static constexpr auto value =
        record<T>("RunningHubSubmitBody", req("imageUrls", &T::imageUrls), req("prompt", &T::prompt),
                  opt("aspectRatio", &T::aspectRatio).omit_if_none(), req("resolution", &T::resolution));
};

}  // namespace quorvane::codec
