#pragma once
// The curl child-process runs of the Midjourney client: the JSON POST that
// stands in when the HTTP client could not connect, and the multipart file
// upload. Blocking. The key reaches curl through its private config file;
// the request files live in the private curl folder and are always removed.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "midjourney/endpoints.hpp"
#include "midjourney/reply.hpp"

namespace quorvane::midjourney {

inline constexpr std::string_view kCurlStatusMarker = "__CURL_HTTP_STATUS__:";

[[nodiscard]] base::Result<MidjourneyReply> run_midjourney_curl_request(const std::string& url,
                                                                        const std::string& api_key,
                                                                        const codec::Json& body);
[[nodiscard]] base::Result<MidjourneyReply> upload_midjourney_file_via_curl(const std::string& url,
                                                                            const std::string& api_key,
                                                                            const MidjourneyUploadFile& file);
// curl's output: the body, then a line with the marker and the status.
[[nodiscard]] base::Result<MidjourneyReply> parse_midjourney_curl_output(std::string_view stdout_bytes,
                                                                         std::string_view stderr_bytes, int exit_code);

}  // namespace quorvane::midjourney
