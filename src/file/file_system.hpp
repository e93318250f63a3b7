#pragma once
// The standard library's file-system operations, each declared blocking: a
// look at a share that stopped answering holds its thread as long as a
// read does, so every touch says so and the blocking check sees it. Each
// takes the arguments and gives the results (and throws) exactly as the
// std::filesystem function of the same name; nothing else is added.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/worker_pool.hpp"
#include "file/file_descriptor.hpp"
#include "file/file_lanes.hpp"

namespace quorvane::file {

namespace detail {
inline constexpr const char* kFileSystemCall = "a file-system operation";

// The lane for a call: that of the path it names first, if it names one.
template <class... Args>
base::ThreadLane lane_of_call(const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return {};
    } else {
        const auto& first = std::get<0>(std::forward_as_tuple(args...));
        if constexpr (std::is_convertible_v<decltype(first), std::filesystem::path>)
            return lane_for_path(std::filesystem::path(first));
        else
            return {};
    }
}

// A touch asked from a service's fiber runs on a lane of threads while the
// fiber yields, so a carrier never waits on a disk: the lane of the file
// system the call names (the store's for the core's own folders), else the
// files lane. Anywhere else it runs here, declared, and a thread where
// nothing may block still refuses it.
template <class Touch, class Lane>
auto touch_off_carrier(Touch&& touch, Lane&& lane) -> std::invoke_result_t<Touch&> {
    auto declared = [&]() -> std::invoke_result_t<Touch&> {
        const base::ScopedBlockingCall blocking(kFileSystemCall);
        return touch();
    };
    if (!base::on_fiber()) return declared();
    return base::run_blocking_off_fiber(declared, base::ThreadLane(lane()));
}
template <class Touch>
auto touch_off_carrier(Touch&& touch) -> std::invoke_result_t<Touch&> {
    return touch_off_carrier(std::forward<Touch>(touch), [] { return base::ThreadLane{}; });
}
}  // namespace detail

#define QUORVANE_FILE_SYSTEM_CALL(name)                                                       \
    template <class... Args>                                                                  \
    auto name(Args&&... args)->decltype(std::filesystem::name(std::forward<Args>(args)...)) { \
        return detail::touch_off_carrier(                                                     \
            [&]() -> decltype(std::filesystem::name(std::forward<Args>(args)...)) {           \
                return std::filesystem::name(std::forward<Args>(args)...);                    \
            },                                                                                \
            [&] { return detail::lane_of_call(args...); });                                   \
    }

QUORVANE_FILE_SYSTEM_CALL(status)
QUORVANE_FILE_SYSTEM_CALL(symlink_status)
QUORVANE_FILE_SYSTEM_CALL(exists)
QUORVANE_FILE_SYSTEM_CALL(is_directory)
QUORVANE_FILE_SYSTEM_CALL(is_regular_file)
QUORVANE_FILE_SYSTEM_CALL(is_symlink)
QUORVANE_FILE_SYSTEM_CALL(file_size)
QUORVANE_FILE_SYSTEM_CALL(last_write_time)
QUORVANE_FILE_SYSTEM_CALL(create_directory)
QUORVANE_FILE_SYSTEM_CALL(create_directories)
QUORVANE_FILE_SYSTEM_CALL(remove)
QUORVANE_FILE_SYSTEM_CALL(remove_all)
QUORVANE_FILE_SYSTEM_CALL(rename)
QUORVANE_FILE_SYSTEM_CALL(canonical)
QUORVANE_FILE_SYSTEM_CALL(weakly_canonical)
QUORVANE_FILE_SYSTEM_CALL(read_symlink)
QUORVANE_FILE_SYSTEM_CALL(temp_directory_path)
QUORVANE_FILE_SYSTEM_CALL(space)
QUORVANE_FILE_SYSTEM_CALL(equivalent)
QUORVANE_FILE_SYSTEM_CALL(relative)
QUORVANE_FILE_SYSTEM_CALL(current_path)

#undef QUORVANE_FILE_SYSTEM_CALL

// One entry of a listed folder.
struct FolderEntry {
    std::filesystem::path path;
    // What the name holds, no link followed (symlink for a link); taken
    // while listing, from the folder's own entry table where it tells.
    std::filesystem::file_type type = std::filesystem::file_type::none;

