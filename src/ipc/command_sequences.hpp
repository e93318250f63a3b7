#pragma once
// Which sequences a command runs on and which it reads (shell/sequences.hpp):
// a synchronous command runs on the sequence of what it works on, ordered
// only against earlier calls on the same thing; a command on any lane that
// reads what another sequence writes waits first for the writes delivered
// before it there.
#include <string>
#include <vector>

#include "ipc/command_table.hpp"

namespace quorvane::ipc {

struct CommandSequences {
    // True when the command runs on the sequences below (every short
    // synchronous command, and a write others read); false: on its kind's lane.
    bool in_sequence = false;
    // What it holds while it runs; empty: nothing shared, it runs at once.
    std::vector<std::string> runs_on;
    // Sequences whose earlier writes it must see.
    std::vector<std::string> reads;
};

const CommandSequences& command_sequences(const CommandEntry& entry);

}  // namespace quorvane::ipc
