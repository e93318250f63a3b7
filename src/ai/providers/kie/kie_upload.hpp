#pragma once
// Reference images for KIE tasks, which take only http(s) URLs: web URLs
// pass through, everything else is read and uploaded to the KIE file service
// (Base64 JSON first, the multipart stream upload after any failure of it).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::kie {

inline constexpr std::uint64_t kMaxBase64UploadBytes = 10'485'760;
inline constexpr std::string_view kUploadPath = "images/nimbrella";

// How many references a task of `upstream_model` takes.
std::size_t kie_reference_limit(std::string_view upstream_model);

Result<std::vector<std::string>> upload_kie_reference_images(const net::HttpClient& client, std::string_view api_key,
                                                             const GenerateRequestDto& request,
                                                             std::string_view upstream_model);
Result<std::string> upload_kie_reference_base64(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view source, std::size_t position);
Result<std::string> upload_kie_reference_stream(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view source, std::size_t position);

// A reference as the stream upload sends it: inline bytes decoded and held
// with their share, a file read from its descriptor as it is sent.
[[nodiscard]] base::Result<kit::ReferencePart> kie_reference_part(std::string_view source);
// The "data:{type};base64," a reference's Base64 follows in the upload.
std::string kie_data_url_head(std::string_view source);
std::string build_kie_reference_data_url(std::string_view source, const kit::Bytes& bytes);
std::string kie_reference_extension(std::string_view source);
// The file URL of an upload answer, untrimmed.
std::optional<std::string> extract_kie_upload_url(const codec::Json& answer);

}  // namespace quorvane::ai::kie
