#pragma once
// A fake user environment with the local skill commands registered on a
// headless shell (whose opener records what it was asked to open).
#include <filesystem>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "extensions/skills/skill_commands.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::extensions::test {

namespace fs = std::filesystem;
using quorvane::test::write_file;

class SkillFixture : public ::testing::Test {
protected:
    SkillFixture() { register_local_skill_commands(host.registry); }

    // The canonical `local-skills` folder (created by the first command that
    // needs it).
    fs::path managed_root() const { return fs::weakly_canonical(env.app_data() / "local-skills"); }
    // A folder outside the store for sources.
    fs::path outside(const fs::path& relative = {}) const { return env.root() / "outside" / relative; }
    shell::AppHandle app() { return host.app(); }

    // The names of the skill folders in the store.
    std::vector<std::string> managed_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(managed_root(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A skill folder outside the store holding SKILL.md with `markdown`.
    fs::path make_source_skill(const fs::path& relative, std::string_view markdown = "# Skill\n") {
        const fs::path folder = outside(relative);
        write_file(folder / "SKILL.md", markdown);
        return folder;
    }

    // Imports a skill folder and gives its managed path.
    fs::path import_folder(const fs::path& source) {
        const codec::Json answer = calls.ok("import_local_skill_directory", {{"path", source.string()}});
        return fs::path(answer.value("localPath", std::string()));
    }

    quorvane::test::IsolatedEnvironment env;
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

}  // namespace quorvane::extensions::test
