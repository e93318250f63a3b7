#pragma once
// The schema the app's own code keeps in projects.db, and the judgement of
// a database to adopt or restore against it: a foreign trigger would act on
// every later write, a table with a constraint of its own (a REPLACE on
// conflict) would silently delete rows, so only what the app's schema code
// makes, or upgrades from, passes.
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::storage {

// Brings a connection's database to the current layout of the tables,
// indexes and triggers a library keeps in projects.db, from empty or from
// any older layout it upgrades. A library that keeps any declares its maker
// once, before any command runs.
using CoreSchemaMaker = base::Status (*)(sqlite::Database& db);
void declare_core_schema_maker(CoreSchemaMaker maker);

// Judges every row of the database's sqlite_master (types without case,
// and what its SQL text makes, read token by token as SQLite reads it):
// tables, indexes, triggers and views must be those the declared makers
// make, or those of an older layout the makers upgrade to the current one.
// The database's schema (never its rows) is rebuilt and upgraded in memory
// for that, and each table must then be the app's own in what SQLite
// reports for it too (columns, keys, collations, indexes, foreign keys); the
// error names the first object that differs, and `shown`.
[[nodiscard]] base::Status check_core_schema(sqlite::Database& db, std::string_view shown);

}  // namespace quorvane::storage
