// Every command that can name a path, by an argument or a stored row, sent at
// a file system that stops answering, through the real core on --stdio: a
// synchronous and an asynchronous call still answer, and each command's kind
// is checked against what it does (only a command judged to name no file of
// the share by its text alone may run on the delivering thread or the shared
// pool, and it must then answer). A command added with a path argument has
// no case here and fails the coverage check.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "desktop/plugins.hpp"
#include "ipc/command_table.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/nul_path_commands.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::stalled_share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// What a user sees within 1 s, with room for a loaded machine.
constexpr auto kPrompt = 3s;

// Commands that read a path from a stored row rather than an argument.
const std::set<std::string> kStoredPathCommands = {
    "get_storage_info",
    "organize_project_media",
    "upsert_project_record",
    "get_project_record",
    "get_project_record_without_history",
    "upsert_project_graph_snapshot",
    "get_project_graph_record",
    "open_generation_history_item_in_folder",
};

// Short commands that judge the path by its text alone (a name inside the
// app's own download folder), or hand their look-ups to the files lane with a
// bound (a project's stored media paths): a stalled share never holds them,
// so they answer.
const std::set<std::string> kJudgedByText = {
    "upsert_project_record",         "get_project_record",       "get_project_record_without_history",
    "upsert_project_graph_snapshot", "get_project_graph_record", "remove_remote_download",
};

// What the case builders need from a running test. The test fills it before it sends the cases;
// held refers to locals of that test, so a Places must not outlive them.
struct Places {
    // A distinct name for each call: held requests of distinct names hold
    // apart.
    std::function<std::string(std::string_view suffix)> held;
    std::string project_id;
    Json project;  // a record whose media names the share
    // The id the core gave the recorded output, or "none" when its answer carried no value or no
    // id.
    std::string history_item;
};

using Args = std::function<Json(const Places&)>;

// Takes the base by value, so a base shared by several cases stays as it was. The merge is
// shallow: a top-level key in more replaces the one in record, and nested objects are not
// combined.
Json with(Json record, const Json& more) {
    record.update(more);
    return record;
}

