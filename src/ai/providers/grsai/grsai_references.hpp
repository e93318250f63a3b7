#pragma once
// grsai reference images: each one uploaded to the storage that the
// service's upload token names (its public URL goes into the request), or,
// when the upload fails, passed as a URL or Base64 text. At most six, one
// after another. Blocking, like every provider call.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/result.hpp"

namespace quorvane::ai::grsai {

inline constexpr std::size_t kMaxGrsaiReferences = 6;

// Each reference uploaded (at most six), before the body holds anything:
// what an upload holds never waits beside a body's references. Without a
// fallback the first failure is the last.
std::vector<Result<std::string>> upload_grsai_references(std::string_view base_url, std::string_view api_key,
                                                         const GenerateRequestDto& request, bool fallback_enabled);
// Each reference's payload as a stand-in of `counted` (its upload's URL, or
// with the fallback its own payload), counted from the moment it is made (a
// file's Base64 from when it is opened) until the body is sent.
Result<std::vector<std::string>> prepare_grsai_reference_payloads(const GenerateRequestDto& request,
                                                                  const std::vector<Result<std::string>>& uploads,
                                                                  bool fallback_enabled, kit::InlineBody& counted);
// The URL of one reference: an http(s) URL as given, else the uploaded file's.
Result<std::string> upload_reference_image_zh(std::string_view base_url, std::string_view api_key,
                                              std::string_view reference);
// The local stand-in for one reference; nothing when it is empty or unreadable.
std::optional<std::string> encode_reference_for_grsai(std::string_view reference);
// The same as a stand-in of `counted`, counted from now until the body is
// written: a file is encoded straight into the body, never held as text.
std::optional<std::string> inline_reference_for_grsai(std::string_view reference, kit::InlineBody& counted);
// A reference as the upload form sends it: inline bytes decoded and held with
// their share, a file read from its descriptor as it is sent.
[[nodiscard]] base::Result<kit::ReferencePart> grsai_reference_part(std::string_view reference);
// Lower case, without the dot, never empty ("png" when nothing better is known).
std::string grsai_reference_extension(std::string_view reference);
std::string grsai_file_url_to_path(std::string_view trimmed);

}  // namespace quorvane::ai::grsai
