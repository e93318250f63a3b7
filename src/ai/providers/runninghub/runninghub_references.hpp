#pragma once
// RunningHub takes reference images only inside the submission body, as a
// public URL or an inline data URI: web URLs and image data URIs pass as
// they are, every other source is read here and inlined (10 MiB at most).
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/result.hpp"

namespace quorvane::ai::runninghub {

inline constexpr std::uint64_t kMaxReferenceBytes = 10'485'760;

// Trimmed, backticks removed from both ends, trimmed again.
std::string_view normalize_runninghub_source(std::string_view source);

// The text to put into the submission's tree, or why the source could not
// be used (an invalid request): a file's size is judged before it is read,
// and the bytes of an inlined reference are counted in `body` from the
// moment they are read or decoded until it is written; a budget without
// room fails as kit::is_budget_failure tells.
[[nodiscard]] Result<std::string> upload_image(std::string_view source, kit::InlineBody& body);
std::string detect_runninghub_reference_extension(std::string_view source);
std::string runninghub_file_url_to_path(std::string_view text);
std::string runninghub_mime_for_extension(std::string_view extension);

}  // namespace quorvane::ai::runninghub
