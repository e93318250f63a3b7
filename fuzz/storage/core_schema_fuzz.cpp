// Random edits of the app's own schema text, built by SQLite: whenever the
// schema check lets the result pass, what SQLite reports for it (after the
// app's upgrade) must be what it reports for the app's own schema. A quote,
// comment or constraint the check reads past shows as a difference here.
// An input that starts with "-- schema" and a line end is a schema text
// itself: the seeds hold real ones (the app's as written, as SQLite stores it,
// an older version's), which mutations then change freely.
//
// Each run costs three builds and upgrades of the whole schema (the check
// builds the app's own anew on every call, then the candidate's; this target
// rebuilds once more to compare), so runs are few; seeds of a few edits only
// kept the inputs at a few bytes, two edits at most.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_table.hpp"
#include "project/schema.hpp"
#include "sqlite/sqlite.hpp"
#include "storage/core_schema.hpp"

namespace {

using quorvane::sqlite::Database;

Database memory_database() {
    auto db = Database::open(":memory:");
    if (!db) std::abort();
    return std::move(*db);
}

void run_makers(Database& db) {
    if (!quorvane::project::init_project_database_schema(db) || !quorvane::history::ensure_generation_history_table(db))
        std::abort();
}

// Every row of a query, each as its columns' text joined by '|'.
std::vector<std::string> rows_of(Database& db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return {std::string("(") + sqlite3_errmsg(db.handle()) + ")"};
    std::vector<std::string> rows;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
            row += '|';
        }
        rows.push_back(row);
    }
    if (stepped != SQLITE_DONE) rows.push_back(std::string("(") + sqlite3_errmsg(db.handle()) + ")");
    sqlite3_finalize(statement);
    return rows;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// What SQLite reports for every table: columns by name, indexes by their
// key columns, foreign keys, its kind. Written independently of the check.
std::map<std::string, std::vector<std::string>> reports(Database& db) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& row : rows_of(db,
                                          "SELECT lower(name) FROM sqlite_master WHERE type = 'table' AND name "
                                          "NOT LIKE 'sqlite%' ORDER BY 1")) {
        const std::string table = row.substr(0, row.size() - 1);
        const std::string q = quoted(table);
        std::vector<std::string>& lines = out[table];
        for (const std::string& line :
             rows_of(db,
                     "SELECT lower(name), lower(type), \"notnull\", dflt_value, pk, hidden FROM "
                     "pragma_table_xinfo(" +
                         q + ") ORDER BY lower(name)"))
            lines.push_back("col " + line);
        for (const std::string& line :
             rows_of(db,
                     "SELECT CASE origin WHEN 'c' THEN lower(l.name) ELSE '' END, \"unique\", origin, partial, "
                     "(SELECT group_concat(lower(ifnull(x.name, '?')) || ':' || x.desc || ':' || lower(x.coll)) "
                     "FROM pragma_index_xinfo(l.name) x WHERE x.key) FROM pragma_index_list(" +
                         q + ") l ORDER BY 1, 5"))
            lines.push_back("idx " + line);
        for (const std::string& line : rows_of(db,
                                               "SELECT lower(\"table\"), lower(\"from\"), lower(\"to\"), on_update, "
                                               "on_delete FROM pragma_foreign_key_list(" +
                                                   q + ") ORDER BY 1, 2"))
            lines.push_back("fk " + line);
        for (const std::string& line : rows_of(db, "SELECT type, wr, strict FROM pragma_table_list(" + q + ")"))
            lines.push_back("kind " + line);
        for (const std::string& line : rows_of(db, "SELECT name FROM pragma_table_xinfo(" + q + ")")) {
            const std::string name = line.substr(0, line.size() - 1);
            const char* collation = nullptr;
            int autoincrement = 0;
            sqlite3_table_column_metadata(db.handle(), "main", table.c_str(), name.c_str(), nullptr, &collation,
                                          nullptr, nullptr, &autoincrement);
            std::string coll = collation != nullptr ? collation : "";
            for (char& c : coll) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            lines.push_back("meta " + name + " " + coll + (autoincrement ? " autoinc" : ""));
        }
        std::sort(lines.begin(), lines.end());
    }
    return out;
}

struct Core {
    std::string text;
    std::map<std::string, std::vector<std::string>> reported;
};

const Core& core() {
    static const Core made = [] {
        Database db = memory_database();
        run_makers(db);
        Core out;
        for (const std::string& row : rows_of(db,
                                              "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY "
                                              "CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid"))
            out.text += row.substr(0, row.size() - 1) + ";\n";
        out.reported = reports(db);
        return out;
    }();
    return made;
}

// Pieces an edit may insert: quotes, comments and the words that change
// what a column or index is.
constexpr std::array<std::string_view, 24> kPieces{"\"",
                                                   "'",
                                                   "`",
                                                   "[",
                                                   "]",
                                                   "--",
                                                   "/*",
                                                   "*/",
                                                   "\n",
                                                   " COLLATE NOCASE",
                                                   " PRIMARY KEY",
                                                   " UNIQUE",
                                                   " NOT NULL",
                                                   " DEFAULT 1",
                                                   " DESC",
                                                   " ON CONFLICT REPLACE",
                                                   " CHECK(0)",
                                                   ",",
                                                   "(",
                                                   ")",
                                                   " AUTOINCREMENT",
                                                   " WITHOUT ROWID",
                                                   " REFERENCES projects(id)",
                                                   " INTEGER"};

std::string edited(std::string text, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 3 < size; i += 4) {
        const std::size_t at = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) % (text.size() + 1);
        const std::uint8_t op = data[i + 2];
        const std::uint8_t value = data[i + 3];
        switch (op % 4) {
            case 0: text.insert(at, 1, static_cast<char>(value)); break;
            case 1:
                if (at < text.size()) text.erase(at, 1 + value % 8);
                break;
            case 2:
                if (at < text.size()) text[at] = static_cast<char>(value);
                break;
            default: text.insert(at, kPieces[value % kPieces.size()]); break;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::string_view kSchemaMark = "-- schema\n";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text = input.starts_with(kSchemaMark) ? std::string(input.substr(kSchemaMark.size()))
                                                            : edited(core().text, data, size);
    Database candidate = memory_database();
    (void)candidate.execute_batch(text);  // whatever SQLite builds of it
    if (!quorvane::storage::check_core_schema(candidate, "fuzz")) return 0;
    // Passed: rebuilt and upgraded as an open would, it must report as the
    // app's own does.
    Database upgraded = memory_database();
    for (const std::string& row : rows_of(candidate,
                                          "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY "
                                          "CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid"))
        if (!upgraded.execute(row.substr(0, row.size() - 1))) std::abort();
    run_makers(upgraded);
    if (reports(upgraded) != core().reported) {
        std::fprintf(stderr, "schema passed but SQLite reports another layout:\n%s\n", text.c_str());
        std::abort();
    }
    return 0;
}
