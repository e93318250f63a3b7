/*
 * Maps the guided set-up's result to its JSON keys in one compile-time record, which the codec
 * uses for the command's answer.
 */
#pragma once
// JSON form of the guided set-up's answer.
#include "codec/record.hpp"
#include "dreamina/commands_codec.hpp"
#include "dreamina/setup/guided_setup.hpp"
#include "dreamina/setup/setup_codec.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::DreaminaGuidedSetupResult> {
    using R = dreamina::DreaminaGuidedSetupResult;
    // Only the git source may be absent; both login flags are required, even when false.
    static constexpr auto value = record<R>(
        "DreaminaGuidedSetupResult", req("status", &R::status), opt("gitSource", &R::git_source),
        req("loginTerminalOpened", &R::login_terminal_opened), req("loginWaitTimedOut", &R::login_wait_timed_out));
};

}  // namespace quorvane::codec
