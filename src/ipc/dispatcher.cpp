#include "ipc/dispatcher.hpp"

#include <chrono>
#include <memory>

#include "base/worker_pool.hpp"
#include "ipc/command_sequences.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ipc {

void run_command(const RegisteredCommand& command, shell::Shell& shell, shell::Invocation& invocation) {
    const DecodeContext ctx{command.table_entry->name, invocation, shell, &invocation.responder};
    shell::Answer answer;
    try {
        answer = command.run(ctx);
    } catch (const std::exception& e) {
        log::error(log::targets::kRoot, "command {} failed: {}", command.table_entry->name, e.what());
        answer = {false, codec::to_text(fmt::format("command {} failed: {}", command.table_entry->name, e.what()))};
    } catch (...) {
        log::error(log::targets::kRoot, "command {} failed", command.table_entry->name);
        answer = {false, codec::to_text(fmt::format("command {} failed", command.table_entry->name))};
    }
    // Nothing when the command took the responder: its work answers.
    invocation.responder.answer(std::move(answer));
}

bool Dispatcher::invoke_command_handler(shell::Invocation& invocation) const {
    const RegisteredCommand* command = registry_->find(invocation.command);
    if (command == nullptr) return false;
    const CommandEntry& entry = *command->table_entry;
    const CommandSequences& sequences = command_sequences(entry);
    base::WorkerPool& workers = shell_->workers();
    // Taken here, in the order calls are delivered: the writes it must see
    // are those delivered before it, wherever it runs.
    auto mark = workers.mark_sequences(sequences.reads);
    auto moved = std::make_shared<shell::Invocation>(std::move(invocation));
    auto task = [command, shell = shell_, moved, mark = std::move(mark)] {
        if (!shell->workers().wait_for_mark(mark, std::chrono::steady_clock::now() + kEarlierWritesWait)) {
            log::warn(log::targets::kRoot, "command {} runs without earlier writes it reads: they took over {} s",
                      command->table_entry->name, kEarlierWritesWait.count());
        }
        run_command(*command, *shell, *moved);
    };
    if (sequences.in_sequence) {
        // The page fires these without waiting and relies on them applying
        // in the order sent, against each other and the shell's window work
        // on the same thing.
        workers.spawn_in_sequence(sequences.runs_on, std::move(task));
        return true;
    }
    switch (entry.kind) {
        case Kind::Short: workers.spawn(std::move(task)); break;
        case Kind::Waits:
        case Kind::Files: workers.spawn_waiting(base::WaitLane::Files, std::move(task)); break;
        case Kind::Network: workers.spawn_waiting(base::WaitLane::Network, std::move(task)); break;
        case Kind::Children: workers.spawn_waiting(base::WaitLane::Children, std::move(task)); break;
        case Kind::Peer: workers.spawn_waiting(base::WaitLane::Peer, std::move(task)); break;
        case Kind::Control: workers.spawn_control(std::move(task)); break;
    }
    return true;
}

void Dispatcher::install(shell::Shell& shell) const {
    shell.set_invoke_handler([this](shell::Invocation& invocation) { return invoke_command_handler(invocation); });
}

}  // namespace quorvane::ipc
