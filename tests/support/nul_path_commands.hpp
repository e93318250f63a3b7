#pragma once
// Every command argument or payload field that names a file or folder, and
// the NUL table test that calls the command with a path text holding a NUL
// there. The table tests check that they call exactly the commands listed
// for them; a check over the command table fails when a command takes an
// argument or payload field named like a path that is neither listed here nor
// exempted, so a new path-taking command cannot be missed.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::test_support {

enum class NulPathTable {
    App,         // tests/app/nul_path_commands_test.cpp
    Extensions,  // tests/extensions/skill_and_package_nul_path_test.cpp
};

struct NulPathField {
    std::string_view command;
    // The argument, or "argument.field" for a field of a payload record;
    // "(stored)" for a path the command reads from a stored row.
    std::string_view key;
    NulPathTable table;
};

inline constexpr NulPathField kNulPathFields[] = {
    {"adopt_existing_storage_path", "newPath", NulPathTable::App},
    {"migrate_storage", "newPath", NulPathTable::App},
    {"open_storage_folder", "storagePath", NulPathTable::App},
    {"sync_style_template_image_refs", "paths", NulPathTable::App},
    {"copy_image_source_to_clipboard", "source", NulPathTable::App},
    {"create_node_thumbnail_source", "source", NulPathTable::App},
    {"crop_image_source", "payload.source", NulPathTable::App},
    {"embed_storyboard_image_metadata", "source", NulPathTable::App},
    {"load_image", "filePath", NulPathTable::App},
    {"merge_storyboard_images", "payload.frameSources", NulPathTable::App},
    {"optimize_reference_images_for_api", "sources", NulPathTable::App},
    {"persist_image_source", "source", NulPathTable::App},
    {"prepare_node_image_source", "source", NulPathTable::App},
    {"read_local_image_binary", "filePath", NulPathTable::App},
    {"read_storyboard_image_metadata", "source", NulPathTable::App},
    {"save_image_source_to_app_debug_dir", "source", NulPathTable::App},
    {"save_image_source_to_directory", "source", NulPathTable::App},
    {"save_image_source_to_directory", "targetDir", NulPathTable::App},
    {"save_image_source_to_downloads", "source", NulPathTable::App},
    {"save_image_source_to_path", "source", NulPathTable::App},
    {"save_image_source_to_path", "targetPath", NulPathTable::App},
    {"split_image_source", "source", NulPathTable::App},
    {"record_generation_output", "payload.sourcePath", NulPathTable::App},
    {"record_generation_output", "payload.previewPath", NulPathTable::App},
    {"open_generation_history_item_in_folder", "(stored)", NulPathTable::App},
    {"create_asset_item", "payload.sourcePath", NulPathTable::App},
    {"create_asset_item", "payload.previewPath", NulPathTable::App},
    {"update_asset_item", "payload.sourcePath", NulPathTable::App},
    {"update_asset_item", "payload.previewPath", NulPathTable::App},
    {"send_image_to_photoshop", "imagePath", NulPathTable::App},
    {"export_mj_style_code_package", "payload.targetPath", NulPathTable::App},
    {"export_script_project_package", "payload.targetPath", NulPathTable::App},
    {"export_style_template_package", "payload.targetPath", NulPathTable::App},
    {"import_mj_style_code_package", "packagePath", NulPathTable::App},
    {"import_script_project_package", "packagePath", NulPathTable::App},
    {"import_style_template_package", "packagePath", NulPathTable::App},
    {"preview_script_project_package", "packagePath", NulPathTable::App},
    {"scan_quorvane_script_package", "rootPath", NulPathTable::App},
    {"download_remote_file", "relativeTarget", NulPathTable::App},
    {"extract_audio_from_video", "payload.source", NulPathTable::App},
    {"remove_remote_download", "relativeTarget", NulPathTable::App},
    {"save_binary_file", "path", NulPathTable::App},
    {"save_text_file", "path", NulPathTable::App},
    {"start_system_file_drag", "sourcePath", NulPathTable::App},
    {"trim_media_source", "payload.source", NulPathTable::App},
    // Reference images and media: named by what they are, not as paths, yet
    // a local path among them is read.
    {"generate_image", "request.reference_images", NulPathTable::App},
    {"submit_generate_image_job", "request.reference_images", NulPathTable::App},
    {"generate_text", "request.reference_images", NulPathTable::App},
    {"start_text_stream", "request.reference_images", NulPathTable::App},
    {"start_copilot_stream", "request.reference_images", NulPathTable::App},
    {"submit_midjourney_imagine", "payload.reference_images", NulPathTable::App},
    {"submit_midjourney_imagine", "payload.style_reference_images", NulPathTable::App},
    {"prepare_mvdance_media", "payload.source_url", NulPathTable::App},
    // The shell's own commands, outside the command table.
    {"plugin:opener|reveal_item_in_dir", "path", NulPathTable::App},
    {"plugin:image|from_path", "path", NulPathTable::App},
    {"delete_local_skill_directory", "path", NulPathTable::Extensions},
    {"get_extension_runtime_status", "folderPath", NulPathTable::Extensions},
    {"import_local_skill_directory", "path", NulPathTable::Extensions},
    {"import_local_skill_file", "path", NulPathTable::Extensions},
    {"open_local_skill_directory", "path", NulPathTable::Extensions},
    {"read_extension_package", "folderPath", NulPathTable::Extensions},
    {"read_local_skill_directory", "path", NulPathTable::Extensions},
    {"read_local_skill_resource", "packageId", NulPathTable::Extensions},
    {"read_local_skill_resource", "relativePath", NulPathTable::Extensions},
    {"run_extension_command", "folderPath", NulPathTable::Extensions},
    {"start_extension_runtime", "folderPath", NulPathTable::Extensions},
    {"stop_extension_runtime", "folderPath", NulPathTable::Extensions},
    {"write_local_skill_markdown", "path", NulPathTable::Extensions},
};

