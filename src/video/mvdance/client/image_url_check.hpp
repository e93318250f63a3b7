#pragma once
// Whether a public image URL may be handed to the video service: http(s),
// no credentials, and a host that is a public DNS name or a public IPv4
// address as the URL standard reads it (so "0x7f.1" is 127.0.0.1). The check
// is on the text only: nothing is resolved and no connection is made.
#include <string_view>

#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

inline constexpr std::string_view kFrozenRequestInvalidMessage =
    "The frozen video request is invalid. Check parameters and original references again.";
// An error of the frozen-request checks: the code with the one sentence they share.
MvdanceError mvdance_frozen_request_error(std::string_view code);

// Nothing, or "invalid_image_url".
MvdanceResult<void> check_mvdance_image_url(std::string_view url);

}  // namespace quorvane::video::mvdance
