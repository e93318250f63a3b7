#include "project/patch_database.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "project/database.hpp"
#include "project/file_connection.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::project {

struct PatchDatabase::Shared {
    std::mutex mutex;  // held by the PatchDatabase that uses the connection
    std::optional<sqlite::Database> db;
    std::filesystem::path path;
    DatabaseFileIdentity identity;
    // Project id -> this connection's data_version and the project's node
    // count at the project's last commit here.
    struct Remembered {
        std::int64_t data_version = -1;
        std::int64_t node_count = 0;
    };
    std::unordered_map<std::string, Remembered> remembered;
};

namespace {

// Never destroyed: the process ends with _Exit, and a patch of an abandoned
// worker may still hold the connection then.
PatchDatabase::Shared& shared_slot() {
    static auto* slot = new PatchDatabase::Shared;
    return *slot;
}

void close_shared(PatchDatabase::Shared& slot) {
    if (!slot.db) return;
    close_connection_of_file(*slot.db, slot.path, slot.identity);
    slot.db.reset();
    slot.remembered.clear();
}

// What changed through this connection: the triggers are temporary (this
// connection only) and write into in-memory tables. Replaced rows count as
// deleted and inserted, hence recursive triggers.
//
// The larger page cache keeps a big project's row in memory: its JSON copy
// spans many overflow pages that every read of a later column walks.
constexpr std::string_view kChangeRecordingSettings = R"sql(
PRAGMA cache_size = -65536;
PRAGMA recursive_triggers = ON;
CREATE TEMP TABLE patch_removed_nodes (project_id TEXT, node_id TEXT);
CREATE TEMP TRIGGER patch_node_deleted AFTER DELETE ON main.project_nodes BEGIN
  INSERT INTO patch_removed_nodes VALUES (old.project_id, old.node_id); END;
CREATE TEMP TRIGGER patch_node_renamed AFTER UPDATE ON main.project_nodes
  WHEN old.project_id IS NOT new.project_id OR old.node_id IS NOT new.node_id BEGIN
  INSERT INTO patch_removed_nodes VALUES (old.project_id, old.node_id); END;
CREATE TEMP TABLE patch_node_count_changes (project_id TEXT, delta INTEGER);
CREATE TEMP TRIGGER patch_node_counted_in AFTER INSERT ON main.project_nodes BEGIN
  INSERT INTO patch_node_count_changes VALUES (new.project_id, 1); END;
CREATE TEMP TRIGGER patch_node_counted_out AFTER DELETE ON main.project_nodes BEGIN
  INSERT INTO patch_node_count_changes VALUES (old.project_id, -1); END;
CREATE TEMP TRIGGER patch_node_counted_moved AFTER UPDATE ON main.project_nodes
  WHEN old.project_id IS NOT new.project_id BEGIN
  INSERT INTO patch_node_count_changes VALUES (old.project_id, -1), (new.project_id, 1); END;
)sql";

// A log table of (project_id, key) and the triggers that fill it with the
// old and new keys of every row written in `table`.
std::string change_log(std::string_view table, std::string_view log, std::string_view key) {
    return fmt::format(
        "CREATE TEMP TABLE {1} (project_id TEXT, {2} TEXT);\n"
        "CREATE TEMP TRIGGER {1}_inserted AFTER INSERT ON main.{0} BEGIN\n"
        "  INSERT INTO {1} VALUES (new.project_id, new.{2}); END;\n"
        "CREATE TEMP TRIGGER {1}_updated AFTER UPDATE ON main.{0} BEGIN\n"
        "  INSERT INTO {1} VALUES (old.project_id, old.{2}), (new.project_id, new.{2}); END;\n"
        "CREATE TEMP TRIGGER {1}_deleted AFTER DELETE ON main.{0} BEGIN\n"
        "  INSERT INTO {1} VALUES (old.project_id, old.{2}); END;\n",
        table, log, key);
}

std::string change_recording() {
    return std::string(kChangeRecordingSettings) + change_log("project_edges", "patch_changed_edges", "edge_id") +
           change_log("project_image_ref_sources", "patch_changed_image_paths", "path") +
           change_log("project_asset_ref_sources", "patch_changed_asset_ids", "asset_id");
}

// One statement each, so that the connection's statement cache keeps them
// prepared: they run after every patch.
constexpr std::string_view kForgetChanges[] = {
    "DELETE FROM temp.patch_changed_edges",       "DELETE FROM temp.patch_removed_nodes",
    "DELETE FROM temp.patch_changed_image_paths", "DELETE FROM temp.patch_changed_asset_ids",
    "DELETE FROM temp.patch_node_count_changes",
};