// Maps each command to a function that builds its arguments. Building is put off until a Places
// exists, so the coverage test can read the names without a share or a core. A command can have
// only one entry, and walking the map sends the commands in order of their names, not in the order
// written here.
std::map<std::string, Args> stalled_cases() {
    const Json output = {{"projectId", "p"}, {"projectName", "p"}, {"mediaType", "image"}, {"fileName", "f.png"}};
    // Nothing here creates the library "lib" or an item "item". That is enough for these cases,
    // because the stall test does not ask whether they succeed, only whether other calls go on
    // answering.
    const Json asset = {{"libraryId", "lib"}, {"category", "character"}, {"mediaType", "image"}, {"name", "a"},
                        {"description", ""},  {"tags", Json::array()},   {"aspectRatio", "1:1"}};
    // A grid of one row and one column, to match the single frame that the merge case adds as
    // frameSources.
    const Json merge = {{"rows", 1},
                        {"cols", 1},
                        {"cellGap", 0},
                        {"outerPadding", 0},
                        {"noteHeight", 0},
                        {"fontSize", 12},
                        {"backgroundColor", "#fff"},
                        {"maxDimension", 64}};
    const Json image_request = {{"prompt", "p"}, {"model", "volcengine/m"}, {"size", "1K"}, {"aspect_ratio", "1:1"}};
    const Json text_request = {
        {"prompt", "p"}, {"model", "volcengine/m"}, {"provider", "volcengine"}, {"api_key", "text-key-0123456789"}};
    const Json imagine = {{"provider_id", "comfly"}, {"api_key", "mj-key-0123456789"}, {"prompt", "p"}};
    const Json script_info = {{"projectName", "p"}, {"title", "t"}, {"projectType", "script"}, {"exportedAt", "0"}};
    // Builds the case of a command whose only argument is a path. The name is made of key and
    // extension: file("source", ".png") gives {"source": "<mount>/held-walk-N-source.png"}. Key
    // and extension are copied into strings, so the returned function does not depend on the views
    // passed in.
    const auto file = [](std::string_view key, std::string_view ext) {
        return [key = std::string(key), ext = std::string(ext)](const Places& p) {
            return Json{{key, p.held(key + ext)}};
        };
    };
    // The functions below outlive this call, so those that use a base object capture it by value;
    // a reference would dangle once the map is returned.
    return {
        {"adopt_existing_storage_path", file("newPath", "")},
        {"migrate_storage",
         [](const Places& p) {
             return Json{{"newPath", p.held("move")}, {"deleteOld", false}};
         }},
        {"open_storage_folder", file("storagePath", "")},
        {"sync_style_template_image_refs",
         [](const Places& p) {
             // An argument that takes a list of paths gets a list with one held name.
             return Json{{"paths", {p.held("style.png")}}};
         }},
        {"copy_image_source_to_clipboard", file("source", ".png")},
        {"create_node_thumbnail_source", file("source", ".png")},
        {"crop_image_source",
         [](const Places& p) {
             return Json{{"payload", {{"source", p.held("crop.png")}}}};
         }},
        {"embed_storyboard_image_metadata",
         [](const Places& p) {
             return Json{{"source", p.held("embed.png")},
                         {"metadata", {{"gridRows", 1}, {"gridCols", 1}, {"frameNotes", Json::array()}}}};
         }},
        {"load_image", file("filePath", ".png")},
        {"merge_storyboard_images",
         [merge](const Places& p) {
             return Json{{"payload", with(merge, {{"frameSources", {p.held("merge.png")}}})}};
         }},
        {"optimize_reference_images_for_api",
         [](const Places& p) {
             return Json{{"sources", {p.held("opt.png")}}};
         }},
        {"persist_image_source", file("source", ".png")},
        {"prepare_node_image_source", file("source", ".png")},
        {"read_local_image_binary", file("filePath", ".png")},
        {"read_storyboard_image_metadata", file("source", ".png")},
        {"save_image_source_to_app_debug_dir", file("source", ".png")},
        {"save_image_source_to_directory",
         [](const Places& p) {
             // Source and target each call held, so they get different serial numbers and a hold
             // on one does not stand in for the other.
             return Json{{"source", p.held("dir-src.png")}, {"targetDir", p.held("dir-out")}};
         }},
        {"save_image_source_to_downloads", file("source", ".png")},
        {"save_image_source_to_path",
         [](const Places& p) {
             return Json{{"source", p.held("path-src.png")}, {"targetPath", p.held("out.png")}};
         }},
        {"split_image_source",
         [](const Places& p) {
             return Json{{"source", p.held("split.png")}, {"rows", 2}, {"cols", 2}};
         }},
        {"record_generation_output",
         [output](const Places& p) {
             return Json{{"payload", with(output, {{"sourcePath", p.held("out.png")}})}};
         }},
        {"open_generation_history_item_in_folder",
         [](const Places& p) {
             // The argument holds only an id. The path comes from the history row, which the stall
             // test points at the share before it sends this case.
             return Json{{"itemId", p.history_item}};
         }},
        {"create_asset_item",
         [asset](const Places& p) {
             return Json{{"payload", with(asset, {{"sourcePath", p.held("asset.png")}})}};
         }},
        {"update_asset_item",
         [asset](const Places& p) {
             return Json{{"payload", with(asset, {{"id", "item"}, {"sourcePath", p.held("asset-up.png")}})}};
         }},
        {"send_image_to_photoshop", file("imagePath", ".png")},
        {"export_mj_style_code_package",
         [](const Places& p) {
             // The exports carry empty lists as content, which leaves the target as the one path
             // in the request.
             return Json{{"payload", {{"targetPath", p.held("mj.zip")}, {"data", {{"presets", Json::array()}}}}}};
         }},
        {"export_script_project_package",
         [script_info](const Places& p) {
             return Json{{"payload",
                          {{"targetPath", p.held("script.zip")},
                           {"info", script_info},
                           {"project", Json::object()},
                           {"assets", Json::array()}}}};
         }},
        {"export_style_template_package",
         [](const Places& p) {
             return Json{{"payload",
                          {{"targetPath", p.held("style.zip")},
                           {"data", {{"categories", Json::array()}, {"templates", Json::array()}}}}}};
         }},
        {"import_mj_style_code_package", file("packagePath", ".zip")},
        {"import_script_project_package", file("packagePath", ".zip")},
        {"import_style_template_package", file("packagePath", ".zip")},
        {"preview_script_project_package", file("packagePath", ".zip")},
        {"scan_quorvane_script_package", file("rootPath", "")},
        {"download_remote_file",
         [](const Places&) {
             // The target is a relative name, so this case needs nothing from Places and names no
             // file under the mount point.
             return Json{{"url", "http://127.0.0.1:9/x"}, {"relativeTarget", "held/x.bin"}};
         }},
        {"extract_audio_from_video",
         [](const Places& p) {
             return Json{{"payload", {{"source", p.held("audio.mp4")}}}};
         }},
        {"remove_remote_download",
         [](const Places&) {
             // Here held-walk is only part of a relative name and does not lie under the mount
             // point. The command is listed in kJudgedByText, so the stall test expects an answer.
             return Json{{"relativeTarget", "held-walk/x.bin"}};
         }},
        {"save_binary_file",
         [](const Places& p) {
             return Json{{"path", p.held("bin.bin")}, {"content", {1, 2, 3}}};
         }},
        {"save_text_file",
         [](const Places& p) {
             return Json{{"path", p.held("text.txt")}, {"content", "x"}};
         }},
        {"start_system_file_drag", file("sourcePath", ".mp4")},
        {"trim_media_source",
         [](const Places& p) {
             return Json{
                 {"payload",
                  {{"source", p.held("trim.mp4")}, {"mediaType", "video"}, {"startTime", 0.0}, {"endTime", 1.0}}}};
         }},
        {"generate_image",
         [image_request](const Places& p) {
             return Json{{"request", with(image_request, {{"reference_images", {p.held("gen.png")}}})}};
         }},
        {"submit_generate_image_job",
         [image_request](const Places& p) {
             return Json{{"request", with(image_request, {{"reference_images", {p.held("job.png")}}})}};
         }},
        {"generate_text",
         [text_request](const Places& p) {
             return Json{{"request", with(text_request, {{"reference_images", {p.held("text.png")}}})}};
         }},
        {"start_text_stream",
         [text_request](const Places& p) {
             // The two stream cases use different request ids and channel numbers, so both can be
             // open at once without sharing either.
             return Json{{"requestId", "s-1"},
                         {"request", with(text_request, {{"reference_images", {p.held("stream.png")}}})},
                         {"onEvent", "__CHANNEL__:1"}};
         }},
        {"start_copilot_stream",
         [text_request](const Places& p) {
             return Json{{"requestId", "c-1"},
                         {"request", with(text_request, {{"reference_images", {p.held("copilot.png")}}})},
                         {"onEvent", "__CHANNEL__:2"}};
         }},
        {"submit_midjourney_imagine",
         [imagine](const Places& p) {
             // Both lists of reference images name the share, each with its own held name.
             return Json{{"payload", with(imagine, {{"reference_images", {p.held("mj.png")}},
                                                    {"style_reference_images", {p.held("mj-style.png")}}})}};
         }},
        {"prepare_mvdance_media",
         [](const Places& p) {
             return Json{{"payload", {{"source_url", p.held("mv.mp4")}}}};
         }},
        {"plugin:opener|reveal_item_in_dir",
         [](const Places& p) {
             // The held name is the parent folder, not the file: a look-up of a.png has to walk
             // through it first and so stops there.
             return Json{{"path", p.held("reveal") + "/a.png"}};
         }},
        {"plugin:image|from_path", file("path", ".png")},
        {"delete_local_skill_directory", file("path", "")},
        {"get_extension_runtime_status", file("folderPath", "")},
        {"import_local_skill_directory", file("path", "")},
        {"import_local_skill_file", file("path", ".md")},
        {"open_local_skill_directory", file("path", "")},
        {"read_extension_package", file("folderPath", "")},
        {"read_local_skill_directory", file("path", "")},
        {"read_local_skill_resource",
         [](const Places& p) {
             return Json{{"packageId", p.held("skill-pkg")}, {"relativePath", "a.md"}};
         }},
        {"run_extension_command",
         [](const Places& p) {
             return Json{{"folderPath", p.held("run")}, {"command", "x"}};
         }},
        {"start_extension_runtime", file("folderPath", "")},
        {"stop_extension_runtime", file("folderPath", "")},
        {"write_local_skill_markdown",
         [](const Places& p) {
             return Json{{"path", p.held("skill-w.md")}, {"content", "x"}};
         }},
        // Stored rows.
        {"get_storage_info", [](const Places&) { return Json::object(); }},
        {"organize_project_media",
         [](const Places& p) {
             // Only the id is sent. The path on the share is in the project's saved nodes, so the
             // project must be stored before this case goes out.
             return Json{{"projectId", p.project_id}};
         }},
        {"upsert_project_record",
         [](const Places& p) {
             // The record sent here is the one already saved, so this save and the opens of the
             // same project, in flight together, agree on its content whichever runs first.
             return Json{{"record", p.project}};
         }},
        {"upsert_project_graph_snapshot",
         [](const Places& p) {
             return Json{{"record", p.project}};
         }},
        {"get_project_record",
         [](const Places& p) {
             return Json{{"projectId", p.project_id}};
         }},
        {"get_project_record_without_history",
         [](const Places& p) {
             return Json{{"projectId", p.project_id}};
         }},
        {"get_project_graph_record",
         [](const Places& p) {
             return Json{{"projectId", p.project_id}};
         }},
    };
}

