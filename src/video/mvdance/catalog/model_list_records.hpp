#pragma once
// The records of the model list as the page receives it: the ids the key may
// use, each model's normalised capability and its pricing. Kept apart from
// the reader so the capability rules and the discovery cache can name them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::video::mvdance {

struct MvdanceModelPricing {
    std::string status;  // "available", "conditional" or "unavailable"
    std::optional<std::string> currency;
    std::optional<std::string> unit;
    std::optional<bool> group_adjusted;
    std::optional<std::map<std::string, std::string>> by_resolution;
    std::optional<std::string> version;
    std::optional<std::string> reason;
    friend bool operator==(const MvdanceModelPricing&, const MvdanceModelPricing&) = default;
};

struct MvdanceModelList {
    std::vector<std::string> model_ids;
    // Left out of the JSON when no model had capabilities: the map is then
    // kept absent rather than empty.
    std::optional<std::map<std::string, codec::Json>> capabilities_by_model;
    std::optional<std::string> discovery_id;
    std::map<std::string, MvdanceModelPricing> pricing_by_model;
    friend bool operator==(const MvdanceModelList&, const MvdanceModelList&) = default;
};

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

template <>
struct Declaration<video::mvdance::MvdanceModelPricing> {
    using R = video::mvdance::MvdanceModelPricing;
    static constexpr auto value =
        record<R>("MvdanceModelPricing", req("status", &R::status), opt("currency", &R::currency).omit_if_none(),
                  opt("unit", &R::unit).omit_if_none(), opt("group_adjusted", &R::group_adjusted).omit_if_none(),
                  opt("by_resolution", &R::by_resolution).omit_if_none(), opt("version", &R::version).omit_if_none(),
                  opt("reason", &R::reason).omit_if_none());
};

template <>
struct Declaration<video::mvdance::MvdanceModelList> {
    using R = video::mvdance::MvdanceModelList;
    static constexpr auto value =
        record<R>("MvdanceModelList", req("model_ids", &R::model_ids),
                  opt("capabilities_by_model", &R::capabilities_by_model).omit_if_none(),
                  opt("discovery_id", &R::discovery_id).omit_if_none(), req("pricing_by_model", &R::pricing_by_model));
};

}  // namespace quorvane::codec
