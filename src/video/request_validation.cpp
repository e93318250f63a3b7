/*
 * Answers all three validation steps, for the snapshot, the request limits and the capability
 * limits, with the frozen-request error "invalid_snapshot" without reading their arguments, so a
 * caller gets no validated request from them.
 */
#include "video/request_validation.hpp"

#include "video/image_url_check.hpp"

namespace quorvane::video {

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_snapshot(const codec::Json& /*snapshot*/,
                                                                 std::string_view /*expected_project_id*/) {
    return std::unexpected(mvdance_frozen_request_error("invalid_snapshot"));
}

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_request_limits(MvdanceValidatedRequest /*request*/) {
    return std::unexpected(mvdance_frozen_request_error("invalid_snapshot"));
}

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_capability_limits(MvdanceValidatedRequest /*request*/) {
    return std::unexpected(mvdance_frozen_request_error("invalid_snapshot"));
}

}  // namespace quorvane::video
