/*
 * Gives the progress event its JSON form: two tables name the stages and git sources, and the
 * record ties each member to its key.
 */
#pragma once
// JSON form of the guided set-up's progress event.
#include <array>
#include <string_view>
#include <utility>

#include "codec/record.hpp"
#include "dreamina/setup/setup_records.hpp"

namespace quorvane::codec {

template <>
struct EnumDeclaration<dreamina::DreaminaSetupStage> {
    using E = dreamina::DreaminaSetupStage;
    // The array size must grow with the enum. One row too many does not compile, but a size larger
    // than the rows leaves a pair of Checking and an empty name.
    static constexpr std::array<std::pair<E, std::string_view>, 7> values{{
        {E::Checking, "checking"},
        {E::PreparingGit, "preparingGit"},
        {E::InstallingCli, "installingCli"},
        {E::OpeningLogin, "openingLogin"},
        {E::WaitingForLogin, "waitingForLogin"},
        {E::Verifying, "verifying"},
        {E::Completed, "completed"},
    }};
};

template <>
struct EnumDeclaration<dreamina::DreaminaGitSource> {
    using E = dreamina::DreaminaGitSource;
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{{
        {E::Bundled, "bundled"},
        {E::System, "system"},
    }};
};

template <>
struct Declaration<dreamina::DreaminaSetupProgress> {
    using R = dreamina::DreaminaSetupProgress;
    // The order of the entries is the order of the keys, starting with stage and progress, which
    // every event has.
    static constexpr auto value =
        record<R>("DreaminaSetupProgress", req("stage", &R::stage), req("progress", &R::progress),
                  opt("gitSource", &R::git_source), opt("detail", &R::detail),
                  opt("loginQrDataUrl", &R::login_qr_data_url), opt("loginPageUrl", &R::login_page_url));
};

}  // namespace quorvane::codec
