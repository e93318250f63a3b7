#pragma once
// The two prompts of a frozen request: the edited one with a marker
// "[[mvdance:<slot>]]" per mention of a reference, and the one sent to the
// service with each marker replaced by the reference's token (图N, 音频N,
// 视频N; "@" first in the catalog and discovered forms).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/validated_request.hpp"

namespace quorvane::video::mvdance {

// `edit_prompt` with every marker of a reference replaced by its token;
// markers naming no reference stay as they are.
std::string rewrite_mvdance_prompt_markers(std::string_view edit_prompt, std::span<const Reference> references,
                                           bool at_prefix);

// Nothing, "reference_missing" or "reference_out_of_range". The form is the
// request's: with a resolution the "@" tokens, without it the legacy ones.
MvdanceResult<void> validate_mvdance_prompt_references(const MvdanceValidatedRequest& request,
                                                       std::uint64_t image_count, std::uint64_t audio_count,
                                                       std::uint64_t video_count);

}  // namespace quorvane::video::mvdance
