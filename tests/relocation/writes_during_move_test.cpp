// Commands that write while a move of the storage waits: each write waits
// for the move and lands in the moved storage, none in the root it left.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assets/commands.hpp"
#include "generation/commands.hpp"
#include "project/commands.hpp"
#include "relocation_fixture.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;

// Adds the asset, project and generation commands to the fixture, so that writes from three areas
// can compete with one move.
class WritesDuringMoveTest : public RelocationTest {
protected:
    WritesDuringMoveTest() {
        assets::register_assets_commands(registry);
        project::register_project_commands(registry);
        generation::register_generation_commands(registry);
    }
    fs::path target() const { return env.root() / "moved"; }
    // Opens the moved database anew for each query. It may be called only once the move has ended,
    // as the file does not exist before.
    std::string moved_scalar(const std::string& sql) {
        auto db = sqlite::Database::open(target() / "projects.db").value();
        return scalar(db, sql);
    }
};

// args builds the command's JSON from the ids and the source file prepared before the move; a
// command that needs none of them ignores its arguments.
struct WriteCase {
    const char* command;
    std::function<Json(const std::string& library, const std::string& subcategory, const fs::path& source)> args;
    // Answers "1" in the moved database when the write is there.
    std::string found;
};

TEST_F(WritesDuringMoveTest, EveryCommandThatWritesLandsInTheMovedStorage) {
    // Both rows are made before the move, so the update commands find their ids in the copied
    // database as well.
    const std::string library = ok("create_asset_library", {{"payload", {{"name", "L0"}}}})["id"];
    const std::string subcategory =
        ok("create_asset_subcategory",
           {{"payload", {{"libraryId", library}, {"category", "prop"}, {"name", "S0"}}}})["id"];
    {
        auto db = open_db();
        insert_project(db, "p0", "[]");
    }
    // The source image lies outside the storage, so the move itself does not copy or relocate it.
    const fs::path source = env.root() / "outside" / "hat.png";
    test::write_file(source, "png bytes");

    // Each write uses a name or id that no setup row has, so its query counts exactly one row if
    // the write arrived and none if it was lost or went to the old root.
    const std::vector<WriteCase> cases = {
        {"create_asset_library",
         [](auto&, auto&, auto&) {
             return Json{{"payload", {{"name", "during"}}}};
         },
         "SELECT COUNT(*) FROM asset_libraries WHERE name = 'during'"},
        {"update_asset_library",
         [](auto& lib, auto&, auto&) {
             return Json{{"payload", {{"id", lib}, {"name", "renamed"}}}};
         },
         "SELECT COUNT(*) FROM asset_libraries WHERE name = 'renamed'"},
        {"create_asset_subcategory",
         [](auto& lib, auto&, auto&) {
             return Json{{"payload", {{"libraryId", lib}, {"category", "prop"}, {"name", "sub-during"}}}};
         },
         "SELECT COUNT(*) FROM asset_subcategories WHERE name = 'sub-during'"},
        {"update_asset_subcategory",
         [](auto&, auto& sub, auto&) {
             return Json{{"payload", {{"id", sub}, {"name", "sub-renamed"}}}};
         },
         "SELECT COUNT(*) FROM asset_subcategories WHERE name = 'sub-renamed'"},
        {"create_asset_item",
         [](auto& lib, auto&, auto& path) {
             return Json{{"payload",
                          {{"libraryId", lib},
                           {"category", "prop"},
                           {"mediaType", "image"},
                           {"name", "item-during"},
                           {"description", ""},
                           {"tags", Json::array()},
                           {"sourcePath", path.string()},
                           {"aspectRatio", "1:1"}}}};
         },
         "SELECT COUNT(*) FROM asset_items WHERE name = 'item-during'"},
        {"rename_project_record",
         [](auto&, auto&, auto&) {
             return Json{{"projectId", "p0"}, {"name", "project-renamed"}, {"updatedAt", 7}};
         },
         "SELECT COUNT(*) FROM projects WHERE name = 'project-renamed'"},
        {"save_style_template_state",
         [](auto&, auto&, auto&) {
             return Json{{"payload", {{"categoriesJson", R"([{"id":"during"}])"}, {"templatesJson", "[]"}}}};
         },
         "SELECT COUNT(*) FROM style_template_state WHERE categories_json LIKE '%during%'"},
        {"upsert_error_log_item",
         [](auto&, auto&, auto&) {
             const std::int64_t now = 1'700'000'000'000;
             return Json{{"record",
                          {{"id", "e-during"},
                           {"sourceType", "image"},
                           {"failureStage", "submit"},
                           {"message", "boom"},
                           {"createdAt", now},
                           {"updatedAt", now}}}};
         },
         "SELECT COUNT(*) FROM ai_error_logs WHERE id = 'e-during'"},
    };

    std::thread mover;
    std::vector<std::thread> writers;
    // Sized before the threads start: each writer fills its own slot, the vector does not grow
    // meanwhile, and no lock is needed.
    std::vector<shell::Answer> answers(cases.size());
    {
        // Holds the move before its copy, as a write in progress does; the
        // commands below start while it waits.
        auto held = storage::hold_storage_for_write();
        mover = std::thread([&] { ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}}); });
        // Gives the mover time to start waiting before the writers do.
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // The index is captured by value because the loop changes it; cases, answers and the
            // ids are captured by reference and outlive the threads, which are joined below.
            writers.emplace_back(
                [&, i] { answers[i] = call(cases[i].command, cases[i].args(library, subcategory, source)); });
        }
        // Long enough for a write that does not wait for the move to land in
        // the old root first; the outcome below does not depend on it.
        std::this_thread::sleep_for(300ms);
    }
    // Joined only after the block above has released the hold. Joining inside it would wait for a
    // move that is itself waiting for the hold.
    mover.join();
    for (auto& writer : writers) writer.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        EXPECT_TRUE(answers[i].ok) << answers[i].json;
        // A successful answer alone is not enough: a write into the root that was left would also
        // answer ok, but its row would be missing here.
        EXPECT_EQ(moved_scalar(cases[i].found), "1");
    }
}

}  // namespace
}  // namespace quorvane::relocation::testing
