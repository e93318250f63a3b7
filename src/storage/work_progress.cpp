#include "storage/work_progress.hpp"

#include "codec/value.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::storage {

void WorkProgress::stage(std::string_view name) {
    send(name, false, false);
}

void WorkProgress::send(std::string_view stage, bool finished, bool ok) {
    codec::Json payload = {{"operation", operation_}, {"stage", stage}, {"step", ++step_}, {"finished", finished}};
    if (finished) payload["ok"] = ok;
    // A page that cannot hear it misses a progress bar, never the work.
    if (auto emitted = app_.shell().emit(event_, payload); !emitted)
        log::warn(log::targets::kCommandsStorage, "progress of {} not sent: {}", operation_, emitted.error());
}

}  // namespace quorvane::storage
