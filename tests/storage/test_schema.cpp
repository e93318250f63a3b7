// The schema the storage tests stand in for the app's: the two tables of
// make_projects_db, so that a restore judges their databases as the app's
// own. Declared for this test binary alone.
#include "base/result.hpp"
#include "sqlite/sqlite.hpp"
#include "storage/core_schema.hpp"

namespace quorvane::storage::testing {
namespace {

base::Status make_test_schema(sqlite::Database& db) {
    auto made = db.execute_batch(
        "CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY, name TEXT);"
        "CREATE TABLE IF NOT EXISTS assets(id INTEGER PRIMARY KEY, path TEXT);");
    if (!made) return std::unexpected(made.error().text());
    return {};
}

const bool kTestSchemaDeclared = [] {
    declare_core_schema_maker(&make_test_schema);
    return true;
}();

}  // namespace
}  // namespace quorvane::storage::testing
