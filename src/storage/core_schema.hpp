#pragma once
// The triggers and views the app's own code keeps in projects.db, which a
// database to adopt or restore may hold, and no others: a foreign trigger
// would act on every later write.
#include <set>
#include <string>
#include <tuple>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::storage {

// Makes, on a connection to an empty database, the triggers and views that
// a library keeps in projects.db. A library that creates any declares its
// maker once, before any command runs.
using CoreSchemaMaker = base::Status (*)(sqlite::Database& db);
void declare_core_schema_maker(CoreSchemaMaker maker);

// A trigger or view as sqlite_master keeps it: type, name, table, SQL text.
using SchemaObject = std::tuple<std::string, std::string, std::string, std::string>;

// The triggers and views of the database.
[[nodiscard]] sqlite::DbResult<std::set<SchemaObject>> triggers_and_views(sqlite::Database& db);
// Those every declared maker makes, read from a database in memory.
[[nodiscard]] base::Result<std::set<SchemaObject>> core_triggers_and_views();

}  // namespace quorvane::storage
