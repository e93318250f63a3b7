// A path text holding a NUL names no file: every path-taking command outside
// the extension commands answers as it answers for a path that does not
// exist (a target: one that cannot be created), never for the file or folder
// named before the NUL.
#include <set>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "codec/value.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using codec::Json;

constexpr std::string_view kMissing = "No such file or directory (os error 2)";

std::string with_nul(const fs::path& path, std::string_view after) {
    return path.string() + std::string(1, '\0') + std::string(after);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().string());
    return names;
}

TEST(NulPathCommands, EveryPathTakingCommandAnswersAsForAMissingPath) {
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
    const std::set<std::string> before = names_in(work);

    const std::string file_text = with_nul(kept, "-x");
    const std::string dir_text = with_nul(dir, "/../../x");
    const std::string missing(kMissing);
    const Json no_records = {{"categories", Json::array()}, {"templates", Json::array()}};
    const Json script_info = {{"projectName", "p"}, {"title", "t"}, {"projectType", "script"}, {"exportedAt", "0"}};
    struct Case {
        std::string command;
        Json args;
        Json answer;  // a text is an error answer
    };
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
        {"persist_image_source", {{"source", file_text}}, "Failed to read local image source: " + missing},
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const shell::Answer answer = host.client().call(c.command, c.args.dump());
        EXPECT_EQ(answer.ok, !c.answer.is_string()) << answer.json;
        EXPECT_EQ(codec::parse_json(answer.json).value(), c.answer);
    }
    // Nothing named before the NUL was read into storage, written, removed,
    // moved or opened.
    EXPECT_EQ(names_in(work), before);
    EXPECT_EQ(test::read_file(kept), "kept-bytes");
    EXPECT_EQ(test::read_file(dir / "inside.txt"), "inside");
    EXPECT_TRUE(host.shell.recording_opener().opened().empty());
}

}  // namespace
}  // namespace quorvane::app
