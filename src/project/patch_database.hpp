#pragma once
// The connection that graph patches run on.
//
// The canvas sends a patch for nearly every edit. Opening the database anew
// for each one, checking every edge of the project for missing end nodes and
// rolling up every media reference costs tens of milliseconds on a project of
// ten thousand nodes. So patches share one long-lived connection, and the
// connection remembers, per project, that its last committed patch left the
// project without orphan edges and with reference tables equal to their
// sources. While no other connection has committed since (SQLite's
// data_version of this connection is unchanged), the next patch only has to
// look at the rows that changed, which temporary triggers of this connection
// record. The results are the same as those of the whole-project work.
//
// A patch that finds the connection busy (another patch holds it) gets a
// connection of its own, as before, without the remembered state.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

class PatchDatabase {
public:
    // The shared connection when it is free and still names the database of
    // the current storage root, else a new connection from the opener. The
    // storage session must have been claimed by the caller.
    [[nodiscard]] static base::Result<PatchDatabase> acquire(const shell::AppHandle& app);

    PatchDatabase(PatchDatabase&&) noexcept;
    PatchDatabase& operator=(PatchDatabase&&) = delete;
    // Without `committed`, forgets every project's remembered state: rows may
    // have changed through this connection without being checked.
    ~PatchDatabase();

    sqlite::Database& db();

    // Inside the write transaction: true when the project's state at the last
    // commit here is still the database's state, so that only changed rows
    // need to be checked and rolled up.
    sqlite::DbResult<bool> remembers(std::string_view project_id);

    // Orphan edges among the edges that changed and the edges that point at
    // removed nodes; with `remembers` true, equal to the whole project's count.
    sqlite::DbResult<std::int64_t> count_orphans_among_changed_edges(std::string_view project_id);

    // The reference roll-up for the paths and asset ids whose sources changed;
    // with `remembers` true, the same end state as rolling up the whole
    // project. Errors carry the roll-up's own texts.
    [[nodiscard]] base::Status roll_up_changed_references(const sqlite::Writer& writer, std::string_view project_id);

    // With `remembers` true: the node count at the last commit here plus the
    // nodes inserted and less those deleted through this connection since,
    // which is the whole project's count without walking its rows.
    sqlite::DbResult<std::int64_t> count_nodes_after_changes(std::string_view project_id);

    // After COMMIT: the project is checked and rolled up as of now, and has
    // `node_count` nodes.
    void committed(std::string_view project_id, std::int64_t node_count);

    struct Shared;

private:
    PatchDatabase() = default;
    std::unique_ptr<sqlite::Database> own_;  // a connection of its own when the shared one was busy
    Shared* shared_ = nullptr;               // the shared connection, held until destruction
    bool done_ = false;
    std::int64_t data_version_ = -1;
    std::int64_t remembered_node_count_ = 0;
};

// Closes the shared connection unless a patch holds it (false then); the
// next patch opens it again. For shutdown and tests.
bool close_patch_database();

}  // namespace quorvane::project