// Off the delivering thread and the shared pool, as the table and the shell
// say.
bool runs_apart(const std::string& command) {
    // Plugin commands are not looked up in the command table. Their lane list says whether they
    // run on the files lane, and a plugin command missing from that list counts as not running
    // apart.
    if (command.starts_with(desktop::kPluginPrefix)) {
        for (const auto& lane : desktop::plugin_command_lanes())
            if (lane.name == command) return lane.files;
        return false;
    }
    // An unknown command also gives false, so a misspelt or removed name fails the coverage test
    // instead of passing as apart. Of the known ones, every kind but Short counts as apart.
    const ipc::CommandEntry* entry = ipc::find_command(command);
    return entry != nullptr && entry->kind != ipc::Kind::Short;
}

// Compares three lists without starting a core: the commands known to take a path, the cases
// above, and where each command runs. The check goes both ways, so a path command without a case
// fails, and so does a case whose command is in neither source of path commands.
TEST(StalledShare, EveryCommandThatCanNameAPathHasACaseAndAKindThatFits) {
    const auto cases = stalled_cases();
    std::set<std::string> path_commands = kStoredPathCommands;
    // A command with several path fields appears more than once in this table; the set keeps it
    // once.
    for (const auto& field : test_support::kNulPathFields) path_commands.emplace(field.command);
    for (const std::string& command : path_commands) {
        EXPECT_TRUE(cases.contains(command)) << command << " can name a path and has no stalled-share case";
        if (!command.starts_with(desktop::kPluginPrefix)) {
            EXPECT_NE(ipc::find_command(command), nullptr) << command;
        }
        // A command in kJudgedByText may be of either kind. For one outside it, running apart is
        // the only way to pass, so moving a path command to Short fails here unless it is also
        // added to that list.
        EXPECT_TRUE(runs_apart(command) || kJudgedByText.contains(command))
            << command << " can name a path yet runs on the delivering thread or the shared pool";
    }
    // Catches a case left behind after its command lost its path argument or was renamed.
    for (const auto& [command, args] : cases) EXPECT_TRUE(path_commands.contains(command)) << command;
}

