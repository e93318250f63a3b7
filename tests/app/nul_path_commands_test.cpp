// A path text holding a NUL names no file: every path-taking command outside
// the extension commands answers as it answers for a path that does not
// exist (a target: one that cannot be created), or refuses the text before
// storing it, never acting on the file or folder named before the NUL.
#include "support/nul_path_commands.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "codec/value.hpp"
#include "history/history_table.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "support/command_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// The reason that closes most of the expected errors below. Answers are compared whole, so the
// number in brackets counts: the one answer that gives this reason without it, for
// save_image_source_to_directory, is spelled out in its row.
constexpr std::string_view kMissing = "No such file or directory (os error 2)";

// Joins a path, one NUL byte and a tail. For "/w/kept.png" and "-x" the result is 14 bytes long,
// yet code that reads it as a C string stops after 11 and sees "/w/kept.png", a file that exists.
// The tests rely on that: a command that cuts the text at the NUL finds something real to act on.
std::string with_nul(const fs::path& path, std::string_view after) {
    // The NUL is built by count because a "\0" literal taken as a C string is empty and would add
    // nothing.
    return path.string() + std::string(1, '\0') + std::string(after);
}

// A history row stored before such texts were refused.
void store_history_item(const shell::AppHandle& app, std::string_view id, std::string_view source_path) {
    // Writes the row straight into the database, since record_generation_output refuses such a
    // source path. The ASSERT checks return from this helper only: after a failure here the
    // calling test is marked failed but still runs on.
    auto db = project::open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    // The row is stored before any command has run, so the table is ensured here and not left to a
    // command to create.
    ASSERT_TRUE(history::ensure_generation_history_table(*db));
    auto transaction = project::begin_write(*db, "");
    ASSERT_TRUE(transaction);
    // The path is bound as ?2 and not written into the statement, because SQLite stops reading SQL
    // text at a NUL.
    ASSERT_TRUE(
        sqlite::run_statement(transaction->writer(),
                              "INSERT INTO generation_history_items (id, project_id, project_name, media_type, "
                              "source_path, file_name, file_size, aspect_ratio, created_at, modified_at, "
                              "indexed_at, snapshot_json) VALUES (?1, 'p', 'p', 'image', ?2, 'f.png', 0, '1:1', "
                              "0, 0, 0, '{\"source\":\"generationOutputRecord\"}')",
                              "", id, source_path));
    // Without the commit the row would be lost with this connection, and the later call for
    // "stored-nul" would be answered for an unknown item, not for a bad path.
    ASSERT_TRUE(project::commit_write(*transaction, ""));
}

// Lists the paths of everything below the folder, subfolders included, but not the folder itself.
// A set makes two listings comparable whatever order the directory is walked in. It shows what was
// added, removed or renamed, not changed contents, which need their own check.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().string());
    return names;
}

