#pragma once
// Per-test temporary folders and an environment that keeps tests out of the
// real home directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::test {

// A fresh folder under the temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quorvane-test");
    // A fresh folder under `parent` (which must exist) instead of the temporary folder.
    TempDir(const std::filesystem::path& parent, std::string_view prefix);
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
    std::filesystem::path path_;
};

// For tests that switch to another account: a fresh folder that account can
// reach (it and every folder on the way to it let others pass), under the
// temporary folder when that allows it, else under /tmp (a TMPDIR inside a
// folder closed to others, as /run/user/<uid> is, does not). Nothing when
// neither does; the test then skips, saying so.
std::optional<TempDir> temp_dir_for_other_users(std::string_view prefix = "quorvane-test");

// Sets or unsets environment variables and puts the old values back on
// destruction. Environment changes are process-wide: use it on the test's
// own thread, before starting workers.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A whole fake user environment in a fresh folder: HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR all point
// inside it (the folders exist), restored afterwards.
class IsolatedEnvironment {
public:
    IsolatedEnvironment();

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
    std::filesystem::path config_home() const { return root_ / "home/.config"; }
    std::filesystem::path cache_home() const { return root_ / "home/.cache"; }
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    // `$XDG_DATA_HOME/com.quorvane.app`, not created.
    std::filesystem::path app_data() const { return data_home() / "com.quorvane.app"; }

    ScopedEnv& env() { return env_; }

private:
    TempDir root_;
    ScopedEnv env_;  // declared after root_ so it is restored before the folder goes
};

// Small file helpers for fixtures.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// True when nothing but folders lies under `dir` (or it does not exist).
bool holds_no_files(const std::filesystem::path& dir);
// The same, but files whose names start with `except` do not count.
bool holds_no_files(const std::filesystem::path& dir, std::string_view except);

// Marks the storage folder as held by a live instance on another machine
// (process id 4242, updated now), so every writer must refuse it.
void write_foreign_storage_session(const std::filesystem::path& storage_root);

}  // namespace quorvane::test