// A project whose one node names a file on the share.
Json project_naming(const std::string& id, const std::string& media) {
    // Json::array keeps the single node inside a list; the media path sits in its data as
    // imageUrl.
    const Json nodes = Json::array(
        {{{"id", "n1"}, {"type", "imageNode"}, {"position", {{"x", 0}, {"y", 0}}}, {"data", {{"imageUrl", media}}}}});
    // The graph fields are JSON texts within the JSON record, so nodes must be written to a string
    // here and parsed again by whoever reads them back.
    return {{"id", id},
            {"name", "Stalled"},
            {"projectType", "storyboard"},
            {"createdAt", 1},
            {"updatedAt", 2},
            {"nodeCount", 1},
            {"nodesJson", codec::write_json(nodes)},
            {"edgesJson", "[]"},
            {"viewportJson", "{}"},
            {"historyJson", "{}"},
            {"colorLabelsJson", "{}"}};
}

// True means that an answer came within the limit, not that the command succeeded; callers that
// need success look at "ok" as well.
bool answered(testing::CoreLines& core, int id, std::chrono::milliseconds limit) {
    return core.pump_until([&] { return core.answered(id); }, limit);
}

// The storage root the core uses; empty (and the test failed) when it does
// not say.
fs::path storage_root_of(testing::CoreLines& core) {
    const int info = core.send("get_storage_info", Json::object());
    // The 30 s are far above kPrompt because this is the first request to a core that has just
    // been started; it measures nothing.
    if (!answered(core, info, 30s) || !core.answer(info).value("ok", false)) {
        // ADD_FAILURE records the failure and goes on, which a function with a return value needs:
        // the ASSERT macros return without one. The caller therefore has to stop on the empty path
        // itself.
        ADD_FAILURE() << "no storage root: " << (core.answered(info) ? core.answer(info).dump() : "no answer");
        return {};
    }
    return core.answer(info).at("value").at("currentPath").get<std::string>();
}