// Runs in one host from start to end: fixtures and a listing of the work folder, then the table of
// plain calls, then the commands whose failure shows up elsewhere (a job, a structured error,
// stream events), and last the checks that every listed command was called and that the folder is
// as it was.
TEST(NulPathCommands, EveryPathTakingCommandAnswersAsForAMissingPath) {
    // Declared before the host so that it is destroyed after it.
    test::IsolatedEnvironment env;
    ipc::CommandHost host;
    register_all_commands(host.registry);

    const fs::path work = env.root() / "work";
    const fs::path kept = work / "kept.png";
    const fs::path source = work / "source.png";
    const fs::path dir = work / "dir";
    test::write_file(kept, "kept-bytes");
    test::write_file(source, "source-bytes");
    test::write_file(dir / "inside.txt", "inside");
    store_history_item(host.app(), "stored-nul", with_nul(dir, "/y.png"));
    // Taken once every fixture is written and before the first command is called, so any later
    // difference comes from a command.
    const std::set<std::string> before = names_in(work);

    // Cut at the NUL, this names kept.png, whose bytes are compared at the end.
    const std::string file_text = with_nul(kept, "-x");
    // Goes wrong in two ways if mishandled. Cut at the NUL it is the existing folder work/dir.
    // Normalised as text, the first ".." cancels the component holding the NUL and the second
    // cancels work, which leaves "x" under the root, a clean-looking path with no NUL in it. The
    // check must therefore see the text before it is normalised.
    const std::string dir_text = with_nul(dir, "/../../x");
    const std::string missing(kMissing);
    // The exports get empty data, so the target path is the only thing in them that can fail.
    const Json no_records = {{"categories", Json::array()}, {"templates", Json::array()}};
    const Json output = {{"projectId", "p"}, {"projectName", "p"}, {"mediaType", "image"}, {"fileName", ""}};
    const Json asset = {{"libraryId", "lib"}, {"category", "character"}, {"mediaType", "image"}, {"name", "a"},
                        {"description", ""},  {"tags", Json::array()},   {"aspectRatio", "1:1"}};
    // Takes the base record by value, so each row gets its own copy with the extra fields set and
    // the shared records stay as they are. A field present in both takes the value from the
    // second.
    const auto with = [](Json record, const Json& more) {
        record.update(more);
        return record;
    };
    const Json merge = {{"rows", 1},
                        {"cols", 1},
                        {"cellGap", 0},
                        {"outerPadding", 0},
                        {"noteHeight", 0},
                        {"fontSize", 12},
                        {"backgroundColor", "#fff"},
                        {"maxDimension", 64}};
    const std::string read_failed = "Failed to read local image source: " + missing;
    const Json script_info = {{"projectName", "p"}, {"title", "t"}, {"projectType", "script"}, {"exportedAt", "0"}};
    // The references are read before any request goes out: no service is
    // reached. The image provider reads them only once it holds a key.
    const Json image_request = {{"prompt", "p"}, {"model", "volcengine/m"}, {"size", "1K"}, {"aspect_ratio", "1:1"}};
    const Json text_request = {{"prompt", "p"},
                               {"model", "volcengine/m"},
                               {"provider", "volcengine"},
                               {"api_key", "text-key-0123456789"},
                               {"reference_images", {file_text}}};
    const Json imagine = {{"provider_id", "comfly"}, {"api_key", "mj-key-0123456789"}, {"prompt", "p"}};
    // Unlike the shared read error, this one repeats the path, NUL and tail included. An answer
    // that cut the path at the NUL would not match.
    const std::string mj_read_failed = "failed to read local image source " + file_text + ": " + missing;
    // The image request carries no key of its own, unlike the text and imagine requests, so the
    // key has to be stored before the table runs.
    ASSERT_TRUE(host.client().call("set_api_key", Json{{"provider", "volcengine"}, {"apiKey", "image-key"}}.dump()).ok);
    // One call and its whole answer. A null answer stands for success with no value; a success
    // whose value is a text cannot be written as a row.
    struct Case {
        std::string command;
        Json args;
        Json answer;  // a text is an error answer
    };
    // Rows with two paths keep one of them good, so that the call gets as far as the bad one:
    // kept.png as source when the preview is tested, source.png when the target is. Literals with
    // a NUL inside need their length given, as in 4 + 1 + 2 = 7 for "kept", the NUL and "/x";
    // without it the text would end at "kept".
    const std::vector<Case> cases{
        {"migrate_storage",
         {{"newPath", dir_text}, {"deleteOld", false}},
         "Failed to create target directory: " + missing},
        {"adopt_existing_storage_path",
         {{"newPath", dir_text}},
         "The selected storage directory does not exist: " + dir_text},
        {"open_storage_folder",
         {{"storagePath", with_nul(dir, "-x")}},
         "Failed to create storage directory: " + missing},
        {"sync_style_template_image_refs", {{"paths", {file_text}}}, nullptr},
        {"load_image", {{"filePath", file_text}}, "Local image file is missing or empty: " + file_text},
        {"read_local_image_binary", {{"filePath", file_text}}, "Local image file is missing or empty: " + file_text},
        {"persist_image_source", {{"source", file_text}}, read_failed},
        {"copy_image_source_to_clipboard", {{"source", file_text}}, read_failed},
        {"create_node_thumbnail_source", {{"source", file_text}}, read_failed},
        {"crop_image_source", {{"payload", {{"source", file_text}}}}, read_failed},
        {"embed_storyboard_image_metadata",
         {{"source", file_text}, {"metadata", {{"gridRows", 1}, {"gridCols", 1}, {"frameNotes", Json::array()}}}},
         read_failed},
        // An unreadable frame is left out, as a missing one is.
        {"merge_storyboard_images", {{"payload", with(merge, {{"frameSources", {file_text}}})}}, "没有可导出的图片"},
        {"optimize_reference_images_for_api", {{"sources", {file_text}}}, read_failed},
        {"prepare_node_image_source", {{"source", file_text}}, read_failed},
        {"read_storyboard_image_metadata", {{"source", file_text}}, read_failed},
        {"save_image_source_to_app_debug_dir", {{"source", file_text}}, read_failed},
        {"save_image_source_to_directory",
         {{"source", file_text}, {"targetDir", (work / "out").string()}},
         read_failed},
        {"save_image_source_to_downloads", {{"source", file_text}}, read_failed},
        {"save_image_source_to_path",
         {{"source", file_text}, {"targetPath", (work / "out.png").string()}},
         read_failed},
        {"split_image_source", {{"source", file_text}, {"rows", 2}, {"cols", 2}}, read_failed},
        {"record_generation_output",
         {{"payload", with(output, {{"sourcePath", file_text}})}},
         "Generation output source path names no file"},
        {"record_generation_output",
         {{"payload", with(output, {{"sourcePath", kept.string()}, {"previewPath", file_text}})}},
         "Generation output preview path names no file"},
        {"open_generation_history_item_in_folder",
         {{"itemId", "stored-nul"}},
         "Generation history item has no parent folder"},
        {"create_asset_item",
         {{"payload", with(asset, {{"sourcePath", file_text}})}},
         "Asset source path names no file"},
        {"create_asset_item",
         {{"payload", with(asset, {{"sourcePath", kept.string()}, {"previewPath", file_text}})}},
         "Asset preview path names no file"},
        {"update_asset_item",
         {{"payload", with(asset, {{"id", "item"}, {"sourcePath", file_text}})}},
         "Asset source path names no file"},
        {"update_asset_item",
         {{"payload", with(asset, {{"id", "item"}, {"sourcePath", kept.string()}, {"previewPath", file_text}})}},
         "Asset preview path names no file"},
        {"send_image_to_photoshop",
         {{"imagePath", file_text}},
         "PS server is not running. Please start the server first."},
        {"download_remote_file",
         {{"url", "http://127.0.0.1:9/x"}, {"relativeTarget", std::string("kept\0/x", 7)}},
         "Remote resource target path contains unsafe segments."},
        {"plugin:opener|reveal_item_in_dir",
         {{"path", with_nul(dir, "/y/file.png")}},
         "Path names no file: " + with_nul(dir, "/y/file.png")},
        {"plugin:image|from_path", {{"path", file_text}}, "path not allowed: " + file_text},
        {"save_image_source_to_path",
         {{"source", source.string()}, {"targetPath", file_text}},
         "Failed to save image to target path: " + missing},
        {"save_image_source_to_directory",
         {{"source", source.string()}, {"targetDir", dir_text}},
         "Failed to create target dir: No such file or directory"},
        {"export_style_template_package",
         {{"payload", {{"targetPath", file_text}, {"data", no_records}}}},
         "Failed to create output directory: " + missing},
        {"export_mj_style_code_package",
         {{"payload", {{"targetPath", file_text}, {"data", {{"presets", Json::array()}}}}}},
         "Failed to create output directory: " + missing},
        {"export_script_project_package",
         {{"payload",
           {{"targetPath", file_text}, {"info", script_info}, {"project", Json::object()}, {"assets", Json::array()}}}},
         "Failed to create output directory: " + missing},
        {"preview_script_project_package",
         {{"packagePath", file_text}},
         "Failed to read project package file: " + missing},
        {"import_script_project_package",
         {{"packagePath", file_text}},
         "Failed to read project package file: " + missing},
        {"import_style_template_package",
         {{"packagePath", file_text}},
         "Failed to read style preset package file: " + missing},
        {"import_mj_style_code_package",
         {{"packagePath", file_text}},
         "Failed to read style preset package file: " + missing},
        {"scan_quorvane_script_package",
         {{"rootPath", dir_text}},
         "failed to open package entry " + dir_text + ": " + missing},
        {"save_text_file", {{"path", file_text}, {"content", "new"}}, "Failed to write file: " + missing},
        {"save_binary_file", {{"path", file_text}, {"content", {1, 2, 3}}}, "Failed to write file: " + missing},
        {"start_system_file_drag", {{"sourcePath", file_text}}, "drag source file does not exist: " + file_text},
        {"remove_remote_download", {{"relativeTarget", std::string("kept\0/../..", 11)}}, nullptr},
        {"trim_media_source",
         {{"payload", {{"source", file_text}, {"mediaType", "video"}, {"startTime", 0.0}, {"endTime", 1.0}}}},
         "Failed to read local image source: " + missing},
        {"extract_audio_from_video",
         {{"payload", {{"source", file_text}}}},
         "Failed to read local image source: " + missing},
        {"generate_image",
         {{"request", with(image_request, {{"reference_images", {file_text}}})}},
         "IO error: " + missing},
        {"generate_text", {{"request", text_request}}, "IO error: " + missing},
        {"submit_midjourney_imagine",
         {{"payload", with(imagine, {{"reference_images", {file_text}}})}},
         mj_read_failed},
        {"submit_midjourney_imagine",
         {{"payload", with(imagine, {{"style_reference_images", {file_text}}})}},
         mj_read_failed},
    };
    // Gathers each command name once, however many rows it has, for the comparison with the shared
    // list at the end.
    std::set<std::string> called;
    for (const Case& c : cases) {
        called.insert(c.command);
        // The JSON dump writes the NUL as an escape, so a failure message shows the whole
        // argument.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const shell::Answer answer = host.client().call(c.command, c.args.dump());
        // EXPECT, not ASSERT, lets the remaining rows run after one fails.
        EXPECT_EQ(answer.ok, !c.answer.is_string()) << answer.json;
        EXPECT_EQ(codec::parse_json(answer.json).value(), c.answer);
    }

    // A generation job reads its references on a worker: the job fails as
    // for a missing file. An unknown model goes to the default provider,
    // whose jobs store their references first.
    called.insert("submit_generate_image_job");
    // The submit call itself succeeds and answers with the job's id; the bad reference shows only
    // in the job's later state.
    const shell::Answer submitted = host.client().call(
        "submit_generate_image_job",
        Json{{"request", with(image_request, {{"model", "none-such"}, {"reference_images", {file_text}}})}}.dump());
    ASSERT_TRUE(submitted.ok) << submitted.json;
    const Json job_id = codec::parse_json(submitted.json).value();
    Json job;
    // Polls for at most 500 times 10 ms, about five seconds. A job still queued or running after
    // that falls through and fails the status check below, which prints it.
    for (int i = 0; i < 500; ++i) {
        job = codec::parse_json(host.client().call("get_generate_image_job", Json{{"jobId", job_id}}.dump()).json)
                  .value();
        if (job.value("status", "") != "queued" && job.value("status", "") != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(job["status"], "failed") << job;
    // The job puts its own prefix before the read error that the direct calls give.
    EXPECT_EQ(job["error"], "Invalid request: " + read_failed);

    // mvdance refuses such a source before storing anything, as it refuses a
    // source it cannot take as a path at all.
    called.insert("prepare_mvdance_media");
    const shell::Answer prepared = host.client().call(
        "prepare_mvdance_media",
        Json{{"payload", {{"project_id", "p1"}, {"kind", "image"}, {"source_url", file_text}}}}.dump());
    EXPECT_FALSE(prepared.ok);
    // This error is an object with a code, not a plain text, so it does not fit the table; only
    // the code is compared.
    EXPECT_EQ(codec::parse_json(prepared.json).value()["code"], "invalid_media_source") << prepared.json;

    // A text or copilot stream reads its references before it connects: it
    // fails as for a missing file and the gateway hears nothing.
    test::FakeHttpServer gateway;
    // Both streams are pointed at the local gateway, so a request sent in spite of the bad
    // reference would be counted there.
    const Json text_stream = {{"prompt", "p"},
                              {"model", "deepseek/deepseek-chat"},
                              {"provider", "deepseek"},
                              {"api_key", "stream-key-0123456789"},
                              {"reference_images", {file_text}},
                              {"extra_params",
                               {{"compatible_config",
                                 {{"api_format", "openai-chat"},
                                  {"endpoint_url", gateway.url("/")},
                                  {"request_model", "deepseek/deepseek-chat"}}}}}};
    const Json copilot_stream = {
        {"prompt", "p"},
        {"model", "gpt-5"},
        {"provider", "mirevo"},
        {"api_key", "stream-key-0123456789"},
        {"reference_images", {file_text}},
        {"extra_params",
         {{"newapi_config",
           {{"api_format", "openai-chat"}, {"endpoint_url", gateway.base_url()}, {"request_model", "gpt-5"}}}}}};
    struct StreamCase {
        std::string command;
        Json request;
    };
    const Json failed = {{"type", "failed"},
                         {"requestId", "r1"},
                         {"text", ""},
                         {"message", "Image processing error: unable to read reference image"}};
    const std::vector<StreamCase> streams{
        {"start_text_stream", text_stream},
        {"start_copilot_stream", copilot_stream},
    };
    // Each stream gets a channel of its own, 7 and then 8, so the second cannot pass on the first
    // one's events. The number goes up only when the events are read, after the arguments have
    // used it.
    for (std::uint32_t channel = 7; const StreamCase& c : streams) {
        called.insert(c.command);
        SCOPED_TRACE(c.command);
        const Json args = {
            {"requestId", "r1"}, {"request", c.request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
        // The call is waited for and answers ok even though the stream fails: the failure arrives
        // as an event.
        const shell::Answer streamed = host.client().invoke_value(c.command, args).get();
        EXPECT_TRUE(streamed.ok) << streamed.json;
        const std::vector<Json> events = host.client().channel_messages(channel++);
        // Must stop the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), failed);
    }
    EXPECT_EQ(gateway.request_count(), 0u);

    // Equality works both ways: a listed command that was not called fails, and so does a called
    // one that is not listed.
    EXPECT_EQ(called, test_support::nul_path_commands(test_support::NulPathTable::App));
    // Nothing named before the NUL was read into storage, written, removed,
    // moved or opened.
    EXPECT_EQ(names_in(work), before);
    // Catches an overwrite in place, which leaves the list of names unchanged.
    EXPECT_EQ(test::read_file(kept), "kept-bytes");
    EXPECT_EQ(test::read_file(dir / "inside.txt"), "inside");
    EXPECT_TRUE(host.shell.recording_opener().opened().empty());
}

}  // namespace
}  // namespace quorvane::app
