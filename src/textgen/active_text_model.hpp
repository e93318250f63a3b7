#pragma once
// The text model used last: which provider and model, when, and how long the
// caller took to get there. Informational only: nothing else reads it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/record.hpp"
#include "log/targets.hpp"

namespace quorvane::textgen {

inline constexpr std::string_view kTextGenLogTarget = log::targets::kCommandsTextGen;

struct ActiveTextModelStatus {
    bool active = false;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::int64_t> switched_at_ms;
    std::optional<std::uint64_t> switch_cost_ms;
};

// `started_at` is when the caller began handling its request.
void record_text_model_activation(std::chrono::steady_clock::time_point started_at, std::string_view provider,
                                  std::string_view model);
ActiveTextModelStatus get_active_text_model_status();

}  // namespace quorvane::textgen

namespace quorvane::codec {

// All five keys always written; null while nothing was activated.
template <>
struct Declaration<textgen::ActiveTextModelStatus> {
    using T = textgen::ActiveTextModelStatus;
    static constexpr auto value = record<T>(
        "ActiveTextModelStatus", req("active", &T::active), opt("provider", &T::provider), opt("model", &T::model),
        opt("switched_at_ms", &T::switched_at_ms), opt("switch_cost_ms", &T::switch_cost_ms));
};

}  // namespace quorvane::codec
