#pragma once
// The bytes of one reference image for the image-task services: a Base64
// data URL, raw Base64, a web URL, a file URL or a local path, recognised in
// that order on the trimmed text. Failures are plain reason texts that each
// caller wraps in its own words.
#include <string_view>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

// Builds the client of one download, under the network policy in force.
using DownloadClientBuilder = base::Result<net::HttpClient> (*)();

// A download answered outside 2xx fails ("failed to download image: HTTP
// 404 Not Found") rather than handing an error page on as image bytes, and
// a download over the kit's cap fails while it is read. The bytes come with
// their share of the memory budget, taken before they were read.
[[nodiscard]] base::Result<kit::HeldReference> read_reference_bytes(std::string_view source,
                                                                    DownloadClientBuilder build_client);

// Raw Base64 or a local file inlined into `body` as "data:{mime};base64,...",
// counted there, with read_reference_bytes's failures.
[[nodiscard]] base::Result<std::string> inline_reference(std::string_view source, std::string_view mime_type,
                                                         kit::InlineBody& body);

// The same source as a multipart file part, with the same failures: a local
// file is read from its descriptor as the body is sent, never held whole;
// decoded and downloaded bytes are held with their share of the memory
// budget until they are sent.
[[nodiscard]] base::Result<kit::ReferencePart> reference_part(std::string_view source,
                                                              DownloadClientBuilder build_client);

}  // namespace quorvane::ai::async_image
