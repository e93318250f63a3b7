/*
 * Hands the edit prompt back as an unchanged copy, whatever the references and the prefix flag,
 * and answers each reference check with the frozen-request error "reference_missing", whatever the
 * request and the counts.
 */
#include "video/prompt_markers.hpp"

#include "video/image_url_check.hpp"

namespace quorvane::video {

std::string rewrite_mvdance_prompt_markers(std::string_view edit_prompt, std::span<const Reference> /*references*/,
                                           bool /*at_prefix*/) {
    return std::string(edit_prompt);
}

MvdanceResult<void> validate_mvdance_prompt_references(const MvdanceValidatedRequest& /*request*/,
                                                       std::uint64_t /*image_count*/, std::uint64_t /*audio_count*/,
                                                       std::uint64_t /*video_count*/) {
    return std::unexpected(mvdance_frozen_request_error("reference_missing"));
}

}  // namespace quorvane::video
