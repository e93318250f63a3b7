#pragma once
// A database caught in the middle of a transaction (its rollback journal
// "hot" beside it), and the record by which such a journal names a
// super-journal: SQLite rolls the journal back, reads the file it names and
// then deletes that file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

// Copies `source` (a database in rollback mode holding at least one row in
// table `table`) to `copy` with a hot journal: the copy is taken while a
// transaction that changed every row is half written.
inline void copy_with_hot_journal(const std::filesystem::path& source, const std::filesystem::path& copy,
                                  const std::string& table) {
    auto db = sqlite::Database::open(source);
    ASSERT_TRUE(db) << db.error().text();
    // A tiny cache spills the transaction's pages into the file before it ends.
    ASSERT_TRUE(db->execute_batch("PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN; DELETE FROM " + table +
                                  "; CREATE TABLE junk (b); "
                                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                                  "INSERT INTO junk SELECT randomblob(4000) FROM n;"));
    const std::filesystem::path journal = source.string() + "-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    std::filesystem::copy_file(source, copy);
    std::filesystem::copy_file(journal, copy.string() + "-journal");
    ASSERT_TRUE(db->execute_batch("ROLLBACK"));
}

// Appends to a journal the record naming `super_journal`: a page number, the
// name, its length, the sum of its bytes and the journal magic.
inline void name_super_journal(const std::filesystem::path& journal, const std::string& super_journal) {
    auto be32 = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    std::uint32_t sum = 0;
    for (char c : super_journal) sum += static_cast<unsigned char>(c);
    constexpr std::array<unsigned char, 8> kMagic{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    std::string record = be32(262145) + super_journal + be32(static_cast<std::uint32_t>(super_journal.size())) +
                         be32(sum) + std::string(kMagic.begin(), kMagic.end());
    write_file(journal, read_file(journal) + record);
}

}  // namespace quorvane::test
