#include "ipc/command_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace quorvane::ipc {
namespace {

struct Row {
    std::string_view name;
    Mode mode;
    int subsystem;
    // "key: kind, key: kind", kinds in the table's notation; a name that is
    // not a kind is a record type, "?" marks an optional argument.
    std::string_view args;
    bool structured_error = false;
};

// In the table's order: by owning subsystem, then by name.
constexpr Row kRows[] = {
    {"frontend_ready", Mode::Sync, 1, "app: app"},
    {"minimize_main_window_to_tray", Mode::Sync, 1, "app: app"},
    {"request_app_exit", Mode::Async, 1, "app: app"},
    {"adopt_existing_storage_path", Mode::Sync, 2, "app: app, newPath: text"},
    {"check_database_health", Mode::Sync, 2, "app: app"},
    {"check_storage_session", Mode::Sync, 2, "app: app"},
    {"create_database_backup", Mode::Sync, 2, "app: app"},
    {"create_rotating_database_snapshot", Mode::Sync, 2, "app: app, reason: text"},
    {"ensure_daily_database_backup", Mode::Sync, 2, "app: app"},
    {"get_storage_info", Mode::Sync, 2, "app: app"},
    {"list_database_backups", Mode::Sync, 2, "app: app"},
    {"list_rotating_database_snapshots", Mode::Sync, 2, "app: app"},
    {"migrate_storage", Mode::Sync, 2, "app: app, newPath: text, deleteOld: bool"},
    {"open_storage_folder", Mode::Sync, 2, "app: app, storagePath: text?"},
    {"refresh_storage_session", Mode::Sync, 2, "app: app"},
    {"reset_storage_to_default", Mode::Sync, 2, "app: app, deleteCustom: bool"},
    {"restore_database_backup", Mode::Sync, 2, "app: app, backupId: text"},
    {"restore_rotating_database_snapshot", Mode::Sync, 2, "app: app, slot: text"},
    {"claim_project_edit_session", Mode::Sync, 3, "app: app, projectId: text, windowLabel: text"},
    {"delete_project_record", Mode::Sync, 3, "app: app, projectId: text, windowLabel: text?"},
    {"focus_project_window", Mode::Sync, 3, "app: app, windowLabel: text"},
    {"get_project_record", Mode::Async, 3, "app: app, projectId: text"},
    {"get_project_record_without_history", Mode::Async, 3, "app: app, projectId: text"},
    {"get_style_template_state", Mode::Sync, 3, "app: app"},
    {"list_project_edit_sessions", Mode::Sync, 3, "app: app"},
    {"list_project_summaries", Mode::Sync, 3, "app: app"},
    {"organize_project_media", Mode::Sync, 3, "app: app, projectId: text, windowLabel: text?"},
    {"register_project_window", Mode::Sync, 3, "app: app, windowLabel: text"},
    {"release_project_edit_session", Mode::Sync, 3, "app: app, projectId: text, windowLabel: text"},
    {"rename_project_record", Mode::Sync, 3, "app: app, projectId: text, name: text, updatedAt: i64, windowLabel: text?"},
    {"save_style_template_state", Mode::Sync, 3, "app: app, payload: SaveStyleTemplateStatePayload"},
    {"sync_style_template_image_refs", Mode::Sync, 3, "app: app, paths: texts"},
    {"unregister_project_window", Mode::Sync, 3, "app: app, windowLabel: text"},
    {"update_project_viewport_record", Mode::Sync, 3, "app: app, projectId: text, viewportJson: text, windowLabel: text?"},
    {"upsert_project_record", Mode::Async, 3, "app: app, record: ProjectRecord, windowLabel: text?"},
    {"validate_project_graph_storage", Mode::Sync, 3, "app: app, projectId: text?"},
    {"apply_project_graph_patch", Mode::Async, 4, "app: app, patch: ProjectGraphPatch, windowLabel: text?"},
    {"compact_project_graph_backup", Mode::Async, 4, "app: app, projectId: text, windowLabel: text?"},
    {"get_project_graph_history", Mode::Async, 4, "app: app, projectId: text"},
    {"get_project_graph_record", Mode::Async, 4, "app: app, projectId: text"},
    {"get_project_graph_record_if_ready", Mode::Async, 4, "app: app, projectId: text"},
    {"get_project_history_record", Mode::Async, 4, "app: app, projectId: text"},
    {"upsert_project_graph_snapshot", Mode::Async, 4, "app: app, record: ProjectRecord, windowLabel: text?"},
    {"copy_image_source_to_clipboard", Mode::Async, 5, "source: text"},
    {"create_node_thumbnail_source", Mode::Async, 5, "app: app, source: text, maxDimension: u32?, mediaContext: MediaPersistContext?"},
    {"crop_image_source", Mode::Async, 5, "app: app, payload: CropImageSourcePayload, mediaContext: MediaPersistContext?"},
    {"embed_storyboard_image_metadata", Mode::Async, 5, "app: app, source: text, metadata: StoryboardImageMetadata, mediaContext: MediaPersistContext?"},
    {"load_image", Mode::Async, 5, "app: app, filePath: text"},
    {"merge_storyboard_images", Mode::Async, 5, "app: app, payload: MergeStoryboardImagesPayload, mediaContext: MediaPersistContext?"},
    {"optimize_reference_images_for_api", Mode::Async, 5, "app: app, sources: texts, options: OptimizeReferenceImagesForApiOptions?, mediaContext: MediaPersistContext?"},
    {"persist_image_binary", Mode::Async, 5, "app: app, bytes: bytes, extension: text?, mediaContext: MediaPersistContext?"},
    {"persist_image_source", Mode::Async, 5, "app: app, source: text, mediaContext: MediaPersistContext?"},
    {"prepare_node_image_binary", Mode::Async, 5, "app: app, bytes: bytes, extension: text?, maxPreviewDimension: u32?, maxThumbnailDimension: u32?, mediaContext: MediaPersistContext?"},
    {"prepare_node_image_source", Mode::Async, 5, "app: app, source: text, maxPreviewDimension: u32?, maxThumbnailDimension: u32?, mediaContext: MediaPersistContext?, generationResultContext: GenerationResultContext?"},
    {"read_local_image_binary", Mode::Async, 5, "app: app, filePath: text"},
    {"read_storyboard_image_metadata", Mode::Async, 5, "source: text"},
    {"save_image_source_to_app_debug_dir", Mode::Async, 5, "app: app, source: text, category: text?, suggestedFileName: text?"},
    {"save_image_source_to_directory", Mode::Async, 5, "source: text, targetDir: text, suggestedFileName: text?"},
    {"save_image_source_to_downloads", Mode::Async, 5, "source: text, suggestedFileName: text?"},
    {"save_image_source_to_path", Mode::Async, 5, "source: text, targetPath: text"},
    {"split_image", Mode::Async, 5, "imageBase64: text, rows: u32, cols: u32, lineThickness: u32?"},
    {"split_image_source", Mode::Async, 5, "app: app, source: text, rows: u32, cols: u32, lineThickness: u32?, colRatios: numbers?, rowRatios: numbers?, mediaContext: MediaPersistContext?"},
    {"get_runtime_network_policy", Mode::Sync, 6, ""},
    {"set_runtime_network_policy", Mode::Sync, 6, "policy: RuntimeNetworkPolicy"},
    {"clear_error_log_items", Mode::Sync, 8, "app: app"},
    {"delete_error_log_item", Mode::Sync, 8, "app: app, itemId: text"},
    {"generate_image", Mode::Async, 8, "request: GenerateRequestDto"},
    {"get_generate_image_job", Mode::Async, 8, "app: app, jobId: text, forceRefresh: bool?, timeoutMs: u64?"},
    {"list_error_log_items", Mode::Sync, 8, "app: app"},
    {"list_models", Mode::Async, 8, ""},
    {"prune_error_log_items", Mode::Sync, 8, "app: app"},
    {"set_api_key", Mode::Async, 8, "provider: text, apiKey: text"},
    {"submit_generate_image_job", Mode::Async, 8, "app: app, request: GenerateRequestDto"},
    {"test_provider_connection", Mode::Async, 8, "request: TestConnectionRequest"},
    {"upsert_error_log_item", Mode::Sync, 8, "app: app, record: ErrorLogItemRecord"},
    {"cancel_commerce_ad_agent_stream", Mode::Async, 9, "requestId: text"},
    {"cancel_copilot_stream", Mode::Async, 9, "requestId: text"},
    {"cancel_script_director_storyboard_stream", Mode::Async, 9, "requestId: text"},
    {"cancel_text_stream", Mode::Async, 9, "requestId: text"},
    {"generate_text", Mode::Async, 9, "request: TextGenerationRequestDto"},
    {"get_active_text_model_status", Mode::Async, 9, ""},
    {"start_commerce_ad_agent_stream", Mode::Async, 9, "app: app, request: CommerceAdAgentStreamRequestDto"},
    {"start_copilot_stream", Mode::Async, 9, "requestId: text, request: TextGenerationRequestDto, onEvent: channel"},
    {"start_script_director_storyboard_stream", Mode::Async, 9, "app: app, request: ScriptDirectorStoryboardStreamRequestDto"},
    {"start_text_stream", Mode::Async, 9, "requestId: text, request: TextGenerationRequestDto, onEvent: channel"},
    {"list_mvdance_models", Mode::Async, 11, "payload: ListMvdanceModelsPayload", true},
    {"append_mvdance_media_import", Mode::Async, 12, "app: app, importId: text, offset: u64, bytes: bytes", true},
    {"begin_mvdance_media_import", Mode::Async, 12, "app: app, payload: BeginMvdanceMediaImportPayload", true},
    {"bind_mvdance_result_node", Mode::Sync, 12, "app: app, payload: BindMvdanceResultNodePayload", true},
    {"cancel_mvdance_media_import", Mode::Async, 12, "importId: text", true},
    {"close_mvdance_unknown", Mode::Sync, 12, "app: app, payload: CloseMvdanceUnknownPayload", true},
    {"download_mvdance_result", Mode::Async, 12, "app: app, payload: TaskCredentialsPayload", true},
    {"finish_mvdance_media_import", Mode::Async, 12, "app: app, importId: text", true},
    {"get_mvdance_task", Mode::Sync, 12, "app: app, payload: TaskIdPayload", true},
    {"link_mvdance_task", Mode::Async, 12, "app: app, payload: LinkMvdanceTaskPayload", true},
    {"list_mvdance_tasks", Mode::Sync, 12, "app: app, payload: ListMvdanceTasksPayload", true},
    {"mark_mvdance_history_registered", Mode::Sync, 12, "app: app, payload: TaskIdPayload", true},
    {"pause_mvdance_task", Mode::Sync, 12, "app: app, payload: TaskIdPayload", true},
    {"prepare_mvdance_media", Mode::Async, 12, "app: app, payload: PrepareMvdanceMediaPayload", true},
    {"query_mvdance_task", Mode::Async, 12, "app: app, payload: TaskCredentialsPayload", true},
    {"submit_mvdance_video", Mode::Async, 12, "app: app, payload: SubmitMvdanceVideoPayload", true},
    {"query_midjourney_tasks", Mode::Async, 16, "payload: QueryMidjourneyTasksPayload"},
    {"submit_midjourney_action", Mode::Async, 16, "payload: SubmitMidjourneyActionPayload"},
    {"submit_midjourney_imagine", Mode::Async, 16, "payload: SubmitMidjourneyImaginePayload"},
    {"submit_midjourney_modal", Mode::Async, 16, "payload: SubmitMidjourneyModalPayload"},
    {"cancel_gpt_best_video_request", Mode::Sync, 17, "requestId: text"},
    {"create_gpt_best_video_task", Mode::Async, 17, "payload: CreateGptBestVideoTaskPayload"},
    {"create_seedance_video_task", Mode::Async, 17, "payload: CreateSeedanceVideoTaskPayload"},
    {"delete_jimeng_video_queue_job", Mode::Sync, 17, "app: app, jobId: text"},
    {"download_gpt_best_video_content", Mode::Async, 17, "app: app, payload: DownloadGptBestVideoContentPayload"},
    {"get_gpt_best_video_task", Mode::Async, 17, "payload: GetGptBestVideoTaskPayload"},
    {"get_seedance_video_task", Mode::Async, 17, "payload: GetSeedanceVideoTaskPayload"},
    {"list_all_jimeng_video_queue_jobs", Mode::Sync, 17, "app: app"},
    {"list_jimeng_video_queue_jobs", Mode::Sync, 17, "app: app, projectId: text"},
    {"upsert_jimeng_video_queue_job", Mode::Sync, 17, "app: app, record: JimengVideoQueueJobRecord"},
    {"get_generation_history_count", Mode::Sync, 18, "app: app"},
    {"list_generation_history_page", Mode::Sync, 18, "app: app, payload: GenerationHistoryListPagePayload"},
    {"open_generation_history_item_in_folder", Mode::Sync, 18, "app: app, itemId: text"},
    {"record_generation_output", Mode::Sync, 18, "app: app, payload: RecordGenerationOutputPayload"},
    {"create_asset_item", Mode::Async, 19, "app: app, payload: AssetItemMutationPayload"},
    {"create_asset_library", Mode::Sync, 19, "app: app, payload: CreateAssetLibraryPayload"},
    {"create_asset_subcategory", Mode::Sync, 19, "app: app, payload: CreateAssetSubcategoryPayload"},
    {"delete_asset_item", Mode::Sync, 19, "app: app, assetItemId: text"},
    {"delete_asset_library", Mode::Sync, 19, "app: app, libraryId: text"},
    {"delete_asset_subcategory", Mode::Sync, 19, "app: app, subcategoryId: text"},
    {"list_asset_libraries", Mode::Async, 19, "app: app"},
    {"repair_asset_item_preview", Mode::Async, 19, "app: app, assetItemId: text, maxPreviewDimension: u32?"},
    {"update_asset_item", Mode::Async, 19, "app: app, payload: AssetItemMutationPayload"},
    {"update_asset_library", Mode::Sync, 19, "app: app, payload: UpdateAssetLibraryPayload"},
    {"update_asset_subcategory", Mode::Sync, 19, "app: app, payload: UpdateAssetSubcategoryPayload"},
    {"check_dreamina_cli_status", Mode::Async, 20, "app: app"},
    {"check_dreamina_cli_update", Mode::Async, 20, "app: app"},
    {"generate_jimeng_dreamina_images", Mode::Async, 20, "app: app, payload: GenerateJimengDreaminaImagesPayload"},
    {"generate_jimeng_dreamina_videos", Mode::Async, 20, "app: app, payload: GenerateJimengDreaminaVideosPayload"},
    {"install_dreamina_cli", Mode::Async, 20, "app: app"},
    {"logout_dreamina_cli", Mode::Async, 20, "app: app"},
    {"open_dreamina_login_terminal", Mode::Async, 20, "app: app"},
    {"query_jimeng_dreamina_image_results", Mode::Async, 20, "app: app, payload: QueryJimengDreaminaImageResultsPayload"},
    {"query_jimeng_dreamina_video_result", Mode::Async, 20, "app: app, payload: QueryJimengDreaminaVideoResultPayload"},
    {"resolve_jimeng_dreamina_video_submit_id_cache", Mode::Sync, 20, "app: app, payload: ResolveJimengDreaminaVideoSubmitIdCachePayload"},
    {"run_dreamina_guided_setup", Mode::Async, 20, "app: app"},
    {"submit_jimeng_dreamina_images", Mode::Async, 20, "app: app, payload: GenerateJimengDreaminaImagesPayload"},
    {"submit_jimeng_dreamina_videos", Mode::Async, 20, "app: app, payload: GenerateJimengDreaminaVideosPayload"},
    {"update_dreamina_cli", Mode::Async, 20, "app: app"},
    {"delete_local_skill_directory", Mode::Sync, 21, "app: app, path: text"},
    {"get_extension_runtime_status", Mode::Async, 21, "folderPath: text"},
    {"import_local_skill_directory", Mode::Sync, 21, "app: app, path: text"},
    {"import_local_skill_file", Mode::Sync, 21, "app: app, path: text"},
    {"list_local_extension_packages", Mode::Sync, 21, ""},
    {"open_local_skill_directory", Mode::Sync, 21, "app: app, path: text"},
    {"read_extension_package", Mode::Sync, 21, "folderPath: text"},
    {"read_local_skill_directory", Mode::Sync, 21, "path: text"},
    {"read_local_skill_resource", Mode::Sync, 21, "app: app, packageId: text, relativePath: text"},
    {"run_extension_command", Mode::Async, 21, "folderPath: text, command: text, payload: json?"},
    {"start_extension_runtime", Mode::Async, 21, "folderPath: text"},
    {"stop_extension_runtime", Mode::Async, 21, "folderPath: text"},
    {"write_local_skill_markdown", Mode::Sync, 21, "app: app, path: text, content: text"},
    {"get_ps_selection", Mode::Async, 22, ""},
    {"get_ps_selection_image", Mode::Async, 22, ""},
    {"get_ps_server_status", Mode::Async, 22, ""},
    {"send_image_to_photoshop", Mode::Async, 22, "imagePath: text"},
    {"start_ps_server", Mode::Async, 22, "app: app, port: u16?"},
    {"stop_ps_server", Mode::Async, 22, ""},
    {"export_mj_style_code_package", Mode::Async, 23, "payload: ExportMjStyleCodePackagePayload"},
    {"export_script_project_package", Mode::Async, 23, "payload: ExportScriptProjectPackagePayload"},
    {"export_style_template_package", Mode::Async, 23, "payload: ExportStyleTemplatePackagePayload"},
    {"get_quorvane_pipeline_manifest", Mode::Sync, 23, "app: app, profileId: text?"},
    {"import_mj_style_code_package", Mode::Async, 23, "app: app, packagePath: text"},
    {"import_script_project_package", Mode::Async, 23, "app: app, packagePath: text"},
    {"import_style_template_package", Mode::Async, 23, "app: app, packagePath: text"},
    {"preview_script_project_package", Mode::Async, 23, "packagePath: text"},
    {"read_quorvane_pipeline_resource", Mode::Sync, 23, "app: app, resourceId: text, profileId: text?"},
    {"scan_quorvane_script_package", Mode::Sync, 23, "rootPath: text"},
    {"check_latest_release_tag", Mode::Async, 24, ""},
    {"clear_remote_resource_cache", Mode::Sync, 24, "app: app, kind: text?"},
    {"download_remote_file", Mode::Async, 24, "app: app, url: text, relativeTarget: text"},
    {"extract_audio_from_video", Mode::Async, 24, "app: app, payload: ExtractAudioFromVideoPayload, mediaContext: MediaPersistContext?"},
    {"fetch_remote_text", Mode::Async, 24, "url: text"},
    {"get_runtime_package_status", Mode::Sync, 24, "app: app, packageId: text"},
    {"get_runtime_system_info", Mode::Sync, 24, ""},
    {"install_runtime_package", Mode::Async, 24, "app: app, packageId: text"},
    {"read_remote_resource_cache", Mode::Sync, 24, "app: app, kind: text"},
    {"read_system_clipboard_file_paths", Mode::Sync, 24, "app: app"},
    {"remove_remote_download", Mode::Sync, 24, "app: app, relativeTarget: text"},
    {"save_binary_file", Mode::Async, 24, "path: text, content: bytes, app: app"},
    {"save_text_file", Mode::Async, 24, "path: text, content: text, app: app"},
    {"start_system_file_drag", Mode::Sync, 24, "app: app, sourcePath: text"},
    {"trim_media_source", Mode::Async, 24, "app: app, payload: TrimMediaSourcePayload, mediaContext: MediaPersistContext?"},
    {"write_remote_resource_cache", Mode::Sync, 24, "app: app, kind: text, content: text"},};

constexpr std::pair<std::string_view, ArgKind> kKindNames[] = {
    {"app", ArgKind::App},        {"text", ArgKind::Text},         {"text?", ArgKind::OptText},
    {"u32", ArgKind::U32},        {"u32?", ArgKind::OptU32},       {"u64", ArgKind::U64},
    {"u64?", ArgKind::OptU64},    {"i64", ArgKind::I64},           {"u16?", ArgKind::OptU16},
    {"bool", ArgKind::Bool},      {"bool?", ArgKind::OptBool},     {"texts", ArgKind::Texts},
    {"bytes", ArgKind::Bytes},    {"numbers?", ArgKind::OptNumbers}, {"json?", ArgKind::OptJson},
    {"channel", ArgKind::Channel},
};

ArgSpec parse_arg(std::string_view row_name, std::string_view text) {
    const auto colon = text.find(": ");
    if (colon == std::string_view::npos) throw std::logic_error("bad argument in table row " + std::string(row_name));
    ArgSpec table_entry{std::string(text.substr(0, colon)), ArgKind::Record, {}};
    const std::string_view kind = text.substr(colon + 2);
    for (auto [name, value] : kKindNames) {
        if (name == kind) {
            table_entry.kind = value;
            return table_entry;
        }
    }
    const bool optional = kind.ends_with('?');
    table_entry.kind = optional ? ArgKind::OptRecord : ArgKind::Record;
    table_entry.record_type = std::string(optional ? kind.substr(0, kind.size() - 1) : kind);
    return table_entry;
}

std::vector<CommandSpec> build_table() {
    std::vector<CommandSpec> table;
    table.reserve(std::size(kRows));
    for (const Row& row : kRows) {
        CommandSpec table_entry{std::string(row.name), row.mode, row.subsystem, {}, row.structured_error};
        std::string_view rest = row.args;
        while (!rest.empty()) {
            const auto comma = rest.find(", ");
            table_entry.args.push_back(parse_arg(row.name, rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
        }
        table.push_back(std::move(table_entry));
    }
    return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const CommandSpec* find_command_spec(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        for (const auto& table_entry : command_table()) map.emplace(table_entry.name, &table_entry);
        return map;
    }();
    auto found = index.find(name);
    return found == index.end() ? nullptr : found->second;
}

std::string kind_notation(ArgKind kind, std::string_view record_type) {
    if (kind == ArgKind::Record) return std::string(record_type);
    if (kind == ArgKind::OptRecord) return std::string(record_type) + "?";
    for (auto [name, value] : kKindNames) {
        if (value == kind) return std::string(name);
    }
    return "?";
}

bool is_optional(ArgKind kind) {
    switch (kind) {
    case ArgKind::OptText:
    case ArgKind::OptU32:
    case ArgKind::OptU64:
    case ArgKind::OptU16:
    case ArgKind::OptBool:
    case ArgKind::OptNumbers:
    case ArgKind::OptJson:
    case ArgKind::OptRecord: return true;
    default: return false;
    }
}

}  // namespace quorvane::ipc
