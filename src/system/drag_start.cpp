/*
 * Carries one file through a drag, from the source text to the answer whether it was dropped. The
 * work has two steps: the check turns the text into a resolved path, and run_file_drag polls the
 * pointer until it has moved far enough, then builds the data object and enters the driver's drag
 * loop. One entry point does both steps on the calling thread; the other checks there and hands
 * the second step to the main thread. False means the drag ended without a drop, while failures
 * come back as error text.
 */
#include "system/drag_start.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "file/file_system.hpp"
#include "shell/shell.hpp"
#include "system/desktop_main_thread.hpp"
#include "system/drag_data_object.hpp"
#include "system/final_path.hpp"

namespace quorvane::system {
namespace {

// Lower bound for both axes. With a reported threshold of 0, a pointer that never moved would
// already count as dragged.
constexpr std::int32_t kMinimumDragThreshold = 4;
constexpr std::chrono::milliseconds kDragPollInterval{8};

// Each axis counts by itself: with thresholds of 4, a move of (3, 3) does not start the drag and
// (4, 0) does. Widening before the subtraction keeps distant coordinates from overflowing.
bool moved_past(shell::PointerPosition start, shell::PointerPosition now, shell::DragThresholds thresholds) {
    const std::int64_t dx = std::int64_t(now.x) - start.x;
    const std::int64_t dy = std::int64_t(now.y) - start.y;
    return std::abs(dx) >= thresholds.horizontal || std::abs(dy) >= thresholds.vertical;
}

}  // namespace

base::Result<std::string> checked_drag_source(std::string_view source_path) {
    const std::string path(base::trim_unicode_white_space(source_path));
    if (path.empty()) return base::fail("missing source file path");
    // A text holding a NUL names no file (the stat would reach the file named
    // before it).
    const auto info =
        base::path_from_text(path)
            ? file::stat_path(path, /*follow_link=*/true)
            : file::FileResult<struct stat>(std::unexpected(file::FileError{file::FileStep::Open, ENOENT}));
    // Any failed stat ends here, so a path that may not be searched gets the same text as a
    // missing one.
    if (!info) return base::fail("drag source file does not exist: " + path);
    // The link was followed above, so a link to a regular file passes while a folder or a device
    // does not.
    if (!S_ISREG(info->st_mode)) return base::fail("drag source is not a file: " + path);
    return final_path_or_given(path);
}

// A refused source returns before the driver is touched.
base::Result<bool> start_native_file_drag(shell::DragDriver& driver, std::string_view source_path) {
    auto canonical = checked_drag_source(source_path);
    RETURN_IF_ERROR(canonical);
    return run_file_drag(driver, *canonical);
}

base::Result<bool> run_file_drag(shell::DragDriver& driver, const std::string& canonical) {
    auto start = driver.pointer_position();
    if (!start) return base::fail("GetCursorPos failed: " + start.error());
    shell::DragThresholds thresholds = driver.drag_thresholds();
    thresholds.horizontal = std::max(thresholds.horizontal, kMinimumDragThreshold);
    thresholds.vertical = std::max(thresholds.vertical, kMinimumDragThreshold);
    for (;;) {
        // A button already up means the user let go before dragging: no
        // drag loop runs at all.
        if (!driver.left_button_down()) return false;
        // This loop occupies the main thread, so its queued work is run here in each round. The
        // pointer is read afterwards, because that work may have taken time.
        driver.pump_main_thread_work();
        auto now = driver.pointer_position();
        if (!now) return base::fail("GetCursorPos failed: " + now.error());
        if (moved_past(*start, *now, thresholds)) break;
        driver.sleep(kDragPollInterval);
    }

    const FileDragDataObject::FormatIds ids{
        register_clipboard_format("FileNameW"),
        register_clipboard_format("Preferred DropEffect"),
        register_clipboard_format("Performed DropEffect"),
    };
    // An id of 0 means the format table is full, and an object built with it would offer a format
    // no target can name.
    if (ids.file_name == 0) return base::fail("RegisterClipboardFormatW(FileNameW) failed");
    if (ids.preferred_drop_effect == 0) return base::fail("RegisterClipboardFormatW(Preferred DropEffect) failed");
    if (ids.performed_drop_effect == 0) return base::fail("RegisterClipboardFormatW(Performed DropEffect) failed");
    // Lives in this frame, so the drag loop may use it only until the call returns.
    FileDragDataObject data({std::filesystem::path(canonical)}, ids);
    const shell::DragLoopResult result = driver.run_drag_loop(data, shell::kDropEffectCopy);
    switch (result.end) {
        case shell::DragLoopResult::End::Drop: return true;
        case shell::DragLoopResult::End::Cancel: return false;
        case shell::DragLoopResult::End::Failed: return base::fail("DoDragDrop failed: " + result.error);
        case shell::DragLoopResult::End::OtherSuccess: break;
    }
    // For an end that is neither a drop nor a cancel, the effect decides: none counts as no drop.
    return result.effect != shell::kDropEffectNone;
}

base::Result<bool> run_native_file_drag_on_main_thread(const shell::AppHandle& app, std::string source_path) {
    // The source is judged on the calling thread: the main thread delivers
    // every call and must not wait on a file system that stops answering.
    auto canonical = checked_drag_source(source_path);
    RETURN_IF_ERROR(canonical);
    shell::Shell& shell = app.shell();
    // The task owns its copy of the path. The two texts cover only a failed hand-over; errors of
    // the drag itself arrive through the result.
    return run_on_main_thread_for_result<bool>(
        shell, [&shell, path = std::move(*canonical)] { return run_file_drag(shell.drag_driver(), path); },
        "failed to schedule native drag on main thread: ", "native drag result channel closed");
}

}  // namespace quorvane::system