// Named like a path, yet never opened by the core, with the reason.
struct NulPathExemption {
    std::string_view command;
    std::string_view key;
    std::string_view reason;
};

inline constexpr std::string_view kDreaminaReferences =
    "data URLs written into the request's own folder; a NUL in the suggested file name becomes '-' there";

inline constexpr NulPathExemption kNulPathExemptions[] = {
    {"upsert_project_record", "record.coverPreviewPath",
     "stored and answered as text; the page shows it through the asset scope, which refuses a NUL"},
    {"upsert_project_graph_snapshot", "record.coverPreviewPath",
     "stored and answered as text; the page shows it through the asset scope, which refuses a NUL"},
    // Reference fields not named like paths, listed so that a reader need not
    // search for whether they are opened.
    {"create_gpt_best_video_task", "payload.image", "sent to the service as the text of a web address"},
    {"create_gpt_best_video_task", "payload.reference_images", "taken and never used"},
    {"create_seedance_video_task", "payload.content", "its image, video and audio URLs go to the service as text"},
    {"generate_jimeng_dreamina_images", "payload.referenceImages", kDreaminaReferences},
    {"submit_jimeng_dreamina_images", "payload.referenceImages", kDreaminaReferences},
    {"generate_jimeng_dreamina_videos", "payload.referenceImages", kDreaminaReferences},
    {"generate_jimeng_dreamina_videos", "payload.referenceVideos", kDreaminaReferences},
    {"generate_jimeng_dreamina_videos", "payload.referenceAudios", kDreaminaReferences},
    {"submit_jimeng_dreamina_videos", "payload.referenceImages", kDreaminaReferences},
    {"submit_jimeng_dreamina_videos", "payload.referenceVideos", kDreaminaReferences},
    {"submit_jimeng_dreamina_videos", "payload.referenceAudios", kDreaminaReferences},
};

// True for an argument or field name that reads as naming a file or folder.
inline bool named_like_a_path(std::string_view key) {
    if (key.ends_with('s') && !key.ends_with("ss")) key.remove_suffix(1);  // a list of them
    for (std::string_view end : {"path", "Path", "Dir", "File", "Source", "Target"}) {
        if (key.ends_with(end)) return true;
    }
    return key == "source" || key == "target";
}

inline std::set<std::string> nul_path_commands(NulPathTable table) {
    std::set<std::string> names;
    for (const NulPathField& field : kNulPathFields) {
        if (field.table == table) names.emplace(field.command);
    }
    return names;
}

// Listed with a NUL row, or exempted.
inline bool has_nul_path_field(std::string_view command, std::string_view key) {
    const auto same = [&](const auto& row) { return row.command == command && row.key == key; };
    return std::ranges::any_of(kNulPathFields, same) || std::ranges::any_of(kNulPathExemptions, same);
}

}  // namespace quorvane::test_support
