#include "dreamina/setup/setup_progress.hpp"

#include "codec/codec.hpp"
#include "dreamina/setup/setup_codec.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/payload.hpp"
#include "shell/shell.hpp"

namespace quorvane::dreamina {

void emit_dreamina_setup_progress(shell::Shell& shell, const DreaminaSetupProgress& progress) {
    // Finished text keeps the members in the record's order; a generic value
    // would reach the page sorted by key.
    auto emitted = shell.emit(kSetupProgressEvent, shell::Payload::json_text(codec::to_text(progress)));
    if (!emitted) {
        log::warn(log::targets::kCommandsDreaminaCli, "failed to emit Dreamina setup progress: {}", emitted.error());
    }
}

}  // namespace quorvane::dreamina
