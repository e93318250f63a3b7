/*
 * Sets up one test's world: a private storage root, a headless shell, a command registry and an
 * open projects database. Tests send commands through the registry the way the page does, then
 * check what was stored by running SQL on the fixture's own database handle. SetUp must have run
 * before the SQL helpers are used, because they dereference that handle. A fixture that extends
 * this one calls the base SetUp first and adds its own rows after it.
 */
#pragma once
// A private storage root with projects.db, the asset commands registered as
// the dispatcher runs them, and helpers to put rows and projects in place.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "assets/commands.hpp"
#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "project/record.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::assets::testing {

class AssetTest : public ::testing::Test, protected test::CommandCalls {
protected:
    // Bases are built before members, so registry and shell are handed over here before their own
    // constructors have run.
    AssetTest() : test::CommandCalls(registry, shell) {}

    void SetUp() override {
        register_assets_commands(registry);
        auto opened = project::open_project_database(app);
        ASSERT_TRUE(opened) << opened.error();
        db.emplace(std::move(*opened));
    }

    std::filesystem::path storage_root() const { return env.app_data(); }

    // A failed ASSERT leaves only this helper; the calling test carries on, with the failure
    // recorded.
    void exec(std::string_view sql) {
        auto ran = db->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().text() << " in " << sql;
    }
    // Column 0 of every row as text (NULL as "<null>", integers in decimal).
    std::vector<std::string> texts(std::string_view sql) {
        // On a failing step the rows read so far are returned, next to a recorded failure.
        std::vector<std::string> out;
        auto statement = db->prepare(sql);
        EXPECT_TRUE(statement) << sql;
        if (!statement) return out;
        for (;;) {
            auto stepped = statement->step();
            EXPECT_TRUE(stepped) << sql;
            if (!stepped || !*stepped) break;
            if (statement->is_null(0)) {
                out.push_back("<null>");
            } else if (auto integer = statement->integer(0)) {
                out.push_back(std::to_string(*integer));
            } else {
                out.push_back(statement->text(0).value());
            }
        }
        return out;
    }
    std::string text(std::string_view sql) {
        auto all = texts(sql);
        // No row at all reads "<no row>", which keeps it apart from a row holding NULL, "<null>".
        return all.empty() ? "<no row>" : all.front();
    }

    // A project row with these documents, its reference rows built from them.
    void put_project(const std::string& id, std::string nodes_json,
                     std::string history_json = R"({"past":[],"future":[]})", bool index = true) {
        project::ProjectRecord record;
        record.id = id;
        record.name = "Film " + id;
        record.project_type = "storyboard";
        record.cover_mode = "auto";
        record.cover_topology_json = R"({"nodes":[],"edges":[]})";
        record.created_at = 1000;
        record.updated_at = 1000;
        record.nodes_json = std::move(nodes_json);
        record.edges_json = "[]";
        record.viewport_json = "{}";
        record.history_json = std::move(history_json);
        record.color_labels_json = "{}";
        record.quorvane_state_json = "{}";
        ASSERT_TRUE(project::upsert_project_row(project::enter_writer_gate(*db).writer(*db), record));
        // With index false the project is stored without reference rows, so lookups by reference
        // do not find it.
        if (index) {
            ASSERT_TRUE(project::rebuild_project_refs_from_json(project::enter_writer_gate(*db).writer(*db), id,
                                                                record.nodes_json, record.history_json));
        }
    }

    // Members are destroyed in reverse order, so the database handle closes before the environment
    // it lives in goes, and app, built on shell, comes after it.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
    std::optional<sqlite::Database> db;
};

}  // namespace quorvane::assets::testing
