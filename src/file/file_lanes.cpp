#include "file/file_lanes.hpp"

#include <mutex>
#include <string_view>
#include <vector>

#include "file/mount_device.hpp"

namespace quorvane::file {
namespace {

struct OwnFolders {
    std::mutex mutex;
    std::vector<std::string> folders;  // lexically normal, no trailing '/'
};

OwnFolders& own_folders() {
    static auto* folders = new OwnFolders;  // asked until the process ends
    return *folders;
}

std::string normal_text(const std::filesystem::path& path) {
    std::error_code ignored;
    std::string text =
        (path.is_absolute() ? path : std::filesystem::absolute(path, ignored)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool lies_in(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// In one of the core's own folders and on that folder's own file system: a
// share mounted inside one (a user may mount anything under the temporary
// folder) is the user's, not the core's.
bool is_own(const std::string& text, const std::string& mount_point) {
    OwnFolders& own = own_folders();
    std::lock_guard lock(own.mutex);
    for (const std::string& folder : own.folders)
        if (lies_in(text, folder) && (mount_point == folder || !lies_in(mount_point, folder))) return true;
    return false;
}

// A file system's lane, keyed by its device (a bind mount shares its
// source's lane: a stall holds both names), and the folder that names it.
struct FileSystemLane {
    base::ThreadLane lane;
    std::string point;
};

FileSystemLane file_system_lane(const std::string& text) {
    const MountOf mount = current_mount_of(text);
    if (is_own(text, mount.point)) return {{base::WaitLane::Store, {}}, {}};
    if (mount.device == 0) return {{base::WaitLane::Files, {}}, {}};
    return {{base::WaitLane::Files, "dev " + std::to_string(mount.device)}, mount.point};
}

}  // namespace

void declare_own_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::string text = normal_text(folder);
    OwnFolders& own = own_folders();
    std::lock_guard lock(own.mutex);
    for (const std::string& known : own.folders)
        if (known == text) return;
    own.folders.push_back(std::move(text));
}

base::ThreadLane lane_for_path(const std::filesystem::path& path) {
    if (path.empty()) return {};
    return file_system_lane(normal_text(path)).lane;
}

base::Status spawn_for_path(base::WorkerPool& workers, const std::filesystem::path& path, std::function<void()> task) {
    const FileSystemLane found = path.empty() ? FileSystemLane{} : file_system_lane(normal_text(path));
    if (found.lane.file_system.empty()) {
        workers.spawn_waiting(found.lane.lane, std::move(task));
        return {};
    }
    if (!workers.try_spawn_on_file_system(found.lane.file_system, std::move(task)))
        return base::fail(file_system_lane_full_text(found.point));
    return {};
}

std::string file_system_lane_full_text(const std::string& point) {
    return "The folder " + point +
           " does not answer (a network share or disk that went away?): too much work on it is already waiting, so "
           "nothing more was started there. Please try again once it is back.";
}

}  // namespace quorvane::file
