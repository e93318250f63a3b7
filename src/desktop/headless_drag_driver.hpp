#pragma once
// The headless shell's pointer and drag loop. The pointer is what the last
// "pointer" control set; the drop target does what the last "drag-outcome"
// control asked (cancel unless told otherwise). Each drag loop writes
// "drag PATH: OUTCOME" to the operation log.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "shell/drag_driver.hpp"

namespace quorvane::desktop {

class HeadlessDragDriver final : public shell::DragDriver {
public:
    enum class Outcome { Drop, Cancel, None };

    // `pump` runs the main thread's waiting work; `log` writes one line to
    // the operation log.
    HeadlessDragDriver(std::function<void()> pump, std::function<void(std::string)> log)
        : pump_(std::move(pump)), log_(std::move(log)) {}

    // Controls; safe from any thread while a drag waits on the main thread.
    void set_pointer(shell::PointerPosition position, bool left_button_down);
    void set_outcome(Outcome outcome);
    // How often a drag has read the pointer: a drag under way has read its
    // start point once this moved.
    [[nodiscard]] std::uint64_t pointer_reads();

    [[nodiscard]] base::Result<shell::PointerPosition> pointer_position() override;
    bool left_button_down() override;
    shell::DragThresholds drag_thresholds() override { return {4, 4}; }
    void pump_main_thread_work() override { pump_(); }
    void sleep(std::chrono::milliseconds duration) override;
    shell::DragLoopResult run_drag_loop(shell::DragSource& data, std::uint32_t allowed_effects) override;

private:
    std::function<void()> pump_;
    std::function<void(std::string)> log_;
    std::mutex mutex_;
    shell::PointerPosition position_;
    bool left_button_down_ = false;
    std::uint64_t pointer_reads_ = 0;
    Outcome outcome_ = Outcome::Cancel;
};

}  // namespace quorvane::desktop
