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
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// SQLite's own white space (no vertical tab).
bool is_sql_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end of the token quoted by sql[open] and closed by `close`, a closing
// character doubled inside it standing for itself ("]" never doubles).
std::size_t quoted_end(std::string_view sql, std::size_t open, char close) {
    std::size_t at = open + 1;
    for (;;) {
        at = sql.find(close, at);
        if (at == std::string_view::npos) return sql.size();
        if (close != ']' && at + 1 < sql.size() && sql[at + 1] == close) {
            at += 2;
            continue;
        }
        return at + 1;
    }
}

// The end of the quoted string starting at `open` ('' inside it is a quote).
std::size_t string_end(std::string_view sql, std::size_t open) {
    return quoted_end(sql, open, '\'');
}

// Past a quoted token of normalized text: a string or a quoted name.
std::size_t normalized_token_end(std::string_view normalized, std::size_t open) {
    return quoted_end(normalized, open, normalized[open]);
}

// A quoted name as the comparison writes it: a plain word that is no
// keyword is the same name unquoted; anything else stays quoted (as "..."),
// so a type, constraint or comment spelled inside quotes stays a name.
std::string normalized_name(std::string_view quoted) {
    const char close = quoted.front() == '[' ? ']' : quoted.front();
    std::string name;
    std::string_view inner = quoted.substr(1);
    if (!inner.empty() && inner.back() == close) inner.remove_suffix(1);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        name += base::ascii_lower(inner[i]);
        if (close != ']' && inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
    }
    const bool plain = !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
                       name.front() != '$' && std::ranges::all_of(name, is_word_char) &&
                       sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0;
    if (plain) return name;
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

// SQL text as the comparison sees it, read token by token as SQLite reads
// it: comments (only outside a token) dropped, words lowered, strings kept,
// quoted names written one way, and a space only where two tokens would
// otherwise run together. Two texts that SQLite reads alike when written by
// hand in another layout compare equal.
std::string normalized_sql(std::string_view sql) {
    std::string out;
    const auto joins = [](char c) { return is_word_char(c) || c == '"' || c == '\''; };
    auto put = [&out, &joins](std::string_view piece) {
        if (!out.empty() && !piece.empty() && joins(out.back()) && joins(piece.front())) out += ' ';
        out += piece;
    };
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'') {
            const std::size_t end = string_end(sql, i);
            put(sql.substr(i, end - i));
            i = end;
        } else if (c == '"' || c == '`' || c == '[') {
            const std::size_t end = quoted_end(sql, i, c == '[' ? ']' : c);
            put(normalized_name(sql.substr(i, end - i)));
            i = end;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (is_sql_space(c)) {
            ++i;
        } else if (is_word_char(c)) {
            std::size_t end = i;
            while (end < sql.size() && is_word_char(sql[end])) ++end;
            std::string word = base::ascii_lower(sql.substr(i, end - i));
            // A blob literal (x'..') is one token.
            if (word == "x" && end < sql.size() && sql[end] == '\'') {
                const std::size_t close = string_end(sql, end);
                word += sql.substr(end, close - end);
                end = close;
            }
            put(word);
            i = end;
        } else {
            out += c;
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
    static constexpr std::array<Prefix, 6> kPrefixes{{{"create table ", "table"},
                                                      {"create virtual table ", "table"},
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
        if (normalized[i] == '\'' || normalized[i] == '"')
            i = normalized_token_end(normalized, i) - 1;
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
        if (c == '\'' || c == '"') {
            i = normalized_token_end(normalized, i) - 1;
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

// What SQLite built for each table (by lowered name), one line per fact:
// every column (by name, so an upgraded table's added columns at the end
// match the current layout's declared order) with its type, NOT NULL,
// default, place in the primary key, collation and AUTOINCREMENT; every
// index of the table with its uniqueness, origin, whether it is partial and
// its key columns with their order and collation; every foreign key; and
// WITHOUT ROWID or STRICT. Text that SQLite reads differently from how it
// looks (a name in quotes that reads like a constraint) shows here.
using Layout = std::map<std::string, std::set<std::string>>;

// The first column of every row, NULL read as "NULL".
template <typename... Values>
sqlite::DbResult<std::vector<std::string>> text_rows(sqlite::Database& db, std::string_view sql,
                                                     const Values&... values) {
    auto statement = db.prepare(sql);
    RETURN_IF_ERROR(statement);
    RETURN_IF_ERROR(statement->bind(values...));
    std::vector<std::string> rows;
    auto read = sqlite::for_each_row(*statement, [&rows](const sqlite::Statement& row) -> sqlite::DbResult<void> {
        auto text = row.optional_text(0);
        RETURN_IF_ERROR(text);
        rows.push_back(text->value_or("NULL"));
        return {};
    });
    RETURN_IF_ERROR(read);
    return rows;
}

sqlite::DbResult<std::set<std::string>> table_layout(sqlite::Database& db, const std::string& table) {
    std::set<std::string> lines;
    auto columns = text_rows(db,
                             "SELECT 'column ' || lower(name) || ' type ' || quote(lower(type)) || ' notnull ' || "
                             "\"notnull\" || ' default ' || quote(dflt_value) || ' pk ' || pk || ' hidden ' || hidden "
                             "FROM pragma_table_xinfo(?1)",
                             table);
    RETURN_IF_ERROR(columns);
    auto names = text_rows(db, "SELECT name FROM pragma_table_xinfo(?1)", table);
    RETURN_IF_ERROR(names);
    for (std::string& line : *columns) lines.insert(std::move(line));
    for (const std::string& name : *names) {
        const char* collation = nullptr;
        int autoincrement = 0;
        if (sqlite3_table_column_metadata(db.handle(), "main", table.c_str(), name.c_str(), nullptr, &collation,
                                          nullptr, nullptr, &autoincrement) != SQLITE_OK)
            continue;  // a hidden column of a virtual table: none here
        lines.insert("column " + lowered(name) + " collate " + lowered(collation != nullptr ? collation : "") +
                     (autoincrement != 0 ? " autoincrement" : ""));
    }
    auto shape =
        text_rows(db, "SELECT 'without rowid ' || wr || ' strict ' || strict FROM pragma_table_list(?1)", table);
    RETURN_IF_ERROR(shape);
    lines.insert(shape->begin(), shape->end());
    auto foreign_keys = text_rows(db,
                                  "SELECT 'foreign key ' || id || ' ' || seq || ' ' || lower(\"table\") || ' ' || "
                                  "lower(\"from\") || ' ' || quote(lower(\"to\")) || ' ' || on_update || ' ' || "
                                  "on_delete || ' ' || \"match\" FROM pragma_foreign_key_list(?1)",
                                  table);
    RETURN_IF_ERROR(foreign_keys);
    lines.insert(foreign_keys->begin(), foreign_keys->end());
    auto indexes = text_rows(db, "SELECT name FROM pragma_index_list(?1)", table);
    RETURN_IF_ERROR(indexes);
    for (const std::string& index : *indexes) {
        auto described = text_rows(
            db,
            "SELECT (SELECT CASE WHEN origin = 'c' THEN 'index ' || lower(name) ELSE 'constraint index' END || "
            "' unique ' || \"unique\" || ' origin ' || origin || ' partial ' || partial "
            "FROM pragma_index_list(?2) WHERE name = ?1) || ' on ' || "
            "(SELECT group_concat(item, ', ') FROM (SELECT quote(lower(name)) || CASE cid WHEN -2 THEN ' expression' "
            "WHEN -1 THEN ' rowid' ELSE '' END || ' desc ' || desc || "
            "' collate ' || lower(coll) AS item FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno))",
            index, table);
        RETURN_IF_ERROR(described);
        lines.insert(described->begin(), described->end());
    }
    return lines;
}

base::Result<Layout> built_layout(sqlite::Database& db) {
    auto tables = text_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> ?1",
                            std::string("sqlite_"));
    if (!tables) return std::unexpected("Failed to read the database's tables: " + tables.error().text());
    Layout layout;
    for (const std::string& table : *tables) {
        auto lines = table_layout(db, table);
        if (!lines) return std::unexpected("Failed to read the layout of table " + table + ": " + lines.error().text());
        layout.emplace(lowered(table), std::move(*lines));
    }
    return layout;
}

struct CoreSchema {
    CoreRows rows;
    Layout layout;
};

// The app's own schema: every declared maker run on an empty database.
base::Result<CoreSchema> core_schema(const std::vector<CoreSchemaMaker>& makers) {
    auto db = open_memory_database();
    RETURN_IF_ERROR(db);
    RETURN_IF_ERROR(run_makers(*db, makers));
    auto rows = read_schema(*db);
    if (!rows) return std::unexpected("Failed to read the app's own schema: " + rows.error().text());
    CoreSchema out;
    for (SchemaRow& row : *rows) out.rows.emplace(key_of(row), std::move(row));
    auto layout = built_layout(*db);
    RETURN_IF_ERROR(layout);
    out.layout = std::move(*layout);
    return out;
}

// Every table as SQLite built it must be the app's own, fact by fact; the
// first that differs is named.
base::Status compare_layouts(const Layout& held, const Layout& own, std::string_view shown) {
    for (const auto& [table, lines] : held) {
        const auto mine = own.find(table);
        if (mine == own.end())
            return std::unexpected("The database holds a table the app never creates (" + table +
                                   "): " + std::string(shown));
        for (const std::string& line : lines)
            if (!mine->second.contains(line))
                return std::unexpected("The database's table " + table + " is not the app's own as SQLite builds it (" +
                                       line + "): " + std::string(shown));
        for (const std::string& line : mine->second)
            if (!lines.contains(line))
                return std::unexpected("The database's table " + table + " lacks the app's (" + line +
                                       ") as SQLite builds it: " + std::string(shown));
    }
    return {};
}

// The first row of the database that cannot be rebuilt in memory as it is:
// a type that its text does not make, a name of SQLite's own, a trigger or
// view that is not exactly one of the app's. Rows that pass are returned in
// the order they are rebuilt (tables, then indexes, then the rest).
bool is_virtual_table(const SchemaRow& row) {
    return row.sql && normalized_sql(*row.sql).starts_with("create virtual table ");
}

// The app's virtual tables (a search index) by lowered name.
std::set<std::string> core_virtual_tables(const CoreRows& core) {
    std::set<std::string> names;
    for (const auto& [key, row] : core)
        if (is_virtual_table(row)) names.insert(key.second);
    return names;
}

// The virtual table whose module made this table to keep its data in, if
// any of the app's: such a table is made by its virtual table, never from
// its own text.
std::optional<std::string> shadow_owner(const std::string& name, const std::set<std::string>& virtual_tables) {
    for (const std::string& owner : virtual_tables)
        if (name.size() > owner.size() + 1 && name.starts_with(owner + "_")) return owner;
    return std::nullopt;
}

// Whether a row is exactly the app's own: same kind, table and text.
bool exactly_own(const SchemaRow& row, const CoreRows& core) {
    const auto own = core.find(key_of(row));
    return own != core.end() && lowered(own->second.table) == lowered(row.table) && own->second.sql == row.sql;
}

base::Result<std::vector<SchemaRow>> rows_to_rebuild(std::vector<SchemaRow> rows, const CoreRows& core,
                                                     std::string_view shown) {
    const std::set<std::string> virtual_tables = core_virtual_tables(core);
    std::set<std::string> held_names;
    for (const SchemaRow& row : rows) held_names.insert(lowered(row.name));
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
        // A virtual table runs its module's code on every read: only the
        // app's own, to the text, with all the tables it keeps its data in
        // (each the app's own too, and made again by the virtual table).
        if (type == "trigger" || type == "view" || is_virtual_table(row)) {
            if (!exactly_own(row, core)) return std::unexpected(foreign(row, shown));
        }
        if (is_virtual_table(row)) {
            for (const auto& [key, own] : core) {
                if (key.first == "table" && shadow_owner(key.second, {name}) && !held_names.contains(key.second))
                    return std::unexpected("The database's table " + row.name + " lacks the app's (" + own.name +
                                           "): " + std::string(shown));
            }
        }
        if (type == "table" && shadow_owner(name, virtual_tables)) {
            if (!exactly_own(row, core) || !held_names.contains(*shadow_owner(name, virtual_tables)))
                return std::unexpected(foreign(row, shown));
            continue;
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
    auto core = core_schema(makers);
    RETURN_IF_ERROR(core);
    auto held = read_schema(db);
    if (!held) return std::unexpected("Failed to read the database's schema: " + held.error().text());
    auto rebuilt_rows = rows_to_rebuild(std::move(*held), core->rows, shown);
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
    RETURN_IF_ERROR(compare_with_core(*upgraded, core->rows, shown));
    auto layout = built_layout(*rebuilt);
    RETURN_IF_ERROR(layout);
    return compare_layouts(*layout, core->layout, shown);
}

}  // namespace quorvane::storage
