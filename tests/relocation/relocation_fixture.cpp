/*
 * Gives the relocation tests their shared setup and the helpers that turn database rows and
 * folders into plain strings to compare. The constructor installs the schema steps before a test
 * can open a database, `open_db` returns only once the background pass has ended, and the
 * destructor waits for passes still running. `scalar` is built on `rows`, so both show values in
 * the same text form.
 */
#include "relocation_fixture.hpp"

#include <chrono>
#include <mutex>

#include <openssl/evp.h>

#include "relocation/commands.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace quorvane::relocation::testing {

namespace fs = std::filesystem;

// Bases are constructed before members, so `registry` and `shell` do not exist yet when
// `CommandCalls` receives them; its constructor must not use them.
RelocationTest::RelocationTest() : test::CommandCalls(registry, shell) {
    static std::once_flag installed;
    // The steps are installed for the whole process, while a fixture is built for each test, so
    // they must run once only.
    std::call_once(installed, [] {
        video::mvdance::install_video_task_schema();
        install_project_database_steps();
    });
    register_relocation_commands(registry);
}

RelocationTest::~RelocationTest() {
    EXPECT_TRUE(project::wait_for_every_stored_media_pass(std::chrono::seconds(30)));
}

sqlite::Database RelocationTest::open_db() {
    auto db = project::open_project_database(app);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    // The first open's pass runs on its own: rows a test writes next must not
    // race it.
    auto passed = project::wait_for_stored_media_pass(app, std::chrono::seconds(30));
    EXPECT_TRUE(passed) << (passed ? "" : passed.error());
    return std::move(db.value());
}

void RelocationTest::insert_project(sqlite::Database& db, const std::string& id, const std::string& nodes_json,
                                    const std::string& history_json) {
    // `?1` fills both the id and the name, so three bound values serve four columns.
    auto statement = db.prepare(
        "INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, history_json) "
        "VALUES (?1, ?1, 1, 1, ?2, '[]', '{}', ?3)");
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(id, nodes_json, history_json));
    ASSERT_TRUE(statement->run());
}

std::vector<std::vector<std::string>> rows(sqlite::Database& db, std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return out;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row) << sql;
        // An error and the end of the rows both end the loop, but only the error fails the
        // expectation above.
        if (!row || !*row) break;
        std::vector<std::string> columns;
        for (int i = 0; i < statement->column_count(); ++i) {
            // NULL is tested first to get its own marker; a stored text `NULL` would look the
            // same.
            if (statement->is_null(i)) {
                columns.emplace_back("NULL");
            } else if (auto text = statement->text(i)) {
                columns.push_back(*text);
            } else {
                columns.push_back(std::to_string(statement->integer(i).value_or(0)));
            }
        }
        out.push_back(std::move(columns));
    }
    return out;
}

std::string scalar(sqlite::Database& db, std::string_view sql) {
    auto all = rows(db, sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    // With no row the size check has already failed, and the empty string lets the caller go on
    // without reading past the end.
    return all.empty() || all[0].empty() ? std::string() : all[0][0];
}

std::map<std::string, std::string> file_digests(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so an empty folder leaves no trace in the map.
        if (!entry.is_regular_file()) continue;
        const std::string bytes = test::read_file(entry.path());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            static constexpr char kHex[] = "0123456789abcdef";
            // High half first: the byte 0xA7 becomes `a7`.
            hex += kHex[digest[i] >> 4];
            hex += kHex[digest[i] & 15];
        }
        digests[fs::relative(entry.path(), folder).string()] = hex;
    }
    return digests;
}

}  // namespace quorvane::relocation::testing
