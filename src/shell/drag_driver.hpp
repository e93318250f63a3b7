#pragma once
// What a file drag asks of the desktop: the pointer and its left button, the
// distance that starts a drag, the main thread's waiting work, and the modal
// drag loop that ends in a drop, a cancel, a failure or another outcome.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvane::shell {

inline constexpr std::uint32_t kDropEffectNone = 0;
inline constexpr std::uint32_t kDropEffectCopy = 1;

// What a drag carries. The loop needs only the files; a desktop driver that
// hands the object itself to drop targets knows its concrete type.
class DragSource {
public:
    virtual const std::vector<std::filesystem::path>& paths() const = 0;

protected:
    ~DragSource() = default;
};

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct DragThresholds {
    std::int32_t horizontal = 4;
    std::int32_t vertical = 4;
};

struct DragLoopResult {
    enum class End {
        Drop,
        Cancel,
        Failed,        // `error` says why
        OtherSuccess,  // a success code that is neither; `effect` tells
    };
    End end = End::Cancel;
    std::uint32_t effect = kDropEffectNone;
    std::string error;
};

class DragDriver {
public:
    virtual ~DragDriver() = default;
    [[nodiscard]] virtual base::Result<PointerPosition> pointer_position() = 0;
    virtual bool left_button_down() = 0;
    virtual DragThresholds drag_thresholds() = 0;
    // Runs the work waiting for the main thread, so the application keeps
    // answering while a drag waits to begin.
    virtual void pump_main_thread_work() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // The modal loop, offering `allowed_effects`.
    virtual DragLoopResult run_drag_loop(DragSource& data, std::uint32_t allowed_effects) = 0;
};

// A desktop without a pointer: the button is never down, so no drag starts.
class NoPointerDragDriver final : public DragDriver {
public:
    [[nodiscard]] base::Result<PointerPosition> pointer_position() override { return PointerPosition{}; }
    bool left_button_down() override { return false; }
    DragThresholds drag_thresholds() override { return {}; }
    void pump_main_thread_work() override {}
    void sleep(std::chrono::milliseconds) override {}
    DragLoopResult run_drag_loop(DragSource&, std::uint32_t) override { return {}; }
};

}  // namespace quorvane::shell
