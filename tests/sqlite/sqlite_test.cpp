/*
 * Runs the SQLite wrapper against a real database file in a temporary folder and checks its column
 * reads, statement reuse, prepare errors, transactions and savepoints. The fixture's table t
 * starts with a filled row (rowid 1) and a row of NULLs (rowid 2), and the row counts expected
 * further down follow from those two. Tests that read columns get a statement already standing on
 * its row from row(), which hands back the first failure of prepare, bind or step. Rollback is
 * tested through scopes: a block ends without a commit and the table is counted afterwards.
 */
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so the tests may dereference db_
    // unchecked.
    void SetUp() override {
        auto opened = Database::open(dir_ / "t.db");
        ASSERT_TRUE(opened) << opened.error().text();
        db_.emplace(std::move(*opened));
        ASSERT_TRUE(
            db_->execute_batch("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB);"
                               "INSERT INTO t VALUES ('x', 7, 1.5, x'00');"
                               "INSERT INTO t VALUES (NULL, NULL, NULL, NULL);"));
    }
    // The statement comes back stepped once, so its columns can be read at once. A rowid that is
    // not there ends in step_row's no-rows error, which is what row(99) is used for.
    DbResult<Statement> row(int rowid) {
        auto statement = db_->prepare("SELECT a, b, c, d FROM t WHERE rowid = ?1");
        if (!statement) return statement;
        if (auto bound = statement->bind_integer(1, rowid); !bound) return std::unexpected(bound.error());
        if (auto stepped = statement->step_row(); !stepped) return std::unexpected(stepped.error());
        return statement;
    }
    // Declared before db_, so the connection is destroyed first and the folder after it.
    test::TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(SqliteTest, ColumnReadsAreStrict) {
    auto first = row(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(0).value(), "x");
    EXPECT_EQ(first->integer(1).value(), 7);
    // No conversions: an integer is not a text, a real or a blob not an integer.
    EXPECT_EQ(first->text(1).error().text(), "Invalid column type Integer at index: 1, name: b");
    EXPECT_EQ(first->integer(2).error().text(), "Invalid column type Real at index: 2, name: c");
    EXPECT_EQ(first->text(3).error().kind, DbError::Kind::ColumnType);
    // Optional reads relax only NULL: the 7 in column b is still a type error.
    EXPECT_EQ(first->optional_text(1).error().kind, DbError::Kind::ColumnType);
}

TEST_F(SqliteTest, NullIsAFailureUnlessOptional) {
    auto second = row(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(0).error().text(), "Invalid column type Null at index: 0, name: a");
    EXPECT_EQ(second->integer(1).error().kind, DbError::Kind::ColumnType);
    EXPECT_EQ(second->optional_text(0).value(), std::nullopt);
    EXPECT_EQ(second->optional_integer(1).value(), std::nullopt);
}

TEST_F(SqliteTest, NoRowsAndParameterCountAreTheirOwnKinds) {
    auto missing = row(99);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_rows());

    auto statement = db_->prepare("SELECT a FROM t WHERE a = ?1");
    ASSERT_TRUE(statement);
    // Two values for the one parameter ?1; the count is reported as its own kind instead of a
    // SQLite error.
    auto bound = statement->bind(std::string("x"), std::string("y"));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, DbError::Kind::ParameterCount);
    EXPECT_EQ(bound.error().text(), "Wrong number of parameters passed to query. Got 2, needed 1");
}

TEST_F(SqliteTest, CachedStatementIsResetAfterUseAndNestedUseStillWorks) {
    constexpr std::string_view sql = "SELECT a FROM t WHERE rowid = ?1";
    {
        auto outer = db_->prepare(sql);
        ASSERT_TRUE(outer);
        ASSERT_TRUE(outer->bind_integer(1, 1));
        ASSERT_TRUE(outer->step_row());
        // The same text while the cached one is mid-row gets a statement of its own.
        auto inner = db_->prepare(sql);
        ASSERT_TRUE(inner);
        ASSERT_TRUE(inner->bind_integer(1, 1));
        ASSERT_TRUE(inner->step_row());
        // Had inner shared outer's statement, binding and stepping it would have disturbed the row
        // outer stands on.
        EXPECT_EQ(outer->text(0).value(), "x");
    }
    // Bindings were cleared: an unbound parameter is NULL and matches nothing.
    auto again = db_->prepare(sql);
    ASSERT_TRUE(again);
    // step() answers false when no row is left, where step_row() makes that an error.
    EXPECT_FALSE(again->step().value());
}

TEST_F(SqliteTest, PrepareFailuresAreMarkedAndCarryTheDatabaseMessage) {
    auto statement = db_->prepare("SELECT * FROM nowhere");
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().text(), "no such table: nowhere");
    EXPECT_TRUE(statement.error().at_prepare);
    // A second statement would otherwise be dropped silently.
    auto two = db_->prepare("DELETE FROM t; DROP TABLE t");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().text(), "SQL text holds more than one statement");
    // White space after the semicolon is no second statement.
    EXPECT_TRUE(db_->prepare("SELECT 1; \n"));
    // This one prepares well and fails only when stepped, so the mark stays unset.
    EXPECT_FALSE(row(99).error().at_prepare);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        // Left without a commit, so the end of the block must undo the DELETE.
        auto tx = Transaction::begin_immediate(*db_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db_->execute("DELETE FROM t"));
    }
    EXPECT_FALSE(db_->in_transaction());
    auto count = db_->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count && count->step_row());
    EXPECT_EQ(count->integer(0).value(), 2);
    // The statement stands on its only row. Without the reset the later step would find the end of
    // the result instead of counting again.
    count->reset();

    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->execute("DELETE FROM t WHERE rowid = 2"));
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(count->step_row());
    EXPECT_EQ(count->integer(0).value(), 1);
}

TEST_F(SqliteTest, ImmediateTransactionTakesTheWriteLockUpFront) {
    auto other = Database::open(dir_ / "t.db");
    ASSERT_TRUE(other);
    // Without a wait the second begin fails at once while the lock is held.
    ASSERT_TRUE(other->set_busy_timeout(0));
    // Nothing is written under this transaction, so the refusal below can only come from the lock
    // taken at its begin.
    auto held = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(held);
    auto blocked = Transaction::begin_immediate(*other);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().text().find("locked"), std::string::npos) << blocked.error().text();
}

TEST_F(SqliteTest, SavepointRollsBackOnlyItsOwnWork) {
    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->execute("INSERT INTO t (a) VALUES ('kept')"));
    {
        auto savepoint = Savepoint::begin(*db_, "inner_write");
        ASSERT_TRUE(savepoint);
        ASSERT_TRUE(db_->execute("DELETE FROM t"));
    }
    ASSERT_TRUE(tx->commit());
    auto count = db_->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count && count->step_row());
    // Two rows from SetUp plus 'kept': the savepoint's DELETE was undone, the INSERT before it was
    // not.
    EXPECT_EQ(count->integer(0).value(), 3);
}

TEST(SqliteOpen, PathWithNulIsRefused) {
    // The explicit length keeps the NUL inside the string: 6 characters, the NUL and 4 more make
    // 11. Read as a C string the path would end at /tmp/a.
    auto opened = Database::open(std::filesystem::path(std::string("/tmp/a\0b.db", 11)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "path contains a NUL byte");
}

}  // namespace
}  // namespace quorvane::sqlite
