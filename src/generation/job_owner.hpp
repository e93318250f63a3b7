#pragma once
// Who works on a job row: the process owner lease of the data folder (see
// storage/process_owner.hpp). Rows of earlier versions carry no owner and
// are judged as before.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "shell/shell.hpp"
#include "storage/process_owner.hpp"

namespace quorvane::generation {

// This process's owner name for the app's job rows; its lease is taken on
// first use and kept until the process ends.
[[nodiscard]] inline base::Result<std::string> own_generation_owner(const shell::AppHandle& app) {
    return storage::own_process_owner(app);
}

// What became of the owner a row names. Asked from a service's fiber too:
// the lease's open and lock (the folder may be on a share that stalls) run
// off its carrier, on the store's lane: never behind a user's share.
inline storage::OwnerState generation_owner_state(const shell::AppHandle& app, std::string_view owner) {
    return base::run_blocking_off_fiber([&] { return storage::process_owner_state(app, owner); },
                                        base::WaitLane::Store);
}

}  // namespace quorvane::generation
