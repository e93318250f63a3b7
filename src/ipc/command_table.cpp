/*
 * Builds the list of callable commands from constant text rows and answers lookups on it. The
 * first use runs build_table, which parses each row's argument text into declarations, then lays
 * the separately listed kinds over the entries and throws std::logic_error where the two lists
 * disagree. The result is a function-local static; find_command and command_sequences both keep
 * addresses into it, so it must not change or move once built. kind_notation and is_optional stand
 * apart from it: they answer from an argument kind, with the record type's name where one is
 * needed.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace quorvane::ipc {
namespace {

// One command as it is written by hand. It holds only views of string literals and plain values,
// so the whole list can be constexpr; build_table makes the owning CommandEntry from it. Rows are
// filled by position, so reordering these fields means rewriting the rows.
struct Row {
    // The key that ties the lists together: kKinds and the overrides in command_sequences.cpp name
    // commands by this same text. A rename has to be made in each of them; build_table refuses a
    // stale name in kKinds, while a stale override simply matches no command.
    std::string_view name;
    // Limits which kinds the command may have. A Sync command is either left out of kKinds and
    // stays short, or is listed there as Files; an Async one may have any kind but Files.
    Mode mode;
    // For a short Sync command without an override, this picks the sequence it runs on, so moving
    // a row to another owner also changes which calls it is ordered against. list_error_log_items,
    // for one, runs on the error log's sequence because its owner is GenerationJobs.
    Owner owner;
    // "key: kind, key: kind", kinds in the table's notation; a name that is
    // not a kind is a record type, "?" marks an optional argument.
    std::string_view args;
    // Last and defaulted, so that rows without it can end at their arguments. The rows that set it
    // are list_mvdance_models and those of Owner::VideoService; build_table copies it to the entry
    // unchanged.
    bool structured_error = false;
};

// In the table's order: by owner, then by name.
constexpr Row kRows[] = {
    {"frontend_ready", Mode::Sync, Owner::AppShell, "app: app"},
    {"minimize_main_window_to_tray", Mode::Sync, Owner::AppShell, "app: app"},
    {"request_app_exit", Mode::Async, Owner::AppShell, "app: app"},
    {"adopt_existing_storage_path", Mode::Sync, Owner::Storage, "app: app, newPath: text"},
    {"check_database_health", Mode::Sync, Owner::Storage, "app: app"},
    {"check_storage_session", Mode::Sync, Owner::Storage, "app: app"},
    {"create_database_backup", Mode::Sync, Owner::Storage, "app: app"},
    {"create_rotating_database_snapshot", Mode::Sync, Owner::Storage, "app: app, reason: text"},
    {"ensure_daily_database_backup", Mode::Sync, Owner::Storage, "app: app"},
    {"get_storage_info", Mode::Sync, Owner::Storage, "app: app"},
    {"list_database_backups", Mode::Sync, Owner::Storage, "app: app"},
    {"list_rotating_database_snapshots", Mode::Sync, Owner::Storage, "app: app"},
    {"migrate_storage", Mode::Sync, Owner::Storage, "app: app, newPath: text, deleteOld: bool"},
    {"open_storage_folder", Mode::Sync, Owner::Storage, "app: app, storagePath: text?"},
    {"refresh_storage_session", Mode::Sync, Owner::Storage, "app: app"},
    {"reset_storage_to_default", Mode::Sync, Owner::Storage, "app: app, deleteCustom: bool"},
    {"restore_database_backup", Mode::Sync, Owner::Storage, "app: app, backupId: text"},
    {"restore_rotating_database_snapshot", Mode::Sync, Owner::Storage, "app: app, slot: text"},
    {"claim_project_edit_session", Mode::Sync, Owner::Projects, "app: app, projectId: text, windowLabel: text"},
    {"delete_project_record", Mode::Sync, Owner::Projects, "app: app, projectId: text, windowLabel: text?"},
    {"focus_project_window", Mode::Sync, Owner::Projects, "app: app, windowLabel: text"},
    {"get_project_record", Mode::Async, Owner::Projects, "app: app, projectId: text"},
    {"get_project_record_without_history", Mode::Async, Owner::Projects, "app: app, projectId: text"},
    {"get_style_template_state", Mode::Sync, Owner::Projects, "app: app"},
    {"list_project_edit_sessions", Mode::Sync, Owner::Projects, "app: app"},
    {"list_project_summaries", Mode::Sync, Owner::Projects, "app: app"},
    {"organize_project_media", Mode::Sync, Owner::Projects, "app: app, projectId: text, windowLabel: text?"},
    {"register_project_window", Mode::Sync, Owner::Projects, "app: app, windowLabel: text"},
    {"release_project_edit_session", Mode::Sync, Owner::Projects, "app: app, projectId: text, windowLabel: text"},
    {"rename_project_record", Mode::Sync, Owner::Projects,
     "app: app, projectId: text, name: text, updatedAt: i64, windowLabel: text?"},
    {"save_style_template_state", Mode::Sync, Owner::Projects, "app: app, payload: SaveStyleTemplateStatePayload"},
    {"sync_style_template_image_refs", Mode::Sync, Owner::Projects, "app: app, paths: texts"},
    {"unregister_project_window", Mode::Sync, Owner::Projects, "app: app, windowLabel: text"},
    {"update_project_viewport_record", Mode::Sync, Owner::Projects,
     "app: app, projectId: text, viewportJson: text, windowLabel: text?"},
    {"upsert_project_record", Mode::Async, Owner::Projects, "app: app, record: ProjectRecord, windowLabel: text?"},
    {"validate_project_graph_storage", Mode::Sync, Owner::Projects, "app: app, projectId: text?"},
    {"apply_project_graph_patch", Mode::Async, Owner::ProjectGraph,
     "app: app, patch: ProjectGraphPatch, windowLabel: text?"},
    {"compact_project_graph_backup", Mode::Async, Owner::ProjectGraph, "app: app, projectId: text, windowLabel: text?"},
    {"get_project_graph_history", Mode::Async, Owner::ProjectGraph, "app: app, projectId: text"},
    {"get_project_graph_record", Mode::Async, Owner::ProjectGraph, "app: app, projectId: text"},
    {"get_project_graph_record_if_ready", Mode::Async, Owner::ProjectGraph, "app: app, projectId: text"},
    {"get_project_history_record", Mode::Async, Owner::ProjectGraph, "app: app, projectId: text"},
    {"upsert_project_graph_snapshot", Mode::Async, Owner::ProjectGraph,
     "app: app, record: ProjectRecord, windowLabel: text?"},
    {"copy_image_source_to_clipboard", Mode::Async, Owner::Images, "source: text"},
    {"create_node_thumbnail_source", Mode::Async, Owner::Images,
     "app: app, source: text, maxDimension: u32?, mediaContext: MediaPersistContext?"},
    {"crop_image_source", Mode::Async, Owner::Images,
     "app: app, payload: CropImageSourcePayload, mediaContext: MediaPersistContext?"},
    {"embed_storyboard_image_metadata", Mode::Async, Owner::Images,
     "app: app, source: text, metadata: StoryboardImageMetadata, mediaContext: MediaPersistContext?"},
    {"load_image", Mode::Async, Owner::Images, "app: app, filePath: text"},
    {"merge_storyboard_images", Mode::Async, Owner::Images,
     "app: app, payload: MergeStoryboardImagesPayload, mediaContext: MediaPersistContext?"},
    {"optimize_reference_images_for_api", Mode::Async, Owner::Images,
     "app: app, sources: texts, options: OptimizeReferenceImagesForApiOptions?, mediaContext: MediaPersistContext?"},
    {"persist_image_binary", Mode::Async, Owner::Images,
     "app: app, bytes: bytes, extension: text?, mediaContext: MediaPersistContext?"},
    {"persist_image_source", Mode::Async, Owner::Images, "app: app, source: text, mediaContext: MediaPersistContext?"},
    {"prepare_node_image_binary", Mode::Async, Owner::Images,
     "app: app, bytes: bytes, extension: text?, maxPreviewDimension: u32?, maxThumbnailDimension: u32?, mediaContext: "
     "MediaPersistContext?"},
    {"prepare_node_image_source", Mode::Async, Owner::Images,
     "app: app, source: text, maxPreviewDimension: u32?, maxThumbnailDimension: u32?, mediaContext: "
     "MediaPersistContext?, generationResultContext: GenerationResultContext?"},
    {"read_local_image_binary", Mode::Async, Owner::Images, "app: app, filePath: text"},
    {"read_storyboard_image_metadata", Mode::Async, Owner::Images, "source: text"},
    {"save_image_source_to_app_debug_dir", Mode::Async, Owner::Images,
     "app: app, source: text, category: text?, suggestedFileName: text?"},
    {"save_image_source_to_directory", Mode::Async, Owner::Images,
     "source: text, targetDir: text, suggestedFileName: text?"},
    {"save_image_source_to_downloads", Mode::Async, Owner::Images, "source: text, suggestedFileName: text?"},
    {"save_image_source_to_path", Mode::Async, Owner::Images, "source: text, targetPath: text"},
    {"split_image", Mode::Async, Owner::Images, "imageBase64: text, rows: u32, cols: u32, lineThickness: u32?"},
    {"split_image_source", Mode::Async, Owner::Images,
     "app: app, source: text, rows: u32, cols: u32, lineThickness: u32?, colRatios: numbers?, rowRatios: numbers?, "
     "mediaContext: MediaPersistContext?"},
    {"get_runtime_network_policy", Mode::Sync, Owner::AiFramework, ""},
    {"set_runtime_network_policy", Mode::Sync, Owner::AiFramework, "policy: RuntimeNetworkPolicy"},
    {"clear_error_log_items", Mode::Sync, Owner::GenerationJobs, "app: app"},
    {"delete_error_log_item", Mode::Sync, Owner::GenerationJobs, "app: app, itemId: text"},
    {"generate_image", Mode::Async, Owner::GenerationJobs, "request: GenerateRequestDto"},
    {"get_generate_image_job", Mode::Async, Owner::GenerationJobs,
     "app: app, jobId: text, forceRefresh: bool?, timeoutMs: u64?"},
    {"list_error_log_items", Mode::Sync, Owner::GenerationJobs, "app: app"},
    {"list_models", Mode::Async, Owner::GenerationJobs, ""},
    {"prune_error_log_items", Mode::Sync, Owner::GenerationJobs, "app: app"},
    {"set_api_key", Mode::Async, Owner::GenerationJobs, "provider: text, apiKey: text"},
    {"submit_generate_image_job", Mode::Async, Owner::GenerationJobs, "app: app, request: GenerateRequestDto"},
    {"test_provider_connection", Mode::Async, Owner::GenerationJobs, "request: TestConnectionRequest"},
    {"upsert_error_log_item", Mode::Sync, Owner::GenerationJobs, "app: app, record: ErrorLogItemRecord"},
    {"cancel_commerce_ad_agent_stream", Mode::Async, Owner::TextGeneration, "requestId: text"},
    {"cancel_copilot_stream", Mode::Async, Owner::TextGeneration, "app: app, requestId: text"},
    {"cancel_script_director_storyboard_stream", Mode::Async, Owner::TextGeneration, "requestId: text"},
    {"cancel_text_stream", Mode::Async, Owner::TextGeneration, "app: app, requestId: text"},
    {"generate_text", Mode::Async, Owner::TextGeneration, "request: TextGenerationRequestDto"},
    {"get_active_text_model_status", Mode::Async, Owner::TextGeneration, ""},
    {"start_commerce_ad_agent_stream", Mode::Async, Owner::TextGeneration,
     "app: app, request: CommerceAdAgentStreamRequestDto"},
    {"start_copilot_stream", Mode::Async, Owner::TextGeneration,
     "requestId: text, request: TextGenerationRequestDto, onEvent: channel"},
    {"start_script_director_storyboard_stream", Mode::Async, Owner::TextGeneration,
     "app: app, request: ScriptDirectorStoryboardStreamRequestDto"},
    {"start_text_stream", Mode::Async, Owner::TextGeneration,
     "requestId: text, request: TextGenerationRequestDto, onEvent: channel"},
    {"list_mvdance_models", Mode::Async, Owner::VideoProtocol, "payload: ListMvdanceModelsPayload", true},
    {"append_mvdance_media_import", Mode::Async, Owner::VideoService,
     "app: app, importId: text, offset: u64, bytes: bytes", true},
    {"begin_mvdance_media_import", Mode::Async, Owner::VideoService,
     "app: app, payload: BeginMvdanceMediaImportPayload", true},
    {"bind_mvdance_result_node", Mode::Sync, Owner::VideoService, "app: app, payload: BindMvdanceResultNodePayload",
     true},
    {"cancel_mvdance_media_import", Mode::Async, Owner::VideoService, "app: app, importId: text", true},
    {"close_mvdance_unknown", Mode::Sync, Owner::VideoService, "app: app, payload: CloseMvdanceUnknownPayload", true},
    {"download_mvdance_result", Mode::Async, Owner::VideoService, "app: app, payload: TaskCredentialsPayload", true},
    {"finish_mvdance_media_import", Mode::Async, Owner::VideoService, "app: app, importId: text", true},
    {"get_mvdance_task", Mode::Sync, Owner::VideoService, "app: app, payload: TaskIdPayload", true},
    {"link_mvdance_task", Mode::Async, Owner::VideoService, "app: app, payload: LinkMvdanceTaskPayload", true},
    {"list_mvdance_tasks", Mode::Sync, Owner::VideoService, "app: app, payload: ListMvdanceTasksPayload", true},
    {"mark_mvdance_history_registered", Mode::Sync, Owner::VideoService, "app: app, payload: TaskIdPayload", true},
    {"pause_mvdance_task", Mode::Sync, Owner::VideoService, "app: app, payload: TaskIdPayload", true},
    {"prepare_mvdance_media", Mode::Async, Owner::VideoService, "app: app, payload: PrepareMvdanceMediaPayload", true},
    {"query_mvdance_task", Mode::Async, Owner::VideoService, "app: app, payload: TaskCredentialsPayload", true},
    {"submit_mvdance_video", Mode::Async, Owner::VideoService, "app: app, payload: SubmitMvdanceVideoPayload", true},
    {"query_midjourney_tasks", Mode::Async, Owner::Midjourney, "payload: QueryMidjourneyTasksPayload"},
    {"submit_midjourney_action", Mode::Async, Owner::Midjourney, "payload: SubmitMidjourneyActionPayload"},
    {"submit_midjourney_imagine", Mode::Async, Owner::Midjourney, "payload: SubmitMidjourneyImaginePayload"},
    {"submit_midjourney_modal", Mode::Async, Owner::Midjourney, "payload: SubmitMidjourneyModalPayload"},
    {"cancel_gpt_best_video_request", Mode::Sync, Owner::OtherVideoProviders, "requestId: text"},
    {"create_gpt_best_video_task", Mode::Async, Owner::OtherVideoProviders, "payload: CreateGptBestVideoTaskPayload"},
    {"create_seedance_video_task", Mode::Async, Owner::OtherVideoProviders, "payload: CreateSeedanceVideoTaskPayload"},
    {"delete_jimeng_video_queue_job", Mode::Sync, Owner::OtherVideoProviders, "app: app, jobId: text"},
    {"download_gpt_best_video_content", Mode::Async, Owner::OtherVideoProviders,
     "app: app, payload: DownloadGptBestVideoContentPayload"},
    {"get_gpt_best_video_task", Mode::Async, Owner::OtherVideoProviders, "payload: GetGptBestVideoTaskPayload"},
    {"get_seedance_video_task", Mode::Async, Owner::OtherVideoProviders, "payload: GetSeedanceVideoTaskPayload"},
    {"list_all_jimeng_video_queue_jobs", Mode::Sync, Owner::OtherVideoProviders, "app: app"},
    {"list_jimeng_video_queue_jobs", Mode::Sync, Owner::OtherVideoProviders, "app: app, projectId: text"},
    {"upsert_jimeng_video_queue_job", Mode::Sync, Owner::OtherVideoProviders,
     "app: app, record: JimengVideoQueueJobRecord"},
    {"get_generation_history_count", Mode::Sync, Owner::GenerationHistory, "app: app"},
    {"list_generation_history_page", Mode::Sync, Owner::GenerationHistory,
     "app: app, payload: GenerationHistoryListPagePayload"},
    {"open_generation_history_item_in_folder", Mode::Sync, Owner::GenerationHistory, "app: app, itemId: text"},
    {"record_generation_output", Mode::Sync, Owner::GenerationHistory,
     "app: app, payload: RecordGenerationOutputPayload"},
    {"create_asset_item", Mode::Async, Owner::AssetLibraries, "app: app, payload: AssetItemMutationPayload"},
    {"create_asset_library", Mode::Sync, Owner::AssetLibraries, "app: app, payload: CreateAssetLibraryPayload"},
    {"create_asset_subcategory", Mode::Sync, Owner::AssetLibraries, "app: app, payload: CreateAssetSubcategoryPayload"},
    {"delete_asset_item", Mode::Sync, Owner::AssetLibraries, "app: app, assetItemId: text"},
    {"delete_asset_library", Mode::Sync, Owner::AssetLibraries, "app: app, libraryId: text"},
    {"delete_asset_subcategory", Mode::Sync, Owner::AssetLibraries, "app: app, subcategoryId: text"},
    {"list_asset_libraries", Mode::Async, Owner::AssetLibraries, "app: app"},
    {"repair_asset_item_preview", Mode::Async, Owner::AssetLibraries,
     "app: app, assetItemId: text, maxPreviewDimension: u32?"},
    {"update_asset_item", Mode::Async, Owner::AssetLibraries, "app: app, payload: AssetItemMutationPayload"},
    {"update_asset_library", Mode::Sync, Owner::AssetLibraries, "app: app, payload: UpdateAssetLibraryPayload"},
    {"update_asset_subcategory", Mode::Sync, Owner::AssetLibraries, "app: app, payload: UpdateAssetSubcategoryPayload"},
    {"check_dreamina_cli_status", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"check_dreamina_cli_update", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"generate_jimeng_dreamina_images", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: GenerateJimengDreaminaImagesPayload"},
    {"generate_jimeng_dreamina_videos", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: GenerateJimengDreaminaVideosPayload"},
    {"install_dreamina_cli", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"logout_dreamina_cli", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"open_dreamina_login_terminal", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"query_jimeng_dreamina_image_results", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: QueryJimengDreaminaImageResultsPayload"},
    {"query_jimeng_dreamina_video_result", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: QueryJimengDreaminaVideoResultPayload"},
    {"resolve_jimeng_dreamina_video_submit_id_cache", Mode::Sync, Owner::DreaminaCli,
     "app: app, payload: ResolveJimengDreaminaVideoSubmitIdCachePayload"},
    {"run_dreamina_guided_setup", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"submit_jimeng_dreamina_images", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: GenerateJimengDreaminaImagesPayload"},
    {"submit_jimeng_dreamina_videos", Mode::Async, Owner::DreaminaCli,
     "app: app, payload: GenerateJimengDreaminaVideosPayload"},
    {"update_dreamina_cli", Mode::Async, Owner::DreaminaCli, "app: app"},
    {"delete_local_skill_directory", Mode::Sync, Owner::Extensions, "app: app, path: text"},
    {"get_extension_runtime_status", Mode::Async, Owner::Extensions, "folderPath: text"},
    {"import_local_skill_directory", Mode::Sync, Owner::Extensions, "app: app, path: text"},
    {"import_local_skill_file", Mode::Sync, Owner::Extensions, "app: app, path: text"},
    {"list_local_extension_packages", Mode::Sync, Owner::Extensions, ""},
    {"open_local_skill_directory", Mode::Sync, Owner::Extensions, "app: app, path: text"},
    {"read_extension_package", Mode::Sync, Owner::Extensions, "folderPath: text"},
    {"read_local_skill_directory", Mode::Sync, Owner::Extensions, "path: text"},
    {"read_local_skill_resource", Mode::Sync, Owner::Extensions, "app: app, packageId: text, relativePath: text"},
    {"run_extension_command", Mode::Async, Owner::Extensions, "folderPath: text, command: text, payload: json?"},
    {"start_extension_runtime", Mode::Async, Owner::Extensions, "folderPath: text"},
    {"stop_extension_runtime", Mode::Async, Owner::Extensions, "folderPath: text"},
    {"write_local_skill_markdown", Mode::Sync, Owner::Extensions, "app: app, path: text, content: text"},
    {"get_ps_selection", Mode::Async, Owner::EditorBridge, ""},
    {"get_ps_selection_image", Mode::Async, Owner::EditorBridge, ""},
    {"get_ps_server_status", Mode::Async, Owner::EditorBridge, ""},
    {"send_image_to_photoshop", Mode::Async, Owner::EditorBridge, "imagePath: text"},
    {"start_ps_server", Mode::Async, Owner::EditorBridge, "app: app, port: u16?"},
    {"stop_ps_server", Mode::Async, Owner::EditorBridge, ""},
    {"export_mj_style_code_package", Mode::Async, Owner::Packages, "payload: ExportMjStyleCodePackagePayload"},
    {"export_script_project_package", Mode::Async, Owner::Packages, "payload: ExportScriptProjectPackagePayload"},
    {"export_style_template_package", Mode::Async, Owner::Packages, "payload: ExportStyleTemplatePackagePayload"},
    {"get_quorvane_pipeline_manifest", Mode::Sync, Owner::Packages, "app: app, profileId: text?"},
    {"import_mj_style_code_package", Mode::Async, Owner::Packages, "app: app, packagePath: text"},
    {"import_script_project_package", Mode::Async, Owner::Packages, "app: app, packagePath: text"},
    {"import_style_template_package", Mode::Async, Owner::Packages, "app: app, packagePath: text"},
    {"preview_script_project_package", Mode::Async, Owner::Packages, "packagePath: text"},
    {"read_quorvane_pipeline_resource", Mode::Sync, Owner::Packages, "app: app, resourceId: text, profileId: text?"},
    {"scan_quorvane_script_package", Mode::Sync, Owner::Packages, "rootPath: text"},
    {"check_latest_release_tag", Mode::Async, Owner::SystemIntegration, ""},
    {"clear_remote_resource_cache", Mode::Sync, Owner::SystemIntegration, "app: app, kind: text?"},
    {"download_remote_file", Mode::Async, Owner::SystemIntegration, "app: app, url: text, relativeTarget: text"},
    {"extract_audio_from_video", Mode::Async, Owner::SystemIntegration,
     "app: app, payload: ExtractAudioFromVideoPayload, mediaContext: MediaPersistContext?"},
    {"fetch_remote_text", Mode::Async, Owner::SystemIntegration, "url: text"},
    {"get_runtime_package_status", Mode::Sync, Owner::SystemIntegration, "app: app, packageId: text"},
    {"get_runtime_system_info", Mode::Sync, Owner::SystemIntegration, ""},
    {"install_runtime_package", Mode::Async, Owner::SystemIntegration, "app: app, packageId: text"},
    {"read_remote_resource_cache", Mode::Sync, Owner::SystemIntegration, "app: app, kind: text"},
    {"read_system_clipboard_file_paths", Mode::Sync, Owner::SystemIntegration, "app: app"},
    {"remove_remote_download", Mode::Sync, Owner::SystemIntegration, "app: app, relativeTarget: text"},
    {"save_binary_file", Mode::Async, Owner::SystemIntegration, "path: text, content: bytes, app: app"},
    {"save_text_file", Mode::Async, Owner::SystemIntegration, "path: text, content: text, app: app"},
    {"start_system_file_drag", Mode::Sync, Owner::SystemIntegration, "app: app, sourcePath: text"},
    {"trim_media_source", Mode::Async, Owner::SystemIntegration,
     "app: app, payload: TrimMediaSourcePayload, mediaContext: MediaPersistContext?"},
    {"write_remote_resource_cache", Mode::Sync, Owner::SystemIntegration, "app: app, kind: text, content: text"},
};

// Every command that is not short, by kind: the lanes' one rule. A command
// that waits holds a thread of the lane of what it waits on (files, a
// service, a child, the plug-in), never one of the shared pool that every
// other command needs, and queues only behind its own kind; a control
// command never queues behind work; a synchronous command that reads files
// a user named never holds the thread that delivers calls.
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    // Images: sources are files a user named or remote addresses.
    {"copy_image_source_to_clipboard", Kind::Waits},
    {"create_node_thumbnail_source", Kind::Waits},
    {"crop_image_source", Kind::Waits},
    {"embed_storyboard_image_metadata", Kind::Waits},
    {"load_image", Kind::Waits},
    {"merge_storyboard_images", Kind::Waits},
    {"optimize_reference_images_for_api", Kind::Waits},
    {"persist_image_binary", Kind::Waits},
    {"persist_image_source", Kind::Waits},
    {"prepare_node_image_binary", Kind::Waits},
    {"prepare_node_image_source", Kind::Waits},
    {"read_local_image_binary", Kind::Waits},
    {"read_storyboard_image_metadata", Kind::Waits},
    {"save_image_source_to_app_debug_dir", Kind::Waits},
    {"save_image_source_to_directory", Kind::Waits},
    {"save_image_source_to_downloads", Kind::Waits},
    {"save_image_source_to_path", Kind::Waits},
    {"split_image_source", Kind::Waits},
    // Services.
    {"generate_image", Kind::Network},
    {"get_generate_image_job", Kind::Network},
    {"list_models", Kind::Network},
    {"submit_generate_image_job", Kind::Network},
    {"test_provider_connection", Kind::Network},
    {"generate_text", Kind::Network},
    {"start_text_stream", Kind::Network},
    {"start_copilot_stream", Kind::Network},
    {"cancel_commerce_ad_agent_stream", Kind::Control},
    {"cancel_copilot_stream", Kind::Control},
    {"cancel_script_director_storyboard_stream", Kind::Control},
    {"cancel_text_stream", Kind::Control},
    {"list_mvdance_models", Kind::Network},
    {"append_mvdance_media_import", Kind::Waits},
    {"begin_mvdance_media_import", Kind::Waits},
    {"cancel_mvdance_media_import", Kind::Control},
    {"download_mvdance_result", Kind::Network},
    {"finish_mvdance_media_import", Kind::Waits},
    {"link_mvdance_task", Kind::Network},
    {"prepare_mvdance_media", Kind::Waits},
    {"query_mvdance_task", Kind::Network},
    {"submit_mvdance_video", Kind::Network},
    {"query_midjourney_tasks", Kind::Network},
    {"submit_midjourney_action", Kind::Network},
    {"submit_midjourney_imagine", Kind::Network},
    {"submit_midjourney_modal", Kind::Network},
    {"create_gpt_best_video_task", Kind::Network},
    {"create_seedance_video_task", Kind::Network},
    {"download_gpt_best_video_content", Kind::Network},
    {"get_gpt_best_video_task", Kind::Network},
    {"get_seedance_video_task", Kind::Network},
    // Style templates: each named image is looked for on its file system.
    {"sync_style_template_image_refs", Kind::Files},
    // Copies every media file the project's stored rows name.
    {"organize_project_media", Kind::Files},
    // History: a stored output may lie on any file system.
    {"open_generation_history_item_in_folder", Kind::Files},
    {"record_generation_output", Kind::Files},
    // Assets: an item's file may lie on any file system.
    {"create_asset_item", Kind::Waits},
    // Waits for the first start's stored-media pass before it writes.
    {"delete_asset_item", Kind::Files},
    // Removes every item and its files: off the page's sequence, with its
    // progress.
    {"delete_asset_library", Kind::Files},
    {"list_asset_libraries", Kind::Waits},
    {"repair_asset_item_preview", Kind::Waits},
    {"update_asset_item", Kind::Waits},
    // The Dreamina tool: child runs.
    {"check_dreamina_cli_status", Kind::Children},
    {"check_dreamina_cli_update", Kind::Children},
    {"generate_jimeng_dreamina_images", Kind::Children},
    {"generate_jimeng_dreamina_videos", Kind::Children},
    {"install_dreamina_cli", Kind::Children},
    {"logout_dreamina_cli", Kind::Children},
    {"open_dreamina_login_terminal", Kind::Children},
    {"query_jimeng_dreamina_image_results", Kind::Children},
    {"query_jimeng_dreamina_video_result", Kind::Children},
    {"run_dreamina_guided_setup", Kind::Children},
    {"submit_jimeng_dreamina_images", Kind::Children},
    {"submit_jimeng_dreamina_videos", Kind::Children},
    {"update_dreamina_cli", Kind::Children},
    // Storage: a root or target may lie on any file system. Moves, resets
    // and adoptions side by side wait for each other on the switch lease.
    {"adopt_existing_storage_path", Kind::Files},
    // Counts every entry of the media folders, links followed.
    {"get_storage_info", Kind::Files},
    {"migrate_storage", Kind::Files},
    // Backups and restores copy the whole database, and a restore holds every
    // writer until it is done: off the page's sequence, with their progress.
    {"create_database_backup", Kind::Files},
    {"restore_database_backup", Kind::Files},
    {"restore_rotating_database_snapshot", Kind::Files},
    {"open_storage_folder", Kind::Files},
    {"reset_storage_to_default", Kind::Files},
    // Skills and extension packages: folders and files a user named.
    {"delete_local_skill_directory", Kind::Files},
    {"import_local_skill_directory", Kind::Files},
    {"import_local_skill_file", Kind::Files},
    {"list_local_extension_packages", Kind::Files},
    {"open_local_skill_directory", Kind::Files},
    {"read_extension_package", Kind::Files},
    {"read_local_skill_directory", Kind::Files},
    {"read_local_skill_resource", Kind::Files},
    {"write_local_skill_markdown", Kind::Files},
    // Extensions: a run has no time limit; status and stop never wait for it.
    {"get_extension_runtime_status", Kind::Control},
    {"run_extension_command", Kind::Children},
    {"start_extension_runtime", Kind::Children},
    {"stop_extension_runtime", Kind::Control},
    // The editor bridge: the plug-in answers when it answers.
    {"get_ps_selection", Kind::Peer},
    {"get_ps_selection_image", Kind::Peer},
    {"get_ps_server_status", Kind::Control},
    {"send_image_to_photoshop", Kind::Peer},
    {"stop_ps_server", Kind::Control},
    // Packages: files a user named.
    {"export_mj_style_code_package", Kind::Waits},
    {"export_script_project_package", Kind::Waits},
    {"export_style_template_package", Kind::Waits},
    {"import_mj_style_code_package", Kind::Waits},
    {"import_script_project_package", Kind::Waits},
    {"import_style_template_package", Kind::Waits},
    {"preview_script_project_package", Kind::Waits},
    {"scan_quorvane_script_package", Kind::Files},
    // System: the network, children and files a user named.
    {"check_latest_release_tag", Kind::Network},
    {"download_remote_file", Kind::Network},
    {"extract_audio_from_video", Kind::Children},
    {"fetch_remote_text", Kind::Network},
    {"install_runtime_package", Kind::Network},
    {"save_binary_file", Kind::Waits},
    {"save_text_file", Kind::Waits},
    {"trim_media_source", Kind::Children},
    // Paths the page or another program named, looked at before the drag
    // or the answer.
    {"read_system_clipboard_file_paths", Kind::Files},
    {"start_system_file_drag", Kind::Files},
};

// Read in both directions: parse_arg goes from the text to the kind, kind_notation from the kind
// to the text. Each text and each kind should therefore stand here once, as both searches stop at
// the first match. The "?" is part of the name, so an optional form needs an entry of its own:
// "u16?" is listed but "u16" is not, and a row using "u16" would declare a record type of that
// name.
constexpr std::pair<std::string_view, ArgKind> kKindNames[] = {
    {"app", ArgKind::App},       {"text", ArgKind::Text},
    {"text?", ArgKind::OptText}, {"u32", ArgKind::U32},
    {"u32?", ArgKind::OptU32},   {"u64", ArgKind::U64},
    {"u64?", ArgKind::OptU64},   {"i64", ArgKind::I64},
    {"u16?", ArgKind::OptU16},   {"bool", ArgKind::Bool},
    {"bool?", ArgKind::OptBool}, {"texts", ArgKind::Texts},
    {"bytes", ArgKind::Bytes},   {"numbers?", ArgKind::OptNumbers},
    {"json?", ArgKind::OptJson}, {"channel", ArgKind::Channel},
};

// Parses one "key: kind" piece, already cut at the commas by build_table. The kind is looked up in
// kKindNames first and taken as a record type's name only when it is not there, so a misspelt kind
// raises no error and comes out as a record. The row's name serves only the error message.
ArgumentDecl parse_arg(std::string_view row_name, std::string_view text) {
    // The separator is the colon with its space, so "app:app" is not accepted. In "newPath: text"
    // it is found at 7, which makes the key the seven characters before it.
    const auto colon = text.find(": ");
    // A malformed row stops the build of the whole table: the exception leaves build_table and
    // reaches whoever asked for the table first. The row's name is in the message because the
    // piece alone, such as a bare "app", could come from many rows.
    if (colon == std::string_view::npos) throw std::logic_error("bad argument in table row " + std::string(row_name));
    // Record is only a starting value, replaced or confirmed below. The empty record type stays
    // empty for the kinds in kKindNames, which need no type name. The key is copied into a string
    // of its own.
    ArgumentDecl table_entry{std::string(text.substr(0, colon)), ArgKind::Record, {}};
    // Two characters are stepped over, the colon and the space: with the colon at 7 in "newPath:
    // text", the kind starts at 9. Any further space would become part of the kind and keep it
    // from matching a listed name.
    const std::string_view kind = text.substr(colon + 2);
    // Copying each pair costs little, as it is a view and an enum value. The scan is linear, which
    // is enough for a short list read while the table is built.
    for (auto [name, value] : kKindNames) {
        // The whole text must be equal, so "text?" does not stop at "text", nor "texts" at "text",
        // whatever the order of the list.
        if (name == kind) {
            table_entry.kind = value;
            // Returning here keeps the listed optional kinds, such as "bool?", away from the
            // record code below, which would take them for an optional record named "bool".
            return table_entry;
        }
    }
    // Reached only for names that kKindNames does not hold, so a trailing "?" here belongs to a
    // record type. "MediaPersistContext?" is optional, "ProjectRecord" is not.
    const bool optional = kind.ends_with('?');
    // Whether the record may be left out is carried by the kind, because the "?" is dropped from
    // the stored type name on the next line.
    table_entry.kind = optional ? ArgKind::OptRecord : ArgKind::Record;
    // Only the last character is cut: the 20 characters of "MediaPersistContext?" become the 19 of
    // the type's name. Code that compares record types thus sees one name for both forms, and
    // kind_notation puts the "?" back.
    table_entry.record_type = std::string(optional ? kind.substr(0, kind.size() - 1) : kind);
    return table_entry;
}

// Works in two passes: the rows become entries first, then kKinds is laid over them by name. The
// order matters, since the second pass searches the finished entries and checks each kind against
// the mode its row gave. Any error is thrown as std::logic_error, so no partly built table is ever
// returned.
std::vector<CommandEntry> build_table() {
    std::vector<CommandEntry> table;
    // Each row gives exactly one entry, so this one allocation is enough and the entries are not
    // moved about while the table fills.
    table.reserve(std::size(kRows));
    // Entries keep the order of kRows, so whoever walks command_table sees them by owner and then
    // by name. Nothing here checks that order or that names are unique.
    for (const Row& row : kRows) {
        // Each entry starts as Short, and only a line in kKinds changes that. A new command left
        // out of kKinds is therefore accepted as short whatever its mode: request_app_exit is
        // Async and Short. The arguments start empty and are filled by the loop below.
        CommandEntry table_entry{std::string(row.name), row.mode, row.owner, {}, row.structured_error, Kind::Short};
        // A view that shrinks from the front as arguments are taken off; the row's own text is not
        // touched or copied.
        std::string_view rest = row.args;
        // A row with empty text, such as list_models, skips the loop and has no arguments. The
        // declarations are added from left to right, so they keep the order of the row.
        while (!rest.empty()) {
            // The comma must have its space. For "app: app, newPath: text" it is found at 8, then
            // not at all in the "newPath: text" that is left. A comma without the space would not
            // split, and the text after it would end up in the kind of the argument before.
            const auto comma = rest.find(", ");
            // For the last argument comma is npos, and substr then takes all that is left, so the
            // last piece needs no case of its own here.
            table_entry.args.push_back(parse_arg(row.name, rest.substr(0, comma)));
            // The last argument does need its own case here: npos + 2 wraps round to 1, so without
            // the test "app: app" would be read again as "pp: app" instead of ending the loop.
            // Otherwise the two characters of ", " are skipped: with the comma at 8, the rest
            // starts at 10.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
        }
        // Moved, so the name and the argument list pass to the table without another copy. The
        // local entry is not used again in this round.
        table.push_back(std::move(table_entry));
    }
    // A separate pass, because kKinds is grouped by what commands wait on and not in the order of
    // the rows. If a name stood in kKinds twice, both lines would be checked and the later one
    // would hold.
    for (auto [name, kind] : kKinds) {
        // Compares the name field of each entry in turn. This is a linear search for each line of
        // kKinds, but it runs only while the table is built; find_command uses a hash index
        // instead. Should two rows share a name, only the first would get the kind.
        auto found = std::ranges::find(table, name, &CommandEntry::name);
        // Catches a command that was renamed or removed in kRows but not in kKinds. The reverse is
        // not an error: a row that kKinds does not name stays short. This test must come before
        // the mode is read, as the end iterator refers to no entry.
        if (found == table.end()) throw std::logic_error("kind given for unknown command " + std::string(name));
        // The delivering thread runs only short synchronous work.
        if ((kind == Kind::Files) != (found->mode == Mode::Sync))
            throw std::logic_error("kind does not fit the mode of " + std::string(name));
        // Reached only when Files and Sync go together or both are absent. migrate_storage is Sync
        // and Files, load_image is Async and Waits, and both pass; load_image as Files would have
        // thrown, and so would a Sync command given Network. Even Kind::Short is refused for a
        // Sync command listed in kKinds, so such a command is made short by leaving it out.
        found->kind = kind;
    }
    // The local vector is handed over without copying its entries. No address of an entry has been
    // given out at this point; that begins once command_table holds the vector.
    return table;
}

}  // namespace

// Gives a view of the one table, which owns the entries and lasts until the program's statics are
// destroyed. Pass entries on by reference or pointer: command_sequences looks them up by address,
// so a copy of an entry, though equal in content, would get the empty set of sequences.
std::span<const CommandEntry> command_table() {
    // Built on the first call. The language makes other threads that arrive meanwhile wait for it,
    // so no lock is needed. If build_table throws, the static counts as not yet built: the
    // exception reaches the caller, and the next call tries again.
    static const std::vector<CommandEntry> table = build_table();
    // The span covers the vector's storage directly. As the vector is const, that storage does not
    // move and the addresses stay good between calls.
    return table;
}

// Finds a command by its exact name, with case counting. The pointer returned belongs to the
// table, so the caller must not free it and may keep it as long as the table lives. The first call
// can throw what build_table throws, since it builds the table if nothing has asked for it yet.
const CommandEntry* find_command(std::string_view name) {
    // The lambda is called on the spot, so the index is filled once and is const from then on;
    // later lookups from several threads only read it. It is completed after the table it points
    // into, and statics are destroyed in reverse order, so it goes before the table does.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandEntry*> map;
        // The loop variable must be a reference: the address stored is that of the entry in the
        // table, and with a copy each pointer would refer to a variable that is gone after its
        // round. The keys are views of the entries' names, which is another reason the table must
        // stay unchanged. emplace keeps the first entry if a name comes twice.
        for (const auto& table_entry : command_table()) map.emplace(table_entry.name, &table_entry);
        return map;
    }();
    // The name is hashed and compared as a view, so a lookup makes no string, and the caller's
    // text is needed only during the call.
    auto found = index.find(name);
    // An unknown name is an ordinary result here, not an error: the caller gets nullptr and must
    // test for it before using the entry.
    return found == index.end() ? nullptr : found->second;
}

// The reverse of parse_arg: it gives back the text a row would use for a kind. OptRecord with
// "MediaPersistContext" gives "MediaPersistContext?", and OptU32 gives "u32?". The record type
// matters only for the two record kinds and is ignored for the others.
std::string kind_notation(ArgKind kind, std::string_view record_type) {
    // Both record kinds are handled before the search, because kKindNames has no entry for them;
    // left to the loop, they would come out as a bare "?".
    if (kind == ArgKind::Record) return std::string(record_type);
    // Restores the mark that parse_arg cut off. The type must be passed in without its "?", as the
    // entries hold it, or the mark would be doubled.
    if (kind == ArgKind::OptRecord) return std::string(record_type) + "?";
    // The same list parse_arg reads, searched by value this time, so a kind added there is
    // understood in both directions without a change here.
    for (auto [name, value] : kKindNames) {
        if (value == kind) return std::string(name);
    }
    // Left for a kind that has no entry in kKindNames. The caller gets a visible mark in place of
    // an exception, so a kind added to the enum but not to the list shows up as "?" in the text.
    return "?";
}

// Tells whether an argument of this kind may be left out. It goes by the enum value and does not
// look at the "?" in kKindNames, so a new optional kind has to be added in both places.
bool is_optional(ArgKind kind) {
    switch (kind) {
        case ArgKind::OptText:
        case ArgKind::OptU32:
        case ArgKind::OptU64:
        case ArgKind::OptU16:
        case ArgKind::OptBool:
        case ArgKind::OptNumbers:
        case ArgKind::OptJson:
        // The one optional kind that no listed name stands for: parse_arg gives it to a type
        // outside kKindNames that ends in "?".
        case ArgKind::OptRecord: return true;
        // Everything else counts as required, App and Channel included. Because of this default
        // the compiler's usual switch warning does not point out a missing case, so an optional
        // kind forgotten above would be treated as required.
        default: return false;
    }
}

}  // namespace quorvane::ipc
