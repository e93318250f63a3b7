/*
 * Declares the JSON forms of both things the guided set-up sends out: the progress events during
 * the run and the answer at its end. The enum tables turn stages and git sources into strings, and
 * the two records use them for their members.
 */
#pragma once
// JSON forms of the guided set-up's event and answer.
#include <array>
#include <string_view>
#include <utility>

#include "codec/record.hpp"
#include "dreamina/commands_codec.hpp"
#include "dreamina/guided_setup.hpp"
#include "dreamina/setup_progress.hpp"

namespace quorvane::codec {

template <>
struct EnumDeclaration<dreamina::DreaminaSetupStage> {
    using E = dreamina::DreaminaSetupStage;
    // These strings are what the page receives, so changing one changes the event's format. A new
    // stage needs both a row and a larger array size.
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
    // Stage and progress are required; the other four are optional members of the struct and may
    // have no value.
    static constexpr auto value =
        record<R>("DreaminaSetupProgress", req("stage", &R::stage), req("progress", &R::progress),
                  opt("gitSource", &R::git_source), opt("detail", &R::detail),
                  opt("loginQrDataUrl", &R::login_qr_data_url), opt("loginPageUrl", &R::login_page_url));
};

template <>
struct Declaration<dreamina::DreaminaGuidedSetupResult> {
    using R = dreamina::DreaminaGuidedSetupResult;
    // The git source is written with the same "bundled" and "system" strings as in the progress
    // events.
    static constexpr auto value = record<R>(
        "DreaminaGuidedSetupResult", req("status", &R::status), opt("gitSource", &R::git_source),
        req("loginTerminalOpened", &R::login_terminal_opened), req("loginWaitTimedOut", &R::login_wait_timed_out));
};

}  // namespace quorvane::codec
