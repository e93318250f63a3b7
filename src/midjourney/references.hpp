#pragma once
// Reference images of an imagine task: an image source (data URL, web
// address or local file path) read into bytes, and a list of sources sent
// to the provider's Discord-image upload as Base64 data URLs.
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "midjourney/endpoints.hpp"
#include "net/http_client.hpp"

namespace quorvane::midjourney {

[[nodiscard]] base::Result<MidjourneyUploadFile> read_midjourney_image_source(std::string_view source,
                                                                              const net::HttpClient& client);

// The sources as a "base64Array" of data URLs, counted in the memory budget
// from their first byte: each source's bytes while they are read, its data
// URL from before it is made, with room for its copy in the body's text. The
// room stays in `share` until the body has been sent. None of the sources
// waits for room while earlier ones are held.
[[nodiscard]] base::Result<codec::Json> counted_data_urls(const net::HttpClient& client,
                                                          const std::vector<std::string>& sources,
                                                          base::MemoryShare& share);

// The image URLs the provider answered, in its order; an empty list without
// any request when there are no sources.
[[nodiscard]] base::Result<std::vector<std::string>> upload_midjourney_images(const net::HttpClient& client,
                                                                              const std::string& upload_url,
                                                                              const std::string& api_key,
                                                                              const std::vector<std::string>& sources,
                                                                              std::string_view label);

}  // namespace quorvane::midjourney