sqlite::DbResult<void> forget_changes(sqlite::Database& db) {
    for (std::string_view statement : kForgetChanges) {
        RETURN_IF_ERROR(db.execute(statement));
    }
    return {};
}

constexpr std::string_view kOtherChangedProjects =
    "SELECT project_id FROM temp.patch_changed_edges WHERE project_id IS NOT ?1 "
    "UNION SELECT project_id FROM temp.patch_removed_nodes WHERE project_id IS NOT ?1 "
    "UNION SELECT project_id FROM temp.patch_changed_image_paths WHERE project_id IS NOT ?1 "
    "UNION SELECT project_id FROM temp.patch_changed_asset_ids WHERE project_id IS NOT ?1 "
    "UNION SELECT project_id FROM temp.patch_node_count_changes WHERE project_id IS NOT ?1";

// The whole-project orphan count limited to the changed edges and to the
// edges that point at a removed node; an edge with a NULL end counts.
constexpr std::string_view kChangedOrphanCount = R"sql(
SELECT COUNT(*) FROM project_edges e
LEFT JOIN project_nodes s ON s.project_id = e.project_id AND s.node_id = e.source
LEFT JOIN project_nodes t ON t.project_id = e.project_id AND t.node_id = e.target
WHERE e.project_id = ?1 AND (s.node_id IS NULL OR t.node_id IS NULL) AND e.edge_id IN (
  SELECT edge_id FROM temp.patch_changed_edges WHERE project_id = ?1
  UNION SELECT x.edge_id FROM project_edges x JOIN temp.patch_removed_nodes r
    ON r.project_id = ?1 AND x.project_id = ?1 AND x.source = r.node_id
  UNION SELECT x.edge_id FROM project_edges x JOIN temp.patch_removed_nodes r
    ON r.project_id = ?1 AND x.project_id = ?1 AND x.target = r.node_id))sql";

// Opens (or keeps) the shared connection for the database at `path`.
base::Status ready_shared(PatchDatabase::Shared& slot, const shell::AppHandle& app, const std::filesystem::path& path) {
    if (slot.db) {
        if (slot.path == path && database_file_identity(path) == slot.identity) {
            // Left over only by a lease that failed, which forgot every project.
            if (auto cleared = forget_changes(*slot.db); !cleared)
                return fail_with("Failed to prepare graph patch change recording: ", cleared.error());
            // The opener runs the legacy import on every open; what it
            // changes is recorded like the patch's own writes.
            return run_legacy_project_import(*slot.db, app);
        }
        close_shared(slot);
    }
    auto opened = open_project_database_at(app, path);
    RETURN_IF_ERROR(opened);
    if (auto recording = opened->execute_batch(change_recording()); !recording)
        return fail_with("Failed to prepare graph patch change recording: ", recording.error());
    const auto identity = database_file_identity(path);
    if (!identity) return std::unexpected("Failed to open SQLite DB: " + path.string() + " disappeared");
    slot.db.emplace(std::move(*opened));
    slot.path = path;
    slot.identity = *identity;
    return {};
}

}  // namespace

base::Result<PatchDatabase> PatchDatabase::acquire(const shell::AppHandle& app) {
    // Read before the root (see open_project_database).
    const std::uint64_t generation = storage::storage_root_generation();
    Shared& slot = shared_slot();
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    PatchDatabase lease;
    if (!lock.owns_lock()) {
        auto opened = open_project_database(app);
        RETURN_IF_ERROR(opened);
        lease.own_ = std::make_unique<sqlite::Database>(std::move(*opened));
        return lease;
    }
    auto root = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    if (auto ready = ready_shared(slot, app, *root / storage::kDatabaseFileName); !ready) {
        close_shared(slot);
        return std::unexpected(std::move(ready.error()));
    }
    slot.db->set_tag(generation);
    lease.shared_ = &slot;
    lock.release();
    return lease;
}

PatchDatabase::PatchDatabase(PatchDatabase&& other) noexcept
    : own_(std::move(other.own_)),
      shared_(std::exchange(other.shared_, nullptr)),
      done_(other.done_),
      data_version_(other.data_version_),
      remembered_node_count_(other.remembered_node_count_) {}

PatchDatabase::~PatchDatabase() {
    if (!shared_) return;
    if (!done_) {
        shared_->remembered.clear();
        if (shared_->db && !shared_->db->in_transaction()) (void)forget_changes(*shared_->db);
    }
    shared_->mutex.unlock();
}

sqlite::Database& PatchDatabase::db() {
    return shared_ ? *shared_->db : *own_;
}

