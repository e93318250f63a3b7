#pragma once
// The shell's path resolver. Every call reads the environment afresh, so a
// test that points XDG_DATA_HOME, TMPDIR or HOME elsewhere is followed at once.
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvane::shell {

inline constexpr std::string_view kAppIdentifier = "com.quorvane.app";

class Paths {
public:
    // $HOME, else the password database's home folder.
    [[nodiscard]] base::Result<std::filesystem::path> home_dir() const;
    // $XDG_DATA_HOME (when absolute), else ~/.local/share.
    [[nodiscard]] base::Result<std::filesystem::path> data_dir() const;
    // data_dir()/com.quorvane.app: the application data folder.
    [[nodiscard]] base::Result<std::filesystem::path> app_data_dir() const;
    // The same folder: this platform has no separate local data.
    [[nodiscard]] base::Result<std::filesystem::path> app_local_data_dir() const;
    // $TMPDIR (when absolute), else /tmp. Shared between users: folders made
    // under it go through ensure_private_dir.
    std::filesystem::path temp_dir() const;
    // $XDG_DOWNLOAD_DIR (when absolute), else ~/Downloads.
    [[nodiscard]] base::Result<std::filesystem::path> download_dir() const;
    // The running program (/proc/self/exe, links resolved).
    [[nodiscard]] base::Result<std::filesystem::path> executable_path() const;
    // The folder of the running program: this platform has no installed
    // resource tree, so resources ship beside the executable.
    [[nodiscard]] base::Result<std::filesystem::path> resource_dir() const;
};

// Creates `dir` (its parent must exist) and makes sure it is a real folder of
// this user with mode 0700, not a symlink. Used for folders under a shared
// temporary folder, where another user could have made the name first.
[[nodiscard]] base::Status ensure_private_dir(const std::filesystem::path& dir);
// ensure_private_dir for every folder of `relative` under `base` (which must
// exist), e.g. "quorvane/logs" under the temporary folder; gives the result.
[[nodiscard]] base::Result<std::filesystem::path> ensure_private_subdirs(const std::filesystem::path& base,
                                                                         const std::filesystem::path& relative);

}  // namespace quorvane::shell
