#include "storage/core_schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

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

// One row of sqlite_master; the type is kept as the file holds it.
struct SchemaRow {
    std::string type;
    std::string name;
    std::string table;
    std::optional<std::string> sql;
};

sqlite::DbResult<std::vector<SchemaRow>> read_schema(sqlite::Database& db) {
    auto statement = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
    RETURN_IF_ERROR(statement);
    std::vector<SchemaRow> rows;
    auto read = sqlite::for_each_row(*statement, [&rows](const sqlite::Statement& row) -> sqlite::DbResult<void> {
        SchemaRow out;
        auto type = row.optional_text(0);
        RETURN_IF_ERROR(type);
        auto name = row.optional_text(1);
        RETURN_IF_ERROR(name);
        auto table = row.optional_text(2);
        RETURN_IF_ERROR(table);
        auto sql = row.optional_text(3);
        RETURN_IF_ERROR(sql);
        rows.push_back({type->value_or(""), name->value_or(""), table->value_or(""), std::move(*sql)});
        return {};
    });
    RETURN_IF_ERROR(read);
    return rows;
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The end of the quoted string starting at `open` ('' inside it is a quote).
std::size_t string_end(std::string_view sql, std::size_t open) {
    std::size_t at = open + 1;
    for (;;) {
        at = sql.find('\'', at);
        if (at == std::string_view::npos) return sql.size();
        if (at + 1 < sql.size() && sql[at + 1] == '\'') {
            at += 2;
            continue;
        }
        return at + 1;
    }
}

// SQL text as the comparison sees it: comments dropped, letters outside
// quoted strings lowered, identifier quotes dropped, and white space kept
// only where it separates two words. Two texts that SQLite reads alike when
// written by hand in another layout compare equal.
std::string normalized_sql(std::string_view sql) {
    std::string out;
    bool gap = false;
    auto put = [&out, &gap](std::string_view piece) {
        if (gap && !out.empty() && is_word_char(out.back()) && is_word_char(piece.front())) out += ' ';
        gap = false;
        out += piece;
    };
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'') {
            const std::size_t end = string_end(sql, i);
            put(sql.substr(i, end - i));
            i = end;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end;
            gap = true;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
            gap = true;
        } else if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '`' || c == '[' || c == ']') {
            gap = true;
            ++i;
        } else {
            const char lowered = base::ascii_lower(c);
            put(std::string_view(&lowered, 1));
            ++i;
        }
    }
    return out;
}

// What a schema text makes, by its first words; SQLite itself goes by the
// text, never by the row's type. Empty for anything the app never writes.
std::string_view kind_of(const std::string& normalized) {
    struct Prefix {
        std::string_view text;
        std::string_view kind;
    };
    static constexpr std::array<Prefix, 5> kPrefixes{{{"create table ", "table"},
                                                      {"create index ", "index"},
                                                      {"create unique index ", "index"},
                                                      {"create trigger ", "trigger"},
                                                      {"create view ", "view"}}};
    for (const Prefix& prefix : kPrefixes)
        if (normalized.starts_with(prefix.text)) return prefix.kind;
    return {};
}

// A table's column definitions and constraints (normalized, one per entry)
// and what follows its closing parenthesis (WITHOUT ROWID, STRICT).
struct TableShape {
    std::vector<std::string> items;
    std::string tail;
};