    // What the entry leads to, a link followed, as directory_entry tells it:
    // from `type` when that is no link, else looked up (declared).
    bool is_directory(std::error_code& ec) const;
    bool is_regular_file(std::error_code& ec) const;
};

struct FolderListing {
    std::vector<FolderEntry> entries;
    // Set when the folder could not be opened (no entries then).
    std::error_code open_error;
    // Set when a read failed on the way: `entries` holds those listed
    // before it, as stepping a directory_iterator with increment(ec) would.
    std::error_code read_error;

    const std::error_code& error() const { return open_error ? open_error : read_error; }
};

// The entries of `folder` (not "." or ".."), in the order it gives them.
FolderListing list_folder_entries(const std::filesystem::path& folder);

// The system calls on a name that the code above does not cover, each
// failing with its errno.

// mkdir(2): FileStep::CreateFolder, EEXIST when the name is taken.
FileResult<void> make_folder(const std::filesystem::path& path, mode_t mode);
// chmod(2), links followed: FileStep::Write.
FileResult<void> change_mode(const std::filesystem::path& path, mode_t mode);
// rename(2), which replaces what the new name held: FileStep::Rename.
FileResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// stat(2) (`follow_link`) or lstat(2): FileStep::Open.
FileResult<struct stat> stat_path(const std::filesystem::path& path, bool follow_link);

// link(2): a second name for `existing`, FileStep::Create (EEXIST when
// the new name is taken).
FileResult<void> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);
// unlink(2) of a file or link: FileStep::Remove, ENOENT when nothing is there.
FileResult<void> remove_file(const std::filesystem::path& path);
// access(2) with R_OK, W_OK, X_OK or F_OK: FileStep::Open.
FileResult<void> check_access(const std::filesystem::path& path, int mode);
// realpath(3): the absolute path with every link followed; FileStep::Open.
FileResult<std::filesystem::path> real_path(const std::filesystem::path& path);
// statx(2), links followed, asking for the fields of `mask` (the result's
// stx_mask tells which the file system gave): FileStep::Open.
FileResult<struct statx> statx_path(const std::filesystem::path& path, unsigned int mask);

// The same inside an open folder (AT_FDCWD for the working one); `name`
// is never followed as a link unless `follow_link` says so.
// fstatat(2): FileStep::Open.
FileResult<struct stat> stat_at(int dir_fd, const char* name, bool follow_link);
// mkdirat(2): FileStep::CreateFolder, EEXIST when the name is taken.
FileResult<void> make_folder_at(int dir_fd, const char* name, mode_t mode);
// unlinkat(2) of a file or link, or of an empty folder with `folder`:
// FileStep::Remove.
FileResult<void> remove_at(int dir_fd, const char* name, bool folder = false);
// renameat(2), which replaces what the new name held: FileStep::Rename.
FileResult<void> rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to);
// A folder opened for reading and for openat (O_DIRECTORY, close-on-exec,
// plus `extra_flags` such as O_NOFOLLOW or O_PATH): FileStep::Open, ENOTDIR
// for anything but a folder.
FileResult<FileDescriptor> open_folder_at(int dir_fd, const char* name, int extra_flags = 0);
FileResult<FileDescriptor> open_folder(const std::filesystem::path& path, int extra_flags = 0);
// openat(2) with `flags` as given (close-on-exec added), for a walk that
// judges each entry itself: a caller that reads what it opens passes
// O_NONBLOCK, or O_PATH for a bare reference. FileStep::Open.
FileResult<FileDescriptor> open_at(int dir_fd, const char* name, int flags);

// flock(2) never waiting: a lock another holds fails at once with
// EWOULDBLOCK (FileStep::Open).
FileResult<void> try_lock_file(int fd, bool exclusive);

// A new file made from `pattern`, whose last six characters are XXXXXX
// (mkostemp(3), close-on-exec), and the name it took: FileStep::Create.
struct NamedTemporaryFile {
    FileDescriptor fd;
    std::filesystem::path path;
};
FileResult<NamedTemporaryFile> create_temporary_file(std::string pattern);
// A new folder made from `pattern` the same way (mkdtemp(3), mode 0700), and
// the name it took: FileStep::CreateFolder.
FileResult<std::filesystem::path> create_temporary_folder(std::string pattern);

}  // namespace quorvane::file
