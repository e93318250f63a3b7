#pragma once
// `list_mvdance_models`: the models the user's key may use, read from the
// service and kept in the discovery cache under a discovery id.
#include "video/mvdance/catalog/model_list.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::video::mvdance {

MvdanceResult<MvdanceModelList> list_mvdance_models(const ListMvdanceModelsPayload& payload,
                                                    const MvdanceClientBuilder& builder = {});

}  // namespace quorvane::video::mvdance
