/*
 * Runs the typed row queries on a new SQLite file for each test and checks what they make of
 * found, missing and wrongly typed rows. Most tests create the project schema first and then
 * insert rows by plain SQL, past the code that normally writes them. A missing row comes back as
 * an error that is_no_rows() recognises; optional_row() turns that one error into an empty
 * optional and passes others on.
 */
#include "project/queries.hpp"

#include <gtest/gtest.h>

#include "project/schema.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::project {
namespace {

class QueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = sqlite::Database::open(dir_ / "projects.db");
        // A fatal failure in SetUp keeps the test body from running, so db() is not called on an
        // empty optional.
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
    }
    sqlite::Database& db() { return *db_; }
    // Declared before the connection, so the database is closed before its directory is removed.
    test::TempDir dir_;
    std::optional<sqlite::Database> db_;
};

TEST_F(QueriesTest, ProjectCountsAndQuickCheck) {
    // Before the schema exists, asking for the table answers 0, while counting its rows is an
    // error.
    EXPECT_EQ(count_projects_tables(db()).value(), 0);
    EXPECT_EQ(count_project_rows(db()).error().text(), "no such table: projects");
    // A view is not a table and its name merely begins alike, so the count must stay 0.
    ASSERT_TRUE(db().execute("CREATE VIEW Projects_view AS SELECT 1"));
    EXPECT_EQ(count_projects_tables(db()).value(), 0);
    ASSERT_TRUE(init_project_database_schema(db()));
    EXPECT_EQ(count_projects_tables(db()).value(), 1);
    EXPECT_EQ(count_project_rows(db()).value(), 0);
    EXPECT_EQ(read_quick_check_result(db()).value(), "ok");
}

TEST_F(QueriesTest, AssetRowsAreReadStrictly) {
    ASSERT_TRUE(init_project_database_schema(db()));
    // SQLite keeps 'yesterday' as text even in an integer column, since it cannot be converted.
    // That is how the subcategory bad gets a created_at of the wrong type.
    ASSERT_TRUE(db().execute_batch(R"sql(
        INSERT INTO asset_libraries VALUES ('lib', 'Library', 1, 2);
        INSERT INTO asset_subcategories VALUES ('sub', 'lib', 'character', 'Heroes', 3, 4);
        INSERT INTO asset_subcategories VALUES ('bad', 'lib', 'character', 'Broken', 'yesterday', 4);
        INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at) VALUES ('item', 'lib', 'scene', 'n', 1, 1);
        INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, history_json)
          VALUES ('p', 'P', 1, 1, '[1]', '[]', '{}', '{"past":[]}');
    )sql"));
    EXPECT_EQ(query_asset_library_row(db(), "lib").value(), (AssetLibraryRow{"lib", "Library", 1, 2}));
    EXPECT_EQ(query_created_asset_subcategory(db(), "sub").value(),
              (AssetSubcategoryRow{"sub", "lib", "character", "Heroes", 3, 4}));
    EXPECT_EQ(query_asset_subcategory_for_update(db(), "sub").value().name, "Heroes");
    EXPECT_EQ(query_asset_subcategory_library_id(db(), "sub").value(), "lib");
    EXPECT_EQ(query_asset_item_library_id(db(), "item").value(), "lib");
    EXPECT_EQ(query_asset_item_library_id_for_delete(db(), "item").value(), "lib");
    EXPECT_EQ(query_projects_referencing_asset_text(db(), "p").value(),
              (ProjectAssetTextRow{"p", "[1]", R"({"past":[]})"}));

    // Both queries must refuse the row rather than read the text as 0. The index counts from 0:
    // id, library, category, name, then created_at at 4.
    for (auto read : {query_created_asset_subcategory(db(), "bad"), query_asset_subcategory_for_update(db(), "bad")}) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), "Invalid column type Text at index: 4, name: created_at");
    }
    auto missing = query_asset_library_row(db(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_rows());
    EXPECT_EQ(optional_row(query_asset_library_row(db(), "nope")).value(), std::nullopt);
    // A wrong type is not a missing row, so it stays an error.
    EXPECT_FALSE(optional_row(query_created_asset_subcategory(db(), "bad")));
}

TEST_F(QueriesTest, ModelItemBySourceDecidesTypeAndPathAsTheLibrariesDo) {
    ASSERT_TRUE(init_project_database_schema(db()));
    // old and new share a path; new wins with updated_at 5 over 1, and its padded ' model ' still
    // counts. voice is the latest of all, but its media type is blank and its category is not a
    // model's, .glb or not. legacy has a blank source path, so its image path stands in.
    ASSERT_TRUE(db().execute_batch(R"sql(
        INSERT INTO asset_items (id, library_id, category, media_type, name, source_path, image_path, created_at, updated_at) VALUES
          ('old', 'l', 'prop', 'model', 'n', '/m/a.glb', '', 1, 1),
          ('new', 'l', 'prop', ' model ', 'n', '/m/a.glb', '', 1, 5),
          ('voice', 'l', 'voice', '  ', 'n', '/m/v.glb', '', 1, 9),
          ('legacy', 'l', 'prop', 'model', 'n', '  ', '/m/legacy.glb', 1, 1);
    )sql"));
    EXPECT_EQ(query_model_asset_item_by_source(db(), "/m/a.glb").value(), "new");
    EXPECT_EQ(query_model_asset_item_by_source(db(), "/m/legacy.glb").value(), "legacy");
    EXPECT_TRUE(query_model_asset_item_by_source(db(), "/m/v.glb").error().is_no_rows());
    // Paths are compared with their case.
    EXPECT_TRUE(query_model_asset_item_by_source(db(), "/M/A.glb").error().is_no_rows());
}

TEST_F(QueriesTest, GenerationJobRowTakesNullOnlyInItsOptionalColumns) {
    // The table is made by hand without constraints, so that resumable can hold the NULL that j2
    // needs.
    ASSERT_TRUE(db().execute_batch(R"sql(
        CREATE TABLE ai_generation_jobs (job_id TEXT, provider_id TEXT, status TEXT, resumable INTEGER,
          external_task_id TEXT, external_task_meta_json TEXT, result TEXT, error TEXT);
        INSERT INTO ai_generation_jobs VALUES ('j1', 'kie', 'running', 1, NULL, NULL, NULL, NULL);
        INSERT INTO ai_generation_jobs VALUES ('j2', 'kie', 'done', NULL, 't', '{}', 'r', NULL);
    )sql"));
    EXPECT_EQ(query_generation_job_row(db(), "j1").value(),
              (GenerationJobRow{"j1", "kie", "running", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // j2 fails for column 3 alone: its NULL error column is allowed, as j1's four NULLs show.
    EXPECT_EQ(query_generation_job_row(db(), "j2").error().text(),
              "Invalid column type Null at index: 3, name: resumable");
}

}  // namespace
}  // namespace quorvane::project
