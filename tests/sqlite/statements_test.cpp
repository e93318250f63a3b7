/*
 * Checks the helpers that run one statement, read rows and copy a database, each against a fresh
 * table t(k, v) in a temporary folder. Values go in through run_statement and come back through a
 * typed query or a row reader, so both the binding and the reading are seen. The failure tests
 * compare whole messages, because the prefix passed in by the caller is what tells at which stage
 * a query failed.
 */
#include "sqlite/statements.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::sqlite {
namespace {

// One prefix for each stage, all different, so an expected message also proves where the failure
// happened.
constexpr QueryTexts kTexts{"prepare: ", "query: ", "row: "};
constexpr std::string_view sql = "INSERT INTO t VALUES (?1, ?2)";

class StatementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(dir_ / "t.db");
        ASSERT_TRUE(opened) << opened.error().text();
        db_.emplace(std::move(*opened));
        // In a table that is not STRICT the type ANY gives v numeric affinity: a text such as '7'
        // would be stored as an integer. The texts bound in these tests do not look like numbers,
        // so they stay text.
        ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (k TEXT, v ANY);"));
    }
    std::string storage_class_of(std::string_view key) {
        return first_text(*db_, "SELECT typeof(v) FROM t WHERE k = ?1", key).value_or("<none>");
    }
    test::TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(StatementsTest, ValuesAreBoundByTheirType) {
    struct Case {
        std::string key;
        // A plain function pointer will do because the lambdas capture nothing. Each one passes
        // its value with its own static type, which a shared value field in the table could not
        // keep.
        base::Status (*insert)(Database&, const std::string&);
        std::string storage_class;
    };
    const Case cases[] = {
        {"text", [](Database& db, const std::string& k) { return run_statement(unshared_writer(db), sql, "", k, "x"); },
         "text"},
        {"view",
         [](Database& db, const std::string& k) {
             return run_statement(unshared_writer(db), sql, "", k, std::string_view("y"));
         },
         "text"},
        {"int",
         [](Database& db, const std::string& k) {
             return run_statement(unshared_writer(db), sql, "", k, std::int64_t{7});
         },
         "integer"},
        {"small int",
         [](Database& db, const std::string& k) { return run_statement(unshared_writer(db), sql, "", k, 3); },
         "integer"},
        {"some text",
         [](Database& db, const std::string& k) {
             return run_statement(unshared_writer(db), sql, "", k, std::optional<std::string>("z"));
         },
         "text"},
        {"no text",
         [](Database& db, const std::string& k) {
             return run_statement(unshared_writer(db), sql, "", k, std::optional<std::string>());
         },
         "null"},
        {"no int",
         [](Database& db, const std::string& k) {
             return run_statement(unshared_writer(db), sql, "", k, std::optional<std::int64_t>());
         },
         "null"},
        {"nullopt",
         [](Database& db, const std::string& k) {
             // A bare nullopt names no value type at all and must still bind as NULL.
             return run_statement(unshared_writer(db), sql, "", k, std::nullopt);
         },
         "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // All cases insert into the same table; the distinct keys let each lookup find its own
        // row.
        ASSERT_TRUE(c.insert(*db_, c.key));
        EXPECT_EQ(storage_class_of(c.key), c.storage_class);
    }
}

TEST_F(StatementsTest, RunStatementWordsEveryFailureWithItsPrefix) {
    EXPECT_EQ(run_statement(unshared_writer(*db_), "INSERT INTO nowhere VALUES (?1)", "Failed to save: ", "a").error(),
              "Failed to save: no such table: nowhere");
    // A value count that differs from the statement's binds nothing.
    EXPECT_EQ(run_statement(unshared_writer(*db_), "INSERT INTO t VALUES (?1, ?2)", "Failed to save: ", "a").error(),
              "Failed to save: Wrong number of parameters passed to query. Got 1, needed 2");
    // Neither failure above may leave a row behind.
    EXPECT_EQ(first_integer(*db_, "SELECT COUNT(*) FROM t").value(), 0);
}

TEST_F(StatementsTest, ReadAllRowsReadsEveryRowInOrder) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(run_statement(unshared_writer(*db_), "INSERT INTO t VALUES (?1, ?2)", "", "k", i));
    // The ORDER BY fixes the sequence, so the comparison below does not hang on the order in which
    // SQLite happens to visit rows.
    auto rows = read_all_rows<std::int64_t>(
        *db_, "SELECT v FROM t WHERE k = ?1 ORDER BY v", kTexts, [](const Statement& row) { return row.integer(0); },
        "k");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(StatementsTest, ReadAllRowsNamesWhereItFailed) {
    // This text prepares and binds without trouble; it fails only when a row is read as an
    // integer.
    ASSERT_TRUE(run_statement(unshared_writer(*db_), "INSERT INTO t VALUES (?1, ?2)", "", "k", "not a number"));
    // The three calls below share this reader and each gets one stage further: an unknown table, a
    // missing value for ?1, then the text in column v.
    auto read_integer = [](const Statement& row) { return row.integer(0); };
    EXPECT_EQ(read_all_rows<std::int64_t>(*db_, "SELECT v FROM nowhere", kTexts, read_integer).error(),
              "prepare: no such table: nowhere");
    EXPECT_EQ(read_all_rows<std::int64_t>(*db_, "SELECT v FROM t WHERE k = ?1", kTexts, read_integer).error(),
              "query: Wrong number of parameters passed to query. Got 0, needed 1");
    EXPECT_EQ(read_all_rows<std::int64_t>(*db_, "SELECT v FROM t", kTexts, read_integer).error(),
              "row: Invalid column type Text at index: 0, name: v");
}

TEST_F(StatementsTest, ARowReaderMayPassItsOwnTextUp) {
    ASSERT_TRUE(run_statement(unshared_writer(*db_), "INSERT INTO t VALUES (?1, ?2)", "", "k", 1));
    auto statement = query(*db_, "SELECT v FROM t", kTexts);
    ASSERT_TRUE(statement);
    // The callback returns a finished Status, not a database error, so its text must come through
    // without the "row: " prefix.
    auto looped = for_each_row(*statement, kTexts,
                               [](const Statement&) -> base::Status { return base::fail("Failed to parse: bad"); });
    EXPECT_EQ(looped.error(), "Failed to parse: bad");
}

TEST_F(StatementsTest, CopyDatabaseCopiesEveryPage) {
    // 100000 bytes exceed the largest page SQLite allows (65536), so the value spans several pages
    // and a copy that stopped after the first would lose part of it.
    ASSERT_TRUE(
        run_statement(unshared_writer(*db_), "INSERT INTO t VALUES (?1, ?2)", "", "k", std::string(100000, 'x')));
    auto copy = Database::open(dir_ / "copy.db");
    ASSERT_TRUE(copy);
    // The destination comes first, the source second.
    ASSERT_TRUE(copy_database(*copy, *db_, 1, std::chrono::milliseconds(0)));
    EXPECT_EQ(first_integer(*copy, "SELECT length(v) FROM t WHERE k = 'k'").value(), 100000);
}

}  // namespace
}  // namespace quorvane::sqlite
