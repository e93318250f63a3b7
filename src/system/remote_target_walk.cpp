#include "system/remote_target_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;

bool is_link_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_folder_at(int dir_fd, const std::string& name) {
    return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

base::Result<std::optional<OpenedTarget>> open_download_target(const fs::path& root, const fs::path& relative,
                                                               std::optional<std::string_view> create_prefix) {
    std::vector<std::string> names{"downloads"};
    for (const fs::path& part : relative) names.push_back(part.native());
    const auto system_failure = [&](int error) -> base::Result<std::optional<OpenedTarget>> {
        if (!create_prefix) return std::nullopt;
        return base::fail(std::string(*create_prefix) + base::os_error_text(error));
    };

    file::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return system_failure(errno);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        int next = open_folder_at(folder.get(), names[i]);
        if (next < 0 && errno == ENOENT && create_prefix) {
            if (::mkdirat(folder.get(), names[i].c_str(), 0755) != 0 && errno != EEXIST) return system_failure(errno);
            next = open_folder_at(folder.get(), names[i]);
        }
        if (next < 0) {
            const int error = errno;
            if (is_link_at(folder.get(), names[i])) return base::fail(std::string(kTargetThroughLink));
            return system_failure(error);
        }
        folder = file::FileDescriptor(next);
    }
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
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    const int fd = open_folder_at(dir_fd, name);
    if (fd < 0) return errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    std::vector<std::string> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name);
    }
    int error = errno;
    for (const std::string& entry : entries) {
        if (error != 0) break;
        error = remove_tree_at(::dirfd(listing), entry);
    }
    ::closedir(listing);
    if (error != 0) return error;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace quorvane::system
