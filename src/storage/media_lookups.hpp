#pragma once
// Looks at the file system for stored media paths, made where waiting is
// allowed (a task of the files lane): a stored path may name a share that
// stalls, and a stat there never returns. A look-up of a path that another
// task is already making joins it instead of stacking a second one behind
// the stall, and a look-up inside a folder where one has gone unanswered for
// the whole bound is not made at all: it answers "unknown" at once. Only the
// thread whose own stat stalled stays held.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::storage {

using LookupClock = std::chrono::steady_clock;

// How long a project read or save waits for the look-ups of its media paths.
// A local stat answers in microseconds; a share that has not answered by
// then is taken as stalled.
inline constexpr std::chrono::milliseconds kMediaLookupBound{1000};

struct LookupLimits {
    // The caller's last moment: later answers are not waited for.
    LookupClock::time_point deadline;
    // How long a look-up may go unanswered before its folder counts as
    // stalled.
    std::chrono::milliseconds bound;
};

// Whether an entry exists at `path` (links not followed); none when the
// answer did not come in time. `scope` is the folder that stalls with it
// (written as a path key: '/' separators, no trailing '/').
std::optional<bool> look_up_entry(const std::filesystem::path& path, std::string_view scope,
                                  const LookupLimits& limits);

// The folders inside `projects` (links followed), in listing order; a
// listing that fails gives none of them; none when it did not answer in
// time.
std::optional<std::vector<std::filesystem::path>> look_up_project_folders(const std::filesystem::path& projects,
                                                                          std::string_view scope,
                                                                          const LookupLimits& limits);

}  // namespace quorvane::storage
