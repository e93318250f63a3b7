#pragma once
// The project id rule of the video-task media: the id names a folder of its
// own under the storage root, so it must be a plain, portable folder name.
#include <string_view>

#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

inline constexpr std::string_view kInvalidProjectIdMessage = "Provide a valid project ID.";

// 1..128 ASCII letters, digits, "-" and "_", starting and ending with a letter
// or digit, and no reserved device name; else "invalid_project_id".
MvdanceResult<void> validate_mvdance_media_project(std::string_view project_id);

}  // namespace quorvane::video::mvdance
