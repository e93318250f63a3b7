/*
 * Compile-time tables that tie the members of each answer struct to camelCase JSON keys, and each
 * readiness state to a fixed word. The generic codec picks them up as specializations of
 * Declaration and EnumDeclaration, so a field added to a struct stays out of the JSON until it is
 * listed here.
 */
#pragma once
// JSON forms of the answers the bridge's commands give the page.
#include <array>
#include <string_view>
#include <utility>

#include "codec/record.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/update_check.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::DreaminaCliUpdateCheckResult> {
    using R = dreamina::DreaminaCliUpdateCheckResult;
    // Only activeSource and hasUpdate are mandatory, so an answer can leave out versions that are
    // not known and carry checkError.
    static constexpr auto value = record<R>(
        "DreaminaCliUpdateCheckResult", req("activeSource", &R::active_source),
        opt("currentVersion", &R::current_version), opt("bundledVersion", &R::bundled_version),
        opt("latestVersion", &R::latest_version), opt("releaseDate", &R::release_date),
        opt("releaseNotes", &R::release_notes), req("hasUpdate", &R::has_update), opt("checkError", &R::check_error));
};

template <>
struct EnumDeclaration<dreamina::DreaminaCliReadiness> {
    using E = dreamina::DreaminaCliReadiness;
    // The size is written by hand: a new state needs both a new pair and a larger count. A count
    // raised without a pair would leave an entry with an empty word.
    static constexpr std::array<std::pair<E, std::string_view>, 6> values{{
        {E::Ready, "ready"},
        {E::GitBashMissing, "gitBashMissing"},
        {E::CliMissing, "cliMissing"},
        {E::LoginRequired, "loginRequired"},
        {E::MembershipRequired, "membershipRequired"},
        {E::Unknown, "unknown"},
    }};
};

template <>
struct Declaration<dreamina::DreaminaCliStatus> {
    using R = dreamina::DreaminaCliStatus;
    static constexpr auto value = record<R>("DreaminaCliStatus", req("ready", &R::ready), req("code", &R::code),
                                            req("message", &R::message), opt("detail", &R::detail));
};

template <>
struct Declaration<dreamina::DreaminaCliActionResult> {
    using R = dreamina::DreaminaCliActionResult;
    static constexpr auto value =
        record<R>("DreaminaCliActionResult", req("message", &R::message), opt("detail", &R::detail));
};

}  // namespace quorvane::codec
