/*
 * Works out the shell's folders from environment variables, with fallbacks under the home or
 * temporary folder, and makes folders that are private to this user. The application data path is
 * built step by step on the data and home lookups, and a failed home lookup is handed up
 * unchanged. The lookups cache nothing and create nothing; the two functions at the end do the
 * creating.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_system.hpp"

namespace quorvane::shell {
namespace {

// Unset, empty and relative values all give an empty path, which callers take as the cue for their
// fallback: `XDG_DATA_HOME=data` counts as unset, so the result never depends on the working
// directory.
std::filesystem::path absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

base::Result<std::filesystem::path> Paths::home_dir() const {
    if (auto home = absolute_env("HOME"); !home.empty()) return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::unexpected(std::string("unable to determine the home folder"));
}

base::Result<std::filesystem::path> Paths::data_dir() const {
    if (auto data = absolute_env("XDG_DATA_HOME"); !data.empty()) return data;
    auto home = home_dir();
    if (!home) return home;
    return *home / ".local" / "share";
}

base::Result<std::filesystem::path> Paths::app_data_dir() const {
    auto data = data_dir();
    if (!data) return data;
    return *data / kAppIdentifier;
}

base::Result<std::filesystem::path> Paths::app_local_data_dir() const {
    return app_data_dir();
}

std::filesystem::path Paths::temp_dir() const {
    if (auto temp = absolute_env("TMPDIR"); !temp.empty()) return temp;
    return "/tmp";
}

base::Result<std::filesystem::path> Paths::download_dir() const {
    if (auto downloads = absolute_env("XDG_DOWNLOAD_DIR"); !downloads.empty()) return downloads;
    auto home = home_dir();
    if (!home) return home;
    return *home / "Downloads";
}

base::Result<std::filesystem::path> Paths::executable_path() const {
    std::error_code error;
    auto path = file::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("unable to determine the running executable: " + error.message());
    return path;
}

base::Result<std::filesystem::path> Paths::resource_dir() const {
    ASSIGN_OR_RETURN(auto executable, executable_path());
    return executable.parent_path();
}

base::Status ensure_private_dir(const std::filesystem::path& dir) {
    // An existing entry is no failure yet: the checks below decide whether it may be used, and
    // they run on a newly made folder too.
    if (auto made = file::make_folder(dir, 0700); !made && made.error().error_number != EEXIST) {
        return std::unexpected("cannot create " + dir.string() + ": " + base::os_error_text(made.error().error_number));
    }
    const auto looked = file::stat_path(dir, false);
    if (!looked) {
        return std::unexpected("cannot inspect " + dir.string() + ": " +
                               base::os_error_text(looked.error().error_number));
    }
    const struct stat& info = *looked;
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        return std::unexpected(dir.string() + " is not a plain folder");
    }
    // Ownership is checked before the mode, so another user's folder is refused without an attempt
    // to change it.
    if (info.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
    // Any group or other bit triggers the change: 0755 & 0077 is 0055, so the folder is set to
    // 0700, while 0700 gives 0 and is left alone.
    if ((info.st_mode & 0077) != 0) {
        if (auto restricted = file::change_mode(dir, 0700); !restricted)
            return std::unexpected("cannot restrict " + dir.string() + ": " +
                                   base::os_error_text(restricted.error().error_number));
    }
    return {};
}

base::Result<std::filesystem::path> ensure_private_subdirs(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative) {
    std::filesystem::path current = base;
    for (const auto& part : relative) {
        // A `..` part would climb out of `base`. Parts are tested as they are reached, so with
        // `a/../b` the folder `a` has been made before the call fails.
        if (part.empty() || part == "." || part == "..")
            return std::unexpected("invalid folder name " + relative.string());
        // Each level must pass before the next is made inside it: `quorvane/logs` handles
        // base/quorvane first, then base/quorvane/logs.
        current /= part;
        RETURN_IF_ERROR(ensure_private_dir(current));
    }
    return current;
}

}  // namespace quorvane::shell