std::optional<TableShape> table_shape(const std::string& normalized) {
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        if (normalized[i] == '\'')
            i = string_end(normalized, i) - 1;
        else if (normalized[i] == '(') {
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return std::nullopt;
    TableShape shape;
    int depth = 0;
    std::size_t start = open + 1;
    for (std::size_t i = open; i < normalized.size(); ++i) {
        const char c = normalized[i];
        if (c == '\'') {
            i = string_end(normalized, i) - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            shape.items.push_back(normalized.substr(start, i - start));
            shape.tail = normalized.substr(i + 1);
            return shape;
        } else if (c == ',' && depth == 1) {
            shape.items.push_back(normalized.substr(start, i - start));
            start = i + 1;
        }
    }
    return std::nullopt;
}

std::string lowered(std::string_view text) {
    return base::ascii_lower(text);
}

// The key a schema object is found by: SQLite's names ignore case.
std::pair<std::string, std::string> key_of(const SchemaRow& row) {
    return {lowered(row.type), lowered(row.name)};
}

std::string foreign(const SchemaRow& row, std::string_view shown) {
    return "The database holds a " + (row.type.empty() ? std::string("row") : row.type) + " the app never creates (" +
           row.name + " on " + row.table + "): " + std::string(shown);
}

std::vector<CoreSchemaMaker> declared_makers() {
    const std::lock_guard lock(makers_mutex());
    return core_schema_makers();
}

base::Status run_makers(sqlite::Database& db, const std::vector<CoreSchemaMaker>& makers) {
    for (CoreSchemaMaker maker : makers) RETURN_IF_ERROR(maker(db));
    return {};
}

base::Result<sqlite::Database> open_memory_database() {
    // No file: the schema is built in memory only.
    auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected("Failed to open a database in memory: " + db.error().text());
    return std::move(*db);
}

using CoreRows = std::map<std::pair<std::string, std::string>, SchemaRow>;

// The app's own schema: every declared maker run on an empty database.
base::Result<CoreRows> core_rows(const std::vector<CoreSchemaMaker>& makers) {
    auto db = open_memory_database();
    RETURN_IF_ERROR(db);
    RETURN_IF_ERROR(run_makers(*db, makers));
    auto rows = read_schema(*db);
    if (!rows) return std::unexpected("Failed to read the app's own schema: " + rows.error().text());
    CoreRows out;
    for (SchemaRow& row : *rows) out.emplace(key_of(row), std::move(row));
    return out;
}

// The first row of the database that cannot be rebuilt in memory as it is:
// a type that its text does not make, a name of SQLite's own, a trigger or
// view that is not exactly one of the app's. Rows that pass are returned in
// the order they are rebuilt (tables, then indexes, then the rest).
base::Result<std::vector<SchemaRow>> rows_to_rebuild(std::vector<SchemaRow> rows, const CoreRows& core,
                                                     std::string_view shown) {
    std::vector<SchemaRow> kept;
    for (SchemaRow& row : rows) {
        const std::string type = lowered(row.type);
        const std::string name = lowered(row.name);
        if (!row.sql) {
            // The index SQLite makes for a table's PRIMARY KEY or UNIQUE.
            if (type == "index" && name.starts_with("sqlite_autoindex_")) continue;
            return std::unexpected(foreign(row, shown));
        }
        if (kind_of(normalized_sql(*row.sql)) != type || name.starts_with("sqlite_"))
            return std::unexpected(foreign(row, shown));
        if (type == "trigger" || type == "view") {
            const auto own = core.find(key_of(row));
            if (own == core.end() || lowered(own->second.table) != lowered(row.table) || own->second.sql != row.sql)
                return std::unexpected(foreign(row, shown));
        }
        kept.push_back(std::move(row));
    }
    auto rank = [](const SchemaRow& row) {
        const std::string type = lowered(row.type);
        return type == "table" ? 0 : type == "index" ? 1 : 2;
    };
    std::stable_sort(kept.begin(), kept.end(),
                     [&rank](const SchemaRow& a, const SchemaRow& b) { return rank(a) < rank(b); });
    return kept;
}

base::Status compare_table(const SchemaRow& held, const SchemaRow& own, std::string_view shown) {
    const auto held_shape = table_shape(normalized_sql(held.sql.value_or("")));
    const auto own_shape = table_shape(normalized_sql(own.sql.value_or("")));
    const std::string prefix = "The database's table " + held.name;
    if (!held_shape || !own_shape) return std::unexpected(prefix + " is not the app's own: " + std::string(shown));
    const std::set<std::string> held_items(held_shape->items.begin(), held_shape->items.end());
    const std::set<std::string> own_items(own_shape->items.begin(), own_shape->items.end());
    for (const std::string& item : held_shape->items)
        if (!own_items.contains(item))
            return std::unexpected(prefix + " is not the app's own (" + item + "): " + std::string(shown));
    for (const std::string& item : own_shape->items)
        if (!held_items.contains(item))
            return std::unexpected(prefix + " lacks the app's (" + item + "): " + std::string(shown));
    if (held_shape->tail != own_shape->tail || held_items.size() != held_shape->items.size())
        return std::unexpected(prefix + " is not the app's own: " + std::string(shown));
    return {};
}

// Every object of the upgraded schema must be the app's own, to the text
// (tables item by item, so that an upgraded table's added columns at the
// end match the current layout's).
base::Status compare_with_core(const std::vector<SchemaRow>& upgraded, const CoreRows& core, std::string_view shown) {
    for (const SchemaRow& row : upgraded) {
        const auto own = core.find(key_of(row));
        if (own == core.end() || lowered(own->second.table) != lowered(row.table))
            return std::unexpected(foreign(row, shown));
        const std::string type = lowered(row.type);
        if (type == "table") {
            RETURN_IF_ERROR(compare_table(row, own->second, shown));
            continue;
        }
        const bool same = row.sql && own->second.sql ? normalized_sql(*row.sql) == normalized_sql(*own->second.sql)
                                                     : row.sql == own->second.sql;
        if (!same)
            return std::unexpected("The database's " + type + " " + row.name +
                                   " is not the app's own: " + std::string(shown));
    }
    return {};
}

}  // namespace

void declare_core_schema_maker(CoreSchemaMaker maker) {
    const std::lock_guard lock(makers_mutex());
    core_schema_makers().push_back(maker);
}

base::Status check_core_schema(sqlite::Database& db, std::string_view shown) {
    const std::vector<CoreSchemaMaker> makers = declared_makers();
    // Nothing is known to compare with: nothing can pass.
    if (makers.empty()) return std::unexpected(std::string("The app's own database schema is not declared"));
    auto core = core_rows(makers);
    RETURN_IF_ERROR(core);
    auto held = read_schema(db);
    if (!held) return std::unexpected("Failed to read the database's schema: " + held.error().text());
    auto rebuilt_rows = rows_to_rebuild(std::move(*held), *core, shown);
    RETURN_IF_ERROR(rebuilt_rows);

    // The schema alone, without a row, rebuilt in memory and upgraded by the
    // app's own code as an open of the file would upgrade it.
    auto rebuilt = open_memory_database();
    RETURN_IF_ERROR(rebuilt);
    for (const SchemaRow& row : *rebuilt_rows) {
        if (auto made = rebuilt->execute(*row.sql); !made)
            return std::unexpected("The database's " + lowered(row.type) + " " + row.name + " is not the app's own (" +
                                   made.error().text() + "): " + std::string(shown));
    }
    if (auto upgraded = run_makers(*rebuilt, makers); !upgraded)
        return std::unexpected("The app cannot upgrade the schema of " + std::string(shown) + ": " + upgraded.error());
    auto upgraded = read_schema(*rebuilt);
    if (!upgraded) return std::unexpected("Failed to read the database's schema: " + upgraded.error().text());
    return compare_with_core(*upgraded, *core, shown);
}

}  // namespace quorvane::storage
