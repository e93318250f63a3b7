#include "storage/core_schema.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::storage {

namespace {

std::mutex& makers_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<CoreSchemaMaker>& core_schema_makers() {
    static std::vector<CoreSchemaMaker> makers;
    return makers;
}

}  // namespace

void declare_core_schema_maker(CoreSchemaMaker maker) {
    const std::lock_guard lock(makers_mutex());
    core_schema_makers().push_back(maker);
}

sqlite::DbResult<std::set<SchemaObject>> triggers_and_views(sqlite::Database& db) {
    auto statement = db.prepare(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name");
    RETURN_IF_ERROR(statement);
    std::set<SchemaObject> objects;
    auto read = sqlite::for_each_row(*statement, [&objects](const sqlite::Statement& row) -> sqlite::DbResult<void> {
        auto type = row.text(0);
        RETURN_IF_ERROR(type);
        auto name = row.text(1);
        RETURN_IF_ERROR(name);
        auto table = row.text(2);
        RETURN_IF_ERROR(table);
        auto sql = row.optional_text(3);
        RETURN_IF_ERROR(sql);
        objects.emplace(std::move(*type), std::move(*name), std::move(*table), sql->value_or(""));
        return {};
    });
    RETURN_IF_ERROR(read);
    return objects;
}

base::Result<std::set<SchemaObject>> core_triggers_and_views() {
    // No file: the makers set up a database that lives in memory only.
    auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected("Failed to open a database in memory: " + db.error().text());
    std::vector<CoreSchemaMaker> makers;
    {
        const std::lock_guard lock(makers_mutex());
        makers = core_schema_makers();
    }
    for (CoreSchemaMaker maker : makers) RETURN_IF_ERROR(maker(*db));
    auto objects = triggers_and_views(*db);
    if (!objects) return std::unexpected("Failed to read the app's own triggers: " + objects.error().text());
    return std::move(*objects);
}

}  // namespace quorvane::storage
