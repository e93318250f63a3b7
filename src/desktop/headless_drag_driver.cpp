#include "desktop/headless_drag_driver.hpp"

#include <thread>

#include "base/blocking.hpp"
#include "base/fiber.hpp"

namespace quorvane::desktop {

void HeadlessDragDriver::set_pointer(shell::PointerPosition position, bool left_button_down) {
    std::lock_guard lock(mutex_);
    position_ = position;
    left_button_down_ = left_button_down;
}

void HeadlessDragDriver::set_outcome(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
}

std::uint64_t HeadlessDragDriver::pointer_reads() {
    std::lock_guard lock(mutex_);
    return pointer_reads_;
}

base::Result<shell::PointerPosition> HeadlessDragDriver::pointer_position() {
    std::lock_guard lock(mutex_);
    ++pointer_reads_;
    return position_;
}

bool HeadlessDragDriver::left_button_down() {
    std::lock_guard lock(mutex_);
    return left_button_down_;
}

void HeadlessDragDriver::sleep(std::chrono::milliseconds duration) {
    // While the pointer has not yet moved far enough, the drag's own loop is
    // the main thread's loop (it runs the posted work between its pauses), so
    // its pause is that loop's idle wait, not work that holds it.
    const base::ScopedAllowBlocking idle("the drag loop's pause between pointer reads");
    base::pause_for(duration);
}

shell::DragLoopResult HeadlessDragDriver::run_drag_loop(shell::DragSource& data, std::uint32_t) {
    Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        outcome = outcome_;
    }
    const std::string path = data.paths().empty() ? std::string() : data.paths().front().string();
    switch (outcome) {
        case Outcome::Drop:
            log_("drag " + path + ": drop");
            return {shell::DragLoopResult::End::Drop, shell::kDropEffectCopy, {}};
        case Outcome::None:
            log_("drag " + path + ": none");
            return {shell::DragLoopResult::End::OtherSuccess, shell::kDropEffectNone, {}};
        case Outcome::Cancel: break;
    }
    log_("drag " + path + ": cancel");
    return {shell::DragLoopResult::End::Cancel, shell::kDropEffectNone, {}};
}

}  // namespace quorvane::desktop