// The order matters: the project and the history row are stored while the core is free, the row is
// then pointed at the share, all cases are sent without waiting for answers, and only once the
// share holds requests are other calls timed.
TEST(StalledShare, EveryPathCommandAtAStalledShareLeavesOtherCallsAnswering) {
    const test::TempDir root;
    testing::make_child_home(root.path());
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    testing::CoreLines core(root.path());
    const auto answered_within = [&core](int id, std::chrono::milliseconds limit) { return answered(core, id, limit); };

    // The storage, and a link in its media folder that leads onto the share.
    const fs::path storage = storage_root_of(core);
    // With an empty root, the folder and link below would be made relative to the working
    // directory of the test.
    ASSERT_FALSE(storage.empty());
    fs::create_directories(storage / "images");
    // Making a link only stores the target as text, so this does not touch the share. What later
    // follows the link inside the storage does.
    fs::create_symlink(share.mount_point() / "held-walk-storage", storage / "images" / "stall-link");

    // One counter serves the whole test, so no two held names are equal even when their suffixes
    // are.
    int serial = 0;
    Places places;
    places.held = [&](std::string_view suffix) {
        // Only puts text together and does not look at the file system. The first call below asks
        // for node.png and gets held-walk-1-node.png; the history row takes number 2, and the
        // first case sent, adopt_existing_storage_path, gets held-walk-3-newPath.
        return (share.mount_point() / ("held-walk-" + std::to_string(++serial) + "-" + std::string(suffix))).string();
    };
    // A project that names a file on the share, saved before anything stalls
    // (a save judges it by text); a history row that names one too.
    places.project_id = "p-stalled";
    places.project = project_naming(places.project_id, places.held("node.png"));
    const int saved = core.send("upsert_project_record", {{"record", places.project}});
    ASSERT_TRUE(answered_within(saved, 30s)) << "a save looked the stalled media path up";
    ASSERT_TRUE(core.answer(saved).value("ok", false)) << core.answer(saved).dump();
    const fs::path png = root.path() / "out.png";
    // The output is recorded from a real picture on the local disk, so that this step does not
    // depend on the share; the row is redirected afterwards.
    test::write_file(png, testing::kOnePixelPng);
    const int recorded = core.send("record_generation_output", {{"payload",
                                                                 {{"projectId", places.project_id},
                                                                  {"projectName", "p"},
                                                                  {"mediaType", "image"},
                                                                  {"fileName", "f.png"},
                                                                  {"sourcePath", png.string()}}}});
    ASSERT_TRUE(answered_within(recorded, 30s));
    // The defaults keep an answer without a value from throwing here; the update below prints the
    // whole answer if it fails.
    places.history_item = core.answer(recorded).value("value", Json::object()).value("id", std::string("none"));
    {
        // A second connection to the core's own database. The surrounding block closes it before
        // the cases are sent, so it cannot hold a lock against them.
        auto db = sqlite::Database::open(storage / "projects.db");
        ASSERT_TRUE(db) << db.error().message;
        // The core's stored-media pass may be writing a batch beside.
        ASSERT_TRUE(db->set_busy_timeout(10000));
        // There is no WHERE, so each history row now names the same held file, whichever id the
        // item has.
        auto updated =
            db->execute("UPDATE generation_history_items SET source_path = '" + places.held("history.png") + "'");
        EXPECT_TRUE(updated) << updated.error().message << " " << core.answer(recorded).dump();
    }

    // Keyed by request id, because one command can be sent many times: the opens below share a
    // name but each has its own id.
    std::map<int, std::string> sent;
    for (const auto& [command, args] : stalled_cases()) sent.emplace(core.send(command, args(places)), command);
    // 40 opens of the project, as a page retrying does.
    for (int i = 0; i < 40; ++i)
        sent.emplace(core.send("get_project_record_without_history", {{"projectId", places.project_id}}),
                     "get_project_record_without_history");
    // Without this wait the rounds could be over before anything stalls and would prove nothing.
    // Ten is well below the number of commands sent, since not every one has to reach the share.
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 10; }, 20s)) << "held: " << share.held();

    // The held requests are not released between rounds, so the later rounds also notice threads
    // that fill up only after a while.
    for (int round = 0; round < 3; ++round) {
        const auto begun = std::chrono::steady_clock::now();
        const int sync_call = core.send("list_project_summaries", Json::object());
        EXPECT_TRUE(answered_within(sync_call, kPrompt)) << "a synchronous call waited behind the stalled share";
        const int async_call = core.send("get_active_text_model_status", Json::object());
        EXPECT_TRUE(answered_within(async_call, kPrompt)) << "an asynchronous call waited behind the stalled share";
        // This project names a path that is not on the share. If its save or open is slow, it was
        // held by something it has in common with the stalled calls, not by its own media.
        const Json other = project_naming("p-other", "/nowhere/x.png");
        const int save = core.send("upsert_project_record", {{"record", other}});
        EXPECT_TRUE(answered_within(save, kPrompt)) << "a save of another project waited behind the stalled share";
        // Sent after the wait for the save, so the project is there to be opened. Later rounds
        // save the same id again.
        const int open = core.send("get_project_record_without_history", {{"projectId", "p-other"}});
        EXPECT_TRUE(answered_within(open, kPrompt)) << "an open of another project waited behind the stalled share";
        std::cout << "round " << round << ": other calls answered in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() << " s\n";
    }
    // What is judged by its text never waits on the share.
    for (const auto& [id, command] : sent) {
        // This takes in 41 opens of the stalled project, the case itself and the 40 repeats. The
        // other commands are not asked for an answer, as they may stay held for as long as the
        // share does.
        if (kJudgedByText.contains(command)) {
            EXPECT_TRUE(answered_within(id, kPrompt)) << command << " waited on the stalled share";
        }
    }
    // The core is killed before the file system goes (declared after it).
}

