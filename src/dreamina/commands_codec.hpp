#pragma once
// JSON forms of the answers the bridge's commands give the page.
#include "codec/record.hpp"
#include "dreamina/update_check.hpp"
#include "dreamina/versions.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::DreaminaCliUpdateCheckResult> {
    using R = dreamina::DreaminaCliUpdateCheckResult;
    static constexpr auto value = record<R>(
        "DreaminaCliUpdateCheckResult", req("activeSource", &R::active_source),
        opt("currentVersion", &R::current_version), opt("bundledVersion", &R::bundled_version),
        opt("latestVersion", &R::latest_version), opt("releaseDate", &R::release_date),
        opt("releaseNotes", &R::release_notes), req("hasUpdate", &R::has_update), opt("checkError", &R::check_error));
};

template <>
struct Declaration<dreamina::DreaminaCliActionResult> {
    using R = dreamina::DreaminaCliActionResult;
    static constexpr auto value =
        record<R>("DreaminaCliActionResult", req("message", &R::message), opt("detail", &R::detail));
};

}  // namespace quorvane::codec
