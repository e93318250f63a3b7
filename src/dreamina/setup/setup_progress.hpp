#pragma once
// Sending the guided set-up's progress to the page.
#include "dreamina/setup/setup_records.hpp"

namespace quorvane::shell {
class Shell;
}

namespace quorvane::dreamina {

// Never fails: a failed emit is logged and the run goes on.
void emit_dreamina_setup_progress(shell::Shell& shell, const DreaminaSetupProgress& progress);

}  // namespace quorvane::dreamina
