/*
 * Reads the service's answer in one pass, where a structural fault refuses everything but an
 * unusable capability or price spoils just that model's details, because both normalising
 * functions return a status in place of an error.
 */
#include "video/mvdance/catalog/model_list.hpp"

#include <set>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"

namespace quorvane::video::mvdance {

MvdanceResult<MvdanceModelList> parse_mvdance_model_list(std::string_view body) {
    const auto invalid = [] {
        return std::unexpected(
            mvdance_error_new("invalid_response", "The model catalog response has an invalid structure."));
    };
    auto parsed = codec::parse_json_counted(body);
    if (!parsed || !parsed->is_object()) return invalid();
    auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array()) return invalid();

    MvdanceModelList list;
    std::set<std::string, std::less<>> seen;
    for (const codec::Json& element : *data) {
        if (!element.is_object() || element.empty()) return invalid();
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) return invalid();
        // Ids that differ only in outer white space count as one model. The view points into the
        // parsed tree, so the id is copied before it is stored in the list.
        const std::string_view trimmed = base::trim_unicode_white_space(id->get_ref<const std::string&>());
        if (trimmed.empty()) return invalid();
        // The first entry of an id wins; later ones add nothing.
        if (!seen.emplace(trimmed).second) continue;
        const std::string model(trimmed);
        list.model_ids.push_back(model);
        if (auto capabilities = element.find("capabilities"); capabilities != element.end()) {
            // Created at the first capability seen, so an answer that reports none leaves the map
            // absent, not empty.
            if (!list.capabilities_by_model) list.capabilities_by_model.emplace();
            list.capabilities_by_model->emplace(model, normalize_mvdance_capability(*capabilities));
        }
        if (auto pricing = element.find("pricing"); pricing != element.end())
            list.pricing_by_model.emplace(model, normalize_mvdance_pricing(*pricing));
    }
    return list;
}

}  // namespace quorvane::video::mvdance
