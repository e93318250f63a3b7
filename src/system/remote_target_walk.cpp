/*
 * Reaches a download by opening one name at a time, each relative to the folder opened before it,
 * and removes trees in the same manner. Creating and finding share a single walk: the presence of
 * a prefix decides whether missing folders are made and whether a system failure is an error or an
 * empty answer. The walk hands back the open parent and the last name, so later work stays tied to
 * that folder even if a path above it is renamed or replaced.
 */
#include "system/remote_target_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "file/file_system.hpp"
#include "file/folder_walk.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;

bool is_link_at(int dir_fd, const std::string& name) {
    const auto st = file::stat_at(dir_fd, name.c_str(), /*follow_link=*/false);
    return st && S_ISLNK(st->st_mode);
}

// The folder's descriptor, or -1 with the open's errno.
int open_folder_at(int dir_fd, const std::string& name) {
    auto opened = file::open_folder_at(dir_fd, name.c_str(), O_NOFOLLOW);
    if (!opened) {
        // The caller tells a missing folder from other failures by errno, so the error is put back
        // there before returning.
        errno = opened.error().error_number;
        return -1;
    }
    // Ownership passes to the caller, which must wrap or close the descriptor.
    return opened->release();
}

base::Result<std::optional<OpenedTarget>> open_download_target(const fs::path& root, const fs::path& relative,
                                                               std::optional<std::string_view> create_prefix) {
    // For "a/b.txt" the names are "downloads", "a" and "b.txt". The loop below opens the first
    // two, and the last is left for the caller.
    std::vector<std::string> names{"downloads"};
    for (const fs::path& part : relative) names.push_back(part.native());
    const auto system_failure = [&](int error) -> base::Result<std::optional<OpenedTarget>> {
        if (!create_prefix) return std::nullopt;
        return base::fail(std::string(*create_prefix) + base::os_error_text(error));
    };

    auto root_opened = file::open_folder(root);
    if (!root_opened) return system_failure(root_opened.error().error_number);
    file::FileDescriptor folder = std::move(*root_opened);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        int next = open_folder_at(folder.get(), names[i]);
        // EEXIST means that another worker made the folder in between, which serves as well. The
        // second open refuses links like the first, so whatever now bears the name is checked
        // again.
        if (next < 0 && errno == ENOENT && create_prefix) {
            if (auto made = file::make_folder_at(folder.get(), names[i].c_str(), 0755);
                !made && made.error().error_number != EEXIST)
                return system_failure(made.error().error_number);
            next = open_folder_at(folder.get(), names[i]);
        }
        if (next < 0) {
            // Saved first, because the link check makes a system call of its own that may change
            // errno.
            const int error = errno;
            if (is_link_at(folder.get(), names[i])) return base::fail(std::string(kTargetThroughLink));
            return system_failure(error);
        }
        folder = file::FileDescriptor(next);
    }
    // The last name is not opened, so it needs its own check. A missing one is no link and passes.
    if (is_link_at(folder.get(), names.back())) return base::fail(std::string(kTargetThroughLink));
    return OpenedTarget{std::move(folder), names.back()};
}

}  // namespace

base::Result<OpenedTarget> create_download_target(const fs::path& root, const fs::path& relative,
                                                  std::string_view create_prefix) {
    ASSIGN_OR_RETURN(std::optional<OpenedTarget> target, open_download_target(root, relative, create_prefix));
    return std::move(target.value());  // with a prefix every failure is an error
}

base::Result<std::optional<OpenedTarget>> find_download_target(const fs::path& root, const fs::path& relative) {
    return open_download_target(root, relative, std::nullopt);
}

int remove_tree_at(int dir_fd, const std::string& name) {
    const auto error_of = [](const file::FileResult<void>& done) { return done ? 0 : done.error().error_number; };
    const auto st = file::stat_at(dir_fd, name.c_str(), /*follow_link=*/false);
    if (!st) return st.error().error_number;
    if (!S_ISDIR(st->st_mode)) return error_of(file::remove_at(dir_fd, name.c_str()));
    auto folder = file::open_folder_at(dir_fd, name.c_str(), O_NOFOLLOW);
    if (!folder) return folder.error().error_number;
    // The names are gathered before anything is removed, so the listing does not change while it
    // is being read.
    std::vector<std::string> entries;
    int error = error_of(file::list_folder(folder->get(), [&entries](const char* entry) {
        entries.emplace_back(entry);
        return true;
    }));
    // Contents go before their folder, since a folder can be removed only when empty. The first
    // failure ends the work, and what was removed by then stays removed.
    for (const std::string& entry : entries) {
        if (error != 0) break;
        error = remove_tree_at(folder->get(), entry);
    }
    // Closes the folder before its own name is removed.
    folder = file::FileDescriptor();
    if (error != 0) return error;
    return error_of(file::remove_at(dir_fd, name.c_str(), /*folder=*/true));
}

}  // namespace quorvane::system
