#pragma once
// A storage root in an isolated home: XDG_DATA_HOME, HOME and TMPDIR point
// into a fresh folder, so the default root is <data home>/com.quorvane.app.
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::storage::testing {

class StorageTest : public ::testing::Test {
protected:
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};

    std::filesystem::path root() const { return env.app_data(); }
};

}  // namespace quorvane::storage::testing