// A former storage root on a share that stopped answering, and a project
// that names a picture in the home folder and one gone from it: the search
// for the gone one reaches the former root. Opens of that project, retried
// as a page does, leave saves and opens of another project answering, and
// the picture that exists keeps its path.
TEST(StalledShare, AStalledFormerRootHoldsOnlyTheLookUpsThatReachIt) {
    // The project is saved before the former root is known, and the root is then added to the
    // storage's configuration while the core runs. The opens that search it are sent next, then
    // calls for another project are timed, and last the opens themselves are read.
    const test::TempDir root;
    testing::make_child_home(root.path());
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    testing::CoreLines core(root.path());
    const fs::path storage = storage_root_of(core);
    ASSERT_FALSE(storage.empty());
    // An edited copy in the home folder, named like a file of the storage.
    const fs::path picture = root.path() / "Pictures" / "cover.png";
    // Both files exist under the same name, cover.png. A search by name alone could swap the home
    // picture for the storage's copy, and the comparison of paths at the end would show it.
    for (const fs::path& file : {picture, storage / "images" / "cover.png"}) {
        fs::create_directories(file.parent_path());
        test::write_file(file, testing::kOnePixelPng);
    }
    // Neither the file nor its folder "gone" is ever created, so the look-up of this path fails
    // and the search has to go on to the other roots.
    const std::string gone = (root.path() / "Pictures" / "gone" / "lost.png").string();
    Json project = project_naming("p-home", picture.string());
    // The nodes are text inside the record, so adding one means parsing them, appending and
    // writing them back.
    Json nodes = codec::parse_json(project.at("nodesJson").get<std::string>()).value();
    nodes.push_back({{"id", "n2"}, {"type", "imageNode"}, {"data", {{"imageUrl", gone}}}});
    project["nodesJson"] = codec::write_json(nodes);
    const int saved = core.send("upsert_project_record", {{"record", project}});
    ASSERT_TRUE(answered(core, saved, 30s));
    ASSERT_TRUE(core.answer(saved).value("ok", false)) << core.answer(saved).dump();
    // The former root is known from now on: the opens are the first to
    // reach it.
    const fs::path former = share.mount_point() / (std::string(test::StalledFuse::kHeldLookup) + "-former");
    // Replaces the whole file, with the former root as its only entry, and does not restart the
    // core. The wait for a held request further down shows that the core has taken it up.
    test::write_file(storage / "storage_config.json", Json{{"legacyPaths", {former.string()}}}.dump());

    std::vector<int> opens;
    for (int i = 0; i < 40; ++i)
        opens.push_back(core.send("get_project_record_without_history", {{"projectId", "p-home"}}));
    // One held request is enough here: all 40 opens look for the same missing file under the same
    // former root, so they need not show up as separate requests.
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 1; }, 20s)) << "held: " << share.held();
    for (int round = 0; round < 3; ++round) {
        // Saved with the share already holding a look-up, and naming a path outside both the home
        // and the storage.
        const int save = core.send("upsert_project_record", {{"record", project_naming("p-other", "/nowhere/x.png")}});
        EXPECT_TRUE(answered(core, save, kPrompt)) << "a save of another project waited behind the former root";
        const int open = core.send("get_project_record_without_history", {{"projectId", "p-other"}});
        EXPECT_TRUE(answered(core, open, kPrompt)) << "an open of another project waited behind the former root";
    }
    // The share still does not answer at this point, so an open can only finish by giving up its
    // search. The time limit applies to each open in turn, after the rounds above have already
    // passed.
    for (const int id : opens) {
        ASSERT_TRUE(answered(core, id, kPrompt)) << "an open waited on the former root";
        const Json& answer = core.answer(id);
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        const Json read = codec::parse_json(answer.at("value").at("nodesJson").get<std::string>()).value();
        ASSERT_EQ(read.size(), 2u) << read.dump();
        // The picture exists, so its path must come back as saved and not as the file of the same
        // name in the storage.
        EXPECT_EQ(read[0].at("data").at("imageUrl"), picture.string());
        // A path whose search could not finish comes back unchanged, neither emptied nor replaced,
        // so a later save of this project would not lose it.
        EXPECT_EQ(read[1].at("data").at("imageUrl"), gone);
    }
    // The core is killed before the file system goes (declared after it).
}

}  // namespace
}  // namespace quorvane::app::stalled_share
