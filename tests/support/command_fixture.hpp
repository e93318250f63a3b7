#pragma once
// One library's commands registered in an isolated home: the test binary of a
// library names the function that registers its commands.
#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

template <void (*Register)(ipc::CommandRegistry&)>
class RegisteredCommandTest : public ::testing::Test {
protected:
    RegisteredCommandTest() { Register(registry); }

    IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
    CommandCalls commands{registry, shell};
};

}  // namespace quorvane::test
