#pragma once
// The command handler the shell hands every call that is not one of its own:
// exact name lookup in the registry; short synchronous commands moved whole
// onto the sequence of what they work on (ipc/command_sequences.hpp), so
// they apply one at a time in the order delivered there without holding the
// delivering thread; every other one moved whole into a task on the lane its
// kind names (the command table's kinds). A command that reads what another
// sequence writes first waits, bounded, for the writes delivered before it.
// Arguments are decoded where the command runs. Every call is answered
// exactly once; an exception escaping an operation becomes an error answer.
#include <chrono>

#include "ipc/registry.hpp"
#include "shell/invocation.hpp"
#include "shell/shell.hpp"

namespace quorvane::ipc {

class Dispatcher {
public:
    // How long a call waits for earlier writes it reads before it runs
    // without them (a write that long is stalled; the call says so in the log).
    static constexpr std::chrono::seconds kEarlierWritesWait{10};

    // Both must outlive every task this dispatcher starts (the shell's workers
    // are joined when the shell goes, so keep the registry longer than it).
    Dispatcher(const CommandRegistry& registry, shell::Shell& shell) : registry_(&registry), shell_(&shell) {}

    // True when the name is a registered command (the call is then answered
    // or its task started); false leaves the call to the shell.
    bool invoke_command_handler(shell::Invocation& invocation) const;

    // Installs invoke_command_handler as the shell's command handler.
    void install(shell::Shell& shell) const;

private:
    const CommandRegistry* registry_;
    shell::Shell* shell_;
};

// Runs one registered command for `invocation` and answers it; never throws.
void run_command(const RegisteredCommand& command, shell::Shell& shell, shell::Invocation& invocation);

}  // namespace quorvane::ipc
