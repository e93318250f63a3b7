#pragma once
// The model list of the video service as the page receives it: the ids the
// key may use, each model's normalised capability and its pricing.
#include <string>
#include <string_view>

#include "video/mvdance/catalog/model_list_records.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

// Reads the service's answer to GET /v1/models; any structural fault refuses
// the whole answer with "invalid_response". The discovery id stays absent.
MvdanceResult<MvdanceModelList> parse_mvdance_model_list(std::string_view body);

}  // namespace quorvane::video::mvdance