sqlite::DbResult<bool> PatchDatabase::remembers(std::string_view project_id) {
    if (!shared_) return false;
    auto version = first_integer(db(), "PRAGMA data_version");
    RETURN_IF_ERROR(version);
    data_version_ = *version;
    auto found = shared_->remembered.find(std::string(project_id));
    if (found == shared_->remembered.end() || found->second.data_version != data_version_) return false;
    remembered_node_count_ = found->second.node_count;
    return true;
}

sqlite::DbResult<std::int64_t> PatchDatabase::count_nodes_after_changes(std::string_view project_id) {
    return first_integer(db(),
                         "SELECT ?2 + COALESCE(SUM(delta), 0) FROM temp.patch_node_count_changes WHERE project_id = ?1",
                         project_id, remembered_node_count_);
}

sqlite::DbResult<std::int64_t> PatchDatabase::count_orphans_among_changed_edges(std::string_view project_id) {
    return first_integer(db(), kChangedOrphanCount, project_id);
}

base::Status PatchDatabase::roll_up_changed_references(const sqlite::Writer& writer, std::string_view project_id) {
    struct Step {
        std::string_view sql;
        std::string_view prefix;
    };
    // The texts of the whole-project roll-up, so a failure reads the same.
    // The source lookups go by path (or asset id) and project together: the
    // primary key's project prefix alone would scan every source of the
    // project, the path alone every project that shares it.
    static constexpr Step kSteps[] = {
        {"DELETE FROM project_image_refs WHERE project_id = ?1 AND path IN (SELECT path FROM "
         "temp.patch_changed_image_paths WHERE project_id = ?1) AND NOT EXISTS (SELECT 1 FROM "
         "project_image_ref_sources s INDEXED BY idx_project_image_ref_sources_path_project WHERE s.path = "
         "project_image_refs.path AND s.project_id = ?1)",
         "Failed to clear project image refs: "},
        {"INSERT OR IGNORE INTO project_image_refs (project_id, path) SELECT DISTINCT c.project_id, c.path FROM "
         "temp.patch_changed_image_paths c WHERE c.project_id = ?1 AND EXISTS (SELECT 1 FROM "
         "project_image_ref_sources s INDEXED BY idx_project_image_ref_sources_path_project WHERE s.path = c.path "
         "AND s.project_id = ?1)",
         "Failed to rebuild project image refs: "},
        {"DELETE FROM project_asset_refs WHERE project_id = ?1 AND asset_id IN (SELECT asset_id FROM "
         "temp.patch_changed_asset_ids WHERE project_id = ?1) AND NOT EXISTS (SELECT 1 FROM "
         "project_asset_ref_sources s INDEXED BY idx_project_asset_ref_sources_asset_project WHERE s.asset_id = "
         "project_asset_refs.asset_id AND s.project_id = ?1)",
         "Failed to clear project asset refs: "},
        {"INSERT OR IGNORE INTO project_asset_refs (project_id, asset_id) SELECT DISTINCT c.project_id, c.asset_id "
         "FROM temp.patch_changed_asset_ids c WHERE c.project_id = ?1 AND EXISTS (SELECT 1 FROM "
         "project_asset_ref_sources s INDEXED BY idx_project_asset_ref_sources_asset_project WHERE s.asset_id = "
         "c.asset_id AND s.project_id = ?1)",
         "Failed to rebuild project asset refs: "},
    };
    for (const Step& step : kSteps) {
        RETURN_IF_ERROR(run_statement(writer, step.sql, step.prefix, project_id));
    }
    return {};
}

void PatchDatabase::committed(std::string_view project_id, std::int64_t node_count) {
    if (!shared_ || data_version_ < 0) return;
    sqlite::Database& connection = db();
    // Other projects whose rows changed here (an import, say) were not
    // checked: they are no longer known.
    // Any failure below forgets everything instead, so its wording is unused.
    constexpr sqlite::QueryTexts kTexts{"", "", ""};
    auto others = sqlite::query(connection, kOtherChangedProjects, kTexts, project_id);
    const bool read = others && sqlite::for_each_row(*others, kTexts, [&](const sqlite::Statement& row) {
                          auto other = row.optional_text(0);
                          if (other && *other) shared_->remembered.erase(**other);
                          return other ? sqlite::DbResult<void>() : std::unexpected(std::move(other.error()));
                      });
    if (!read || !forget_changes(connection)) {
        shared_->remembered.clear();
        done_ = true;
        return;
    }
    shared_->remembered[std::string(project_id)] = {data_version_, node_count};
    done_ = true;
}

bool close_patch_database() {
    PatchDatabase::Shared& slot = shared_slot();
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    close_shared(slot);
    return true;
}

}  // namespace quorvane::project
