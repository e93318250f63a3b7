/*
 * Gives each test a fresh registry and headless shell, with the commands registered before its
 * body runs.
 */
#pragma once
// The video provider commands registered in an isolated home.
#include <gtest/gtest.h>

#include "ipc/registry.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"
#include "video_providers/commands.hpp"

namespace quorvane::video_providers::testing {

class CommandTest : public ::testing::Test {
protected:
    // Members are built before this body, so `commands` is constructed while the registry is still
    // empty.
    CommandTest() { register_video_provider_commands(registry); }

    // Declared first, so it is set up before the shell and torn down last.
    test::IsolatedEnvironment env;
    shell::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
};

}  // namespace quorvane::video_providers::testing
