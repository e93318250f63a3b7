#include "ipc/dispatcher.hpp"

#include <chrono>
#include <memory>
#include <string_view>

#include "base/worker_pool.hpp"
#include "file/file_lanes.hpp"
#include "ipc/command_sequences.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ipc {
namespace {

// Whether an argument's key names a file or folder the user chose ("source"
// may be one too, or an address, which the caller's text tells apart).
bool names_a_file(std::string_view key) {
    return key == "path" || key == "source" || (key.ends_with("Path") && key != "relativePath");
}

// The first absolute path the call's arguments name, or empty: the file
// system its work waits on.
std::string named_file(const CommandEntry& entry, const shell::Invocation& invocation) {
    if (!invocation.args.is_object()) return {};
    for (const ArgumentDecl& arg : entry.args) {
        if ((arg.kind != ArgKind::Text && arg.kind != ArgKind::OptText) || !names_a_file(arg.key)) continue;
        const auto found = invocation.args.find(arg.key);
        if (found == invocation.args.end() || !found->is_string()) continue;
        const auto& text = found->get_ref<const std::string&>();
        if (text.starts_with('/') && text.find('\0') == std::string::npos) return text;
    }
    return {};
}

}  // namespace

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
    if (entry.kind == Kind::Waits || entry.kind == Kind::Files) {
        // On the lane of the file system the call names: a stalled share
        // fills its own lane only, and a full one refuses by its folder.
        const std::string path = named_file(entry, *moved);
        if (auto started = file::spawn_for_path(workers, path, std::move(task)); !started)
            moved->responder.answer({false, codec::to_text(started.error())});
        return true;
    }
    switch (entry.kind) {
        case Kind::Short: workers.spawn(std::move(task)); break;
        case Kind::Waits:
        case Kind::Files: break;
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
