#pragma once
// Which lane of threads file work waits on. Work on a file a user named goes
// to the lane of the file system that holds it, found from the path's text
// against the mount table (never by touching the path, which may be the very
// share that stalls), so a stalled share fills only its own lane. The core's
// own folders (declared once at start-up) use the store's lane and never
// queue behind a user's share.
//
// A path is judged by its text: "." and ".." by name, links on the way not
// followed. A link from a local folder onto a share therefore counts as the
// local folder's file system; its work queues there.
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/worker_pool.hpp"

namespace quorvane::file {

// Declares `folder` and everything under it as the core's own (app-data,
// its stores, its log and temporary folders), bar what another file system
// mounted inside it holds.
void declare_own_folder(const std::filesystem::path& folder);

// The lane for work on `path`: the store's for the core's own folders, else
// the lane of its file system (the general files lane when the mount table
// tells none).
[[nodiscard]] base::ThreadLane lane_for_path(const std::filesystem::path& path);

// Runs `task` on the lane for `path`. When that file system's lane is full,
// the task is dropped and the error names the mount's folder.
[[nodiscard]] base::Status spawn_for_path(base::WorkerPool& workers, const std::filesystem::path& path,
                                          std::function<void()> task);

// "The folder <point> does not answer ..." for work refused because its
// file system's lane is full.
[[nodiscard]] std::string file_system_lane_full_text(const std::string& point);

}  // namespace quorvane::file
