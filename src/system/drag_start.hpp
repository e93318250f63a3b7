#pragma once
// Dragging one local file out of the window as a real file drag: wait until
// the pointer has moved far enough with the left button held, then run the
// desktop's drag loop with a data object that offers the file.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/drag_driver.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::system {

// The source as it will be offered: an existing regular file, canonical
// (else as given); it touches the file system.
[[nodiscard]] base::Result<std::string> checked_drag_source(std::string_view source_path);

// The drag of an already checked source on the calling (main) thread: true
// when it ended in a drop.
[[nodiscard]] base::Result<bool> run_file_drag(shell::DragDriver& driver, const std::string& canonical);

// Both of the above on the calling thread.
[[nodiscard]] base::Result<bool> start_native_file_drag(shell::DragDriver& driver, std::string_view source_path);

// Checks the source on the calling thread, then hands the drag to the main
// thread and waits for its result.
[[nodiscard]] base::Result<bool> run_native_file_drag_on_main_thread(const shell::AppHandle& app,
                                                                     std::string source_path);

}  // namespace quorvane::system
