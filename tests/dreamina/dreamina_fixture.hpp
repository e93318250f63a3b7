/*
 * Replaces the machine's folders, environment and executable path with callbacks that a test
 * controls through public fields. context() builds the callbacks, and they read the fields when
 * called, so a change made later is still seen. The path helpers name the places those callbacks
 * lead to, and the free functions put files there.
 */
#pragma once
// A Dreamina context over one temporary folder: the application data folder,
// runtime packages and resources live under it, and the environment is a map
// the test fills.
#include <filesystem>
#include <map>
#include <string>

#include "dreamina/runtime/context.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::dreamina::testing {

struct ContextFixture {
    test::TempDir root{"dreamina-test"};
    // The transparent std::less<> lets the environment callback look up a string_view without
    // building a string.
    std::map<std::string, std::string, std::less<>> environment;
    // Left empty, the matching callback returns an error, which is how a test plays a machine
    // without this folder; the same goes for executable.
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> executable;
    std::vector<std::filesystem::path> system_bash;

    std::filesystem::path app_data() const { return root / "data" / "com.quorvane.app"; }
    std::filesystem::path package(std::string_view id) const { return root / "packages" / std::string(id) / "current"; }
    std::filesystem::path runtime() const { return app_data() / "dreamina-cli-runtime"; }
    std::filesystem::path profile() const { return runtime() / "profile"; }
    std::filesystem::path workspace() const {
        return profile() / "AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/workspace";
    }

    // The callbacks capture this, so the fixture must outlive the context and stay where it is.
    // system_bash is the exception: it is copied here, and later changes do not reach a context
    // already made.
    DreaminaContext context() const {
        DreaminaContext context;
        context.app_data_dir = [this]() -> base::Result<std::filesystem::path> { return app_data(); };
        context.resource_dir = [this]() -> base::Result<std::filesystem::path> {
            if (!resources) return std::unexpected(std::string("no resource folder"));
            return *resources;
        };
        context.executable_path = [this]() -> base::Result<std::filesystem::path> {
            if (!executable) return std::unexpected(std::string("no executable"));
            return *executable;
        };
        context.environment = [this](std::string_view name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        context.runtime_package_dir = [this](std::string_view id) -> base::Result<std::filesystem::path> {
            return package(id);
        };
        context.system_bash_candidates = system_bash;
        return context;
    }
};

// A bash.exe that is a link to the real bash, as a portable Git ships it here.
inline void make_git_bash(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // The link call throws if the path already exists, so use each path once.
    std::filesystem::create_symlink("/bin/bash", path);
}

inline void make_file(const std::filesystem::path& path, std::string_view content = "x") {
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, content);
}

}  // namespace quorvane::dreamina::testing
