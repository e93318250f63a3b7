#pragma once
// `list_mvdance_models`: the models the user's key may use, read from the
// service and kept in the discovery cache under a discovery id.
#include "video/model_list.hpp"
#include "video/payload_records.hpp"
#include "video/service_client.hpp"

namespace quorvane::video {

MvdanceResult<MvdanceModelList> list_mvdance_models(const ListMvdanceModelsPayload& payload,
                                                    const MvdanceClientBuilder& builder = {});

}  // namespace quorvane::video
