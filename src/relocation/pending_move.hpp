#pragma once
// A move's claim on what it writes into its target while it copies, so that
// a move killed half way leaves no half copy after the next start.
//
// Before its first write the move records, beside the storage
// configuration, its target and the entries there that it is about to make
// (those missing in the target then), and holds a writer marker in the
// target. The claim goes once the copy is complete, before the
// configuration names the target. A start that finds a record whose marker
// no live process holds removes those entries; what the target held before
// the move is never touched.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "file/writer_temporary.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

struct MoveRoot;

class PendingMove {
public:
    // `made_target`: the move made the target folder itself.
    [[nodiscard]] static base::Result<PendingMove> begin(const shell::AppHandle& app, const MoveRoot& target,
                                                         bool made_target);
    PendingMove(PendingMove&& other) noexcept;
    PendingMove& operator=(PendingMove&&) = delete;
    PendingMove(const PendingMove&) = delete;
    PendingMove& operator=(const PendingMove&) = delete;
    // The marker goes first: a kill between the two leaves a record whose
    // next start removes what the move made, never a marker without one.
    ~PendingMove();

private:
    PendingMove(std::filesystem::path record, file::WriterMarker marker);
    std::optional<file::WriterMarker> marker_;
    std::filesystem::path record_;  // empty once moved from
};

// The start-up step: a dead move's entries removed from its target, then its
// record. Best effort; what could not be removed is logged.
void clear_dead_move_copy(const shell::AppHandle& app);

}  // namespace quorvane::relocation
