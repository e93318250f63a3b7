#pragma once
// The sequences the page's synchronous calls and the shell's own work are
// ordered on (base::WorkerPool::spawn_in_sequence), named after what they
// work on: a call waits only for earlier calls on the same thing.
#include <string>

namespace quorvane::shell::sequences {

// The windows, the trays and which window edits which project: memory only,
// so nothing on it waits long.
inline const std::string kWindows = "windows";
// The current storage root: its projects.db and media folders.
inline const std::string kStorage = "storage";
// Dialogs, which wait for the user: apart from the windows, so an open one
// holds no window work.
inline const std::string kDialogs = "dialogs";
// API keys and the network policy: read by every service call.
inline const std::string kSettings = "settings";
// The generation error log.
inline const std::string kErrorLog = "error-log";

}  // namespace quorvane::shell::sequences
