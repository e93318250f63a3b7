#include "video/mvdance/tasks/submission.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/fiber.hpp"
#include "codec/utf8.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/shutdown_token.hpp"
#include "shell/shell.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/create_request.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/client/image_url_check.hpp"
#include "video/mvdance/client/upstream_error.hpp"
#include "video/mvdance/media/media_probe.hpp"
#include "video/mvdance/media/request_media_staging.hpp"
#include "video/mvdance/tasks/request_validation.hpp"
#include "video/mvdance/tasks/task_answers.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_record_commands.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_submission.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = log::targets::kCommandsMvdanceTaskStore;

// The service's answer is stored even while another program holds the
// database (a backup tool, a database browser): each try waits out the busy
// time-out, and tries go on past it until the deadline.
constexpr auto kOutcomeStorePause = std::chrono::milliseconds(200);

// A locked or briefly unreadable store reads as one of these two.
bool store_may_answer_later(const MvdanceError& error) {
    return error.code == "task_storage_error" || error.code == "storage_context_changed";
}

// Refused without a hint: the service said plainly that it did not take the task.
constexpr std::array<std::uint16_t, 6> kRefusedStatuses{400, 401, 403, 413, 422, 429};

MvdanceError started(MvdanceError error, bool submission_started) {
    error.submission_started = submission_started;
    return error;
}

std::optional<std::string_view> capability_version_of(const MvdanceValidatedRequest& request) {
    if (!request.capability) return std::nullopt;
    return std::string_view(request.capability->version);
}

MvdanceResult<void> require_capabilities(const MvdanceValidatedRequest& request, std::string_view site_root,
                                         std::string_view api_key) {
    std::optional<std::string_view> discovery_id;
    if (request.discovery_id) discovery_id = *request.discovery_id;
    return require_discovered_mvdance_capabilities(discovery_id, site_root, api_key, request.model_id,
                                                   capability_version_of(request));
}

MvdanceResult<MvdanceMediaRules> reference_rules(const MvdanceValidatedRequest& request) {
    if (request.capability) return summarize_mvdance_request_media(*request.capability);
    return mvdance_model_capability(std::string_view(request.model_id));
}

// What the copy really is. A check that throws instead of answering counts as
// a file that could not be read.
MvdanceResult<ProbedMediaFormat> examine_copy(const shell::AppHandle& app, const MvdanceStagedCopy& copy,
                                              MvdanceMediaKind kind, const MvdanceMediaRules& rules) {
    try {
        if (kind == MvdanceMediaKind::Image) return identify_mvdance_image_format(copy.path());
        return probe_mvdance_media_file(app, copy.path(), kind, rules.mp3_only);
    } catch (...) {
        return std::unexpected(mvdance_frozen_request_error("media_read_failed"));
    }
}

std::string part_name_of(MvdanceMediaKind kind) {
    switch (kind) {
        case MvdanceMediaKind::Image: return "images";
        case MvdanceMediaKind::Audio: return "audios";
        case MvdanceMediaKind::Video: return "videos";
    }
    return "images";
}

// One file reference: the frozen file is checked, copied privately, the copy
// identified, and its upload part built over the copy.
MvdanceResult<net::StreamedPart> prepare_file_reference(const shell::AppHandle& app, const Reference& reference,
                                                        const fs::path& project_dir, const MvdanceMediaRules& rules) {
    ASSIGN_OR_RETURN(const MvdanceStagedFile staged, stage_mvdance_request_media(reference, project_dir));
    RETURN_IF_ERROR(check_mvdance_media_kind(rules, staged.kind));
    RETURN_IF_ERROR(check_mvdance_media_size(staged.byte_length, rules));
    ASSIGN_OR_RETURN(MvdanceStagedCopy copy, copy_mvdance_staged_reference(project_dir, staged.path, staged.sha256,
                                                                           staged.byte_length, rules.max_file_bytes));
    ASSIGN_OR_RETURN(const ProbedMediaFormat format, examine_copy(app, copy, staged.kind, rules));
    if (rules.accepted_formats && !(*rules.accepted_formats & mvdance_media_format_of(format.extension)))
        return std::unexpected(mvdance_invalid_media_format_error());
    std::optional<std::string> frozen_name = staged.path.filename().string();
    if (!codec::is_valid_utf8(*frozen_name)) frozen_name.reset();
    return validate_mvdance_prepared_media(std::move(copy), format, part_name_of(staged.kind), reference.file_name,
                                           reference.mime_type, frozen_name);
}

// One entry per reference in the snapshot's order; a failure drops (and so
// releases) every copy made before it.
MvdanceResult<std::vector<MvdancePreparedEntry>> prepare_references(const shell::AppHandle& app,
                                                                    const MvdanceValidatedRequest& request,
                                                                    const fs::path& project_dir) {
    const std::vector<Reference>& references = request.references;
    std::vector<MvdancePreparedEntry> entries;
    entries.reserve(references.size());
    std::optional<MvdanceMediaRules> rules;
    if (!references.empty()) {
        ASSIGN_OR_RETURN(MvdanceMediaRules found, reference_rules(request));
        rules = found;
    }
    for (const Reference& reference : references) {
        if (reference.transport != "file") {
            entries.emplace_back();
            continue;
        }
        ASSIGN_OR_RETURN(net::StreamedPart part, prepare_file_reference(app, reference, project_dir, *rules));
        entries.push_back(MvdancePreparedEntry{std::move(part)});
    }
    return entries;
}

// Everything before the create request leaves: the checks, the encoded
// request and the record in "submitting".
struct PreparedSubmission {
    MvdanceStorageContext context;
    net::HttpClient client;
    MvdanceCreateRequest create;
    TaskRecord record;
    std::string api_key;
    std::string model_id;
    std::string owner;  // the row's owner, for the outcome's write
};

MvdanceResult<PreparedSubmission> prepare_submission(const shell::AppHandle& app,
                                                     const SubmitMvdanceVideoPayload& payload,
                                                     const MvdanceClientBuilder& builder) {
    ASSIGN_OR_RETURN(const net::WebUrl site_url, normalize_mvdance_base_url(payload.base_url));
    const std::string site_root = site_url.text();
    ASSIGN_OR_RETURN(std::string api_key, build_mvdance_bearer_header(payload.api_key));
    ASSIGN_OR_RETURN(const MvdanceValidatedRequest request,
                     validate_mvdance_snapshot(payload.snapshot, payload.project_id));
    RETURN_IF_ERROR(require_capabilities(request, site_root, api_key));
    ASSIGN_OR_RETURN(MvdanceStorageContext context, resolve_mvdance_storage_context(app, payload.project_id));
    ASSIGN_OR_RETURN(net::HttpClient client, build_mvdance_http_client(kMvdanceSubmitTimeout, builder));
    ASSIGN_OR_RETURN(std::vector<MvdancePreparedEntry> entries, prepare_references(app, request, context.project_dir));
    ASSIGN_OR_RETURN(net::StreamedForm form, request.resolution
                                                 ? build_mvdance_videos_body(request, std::move(entries))
                                                 : build_mvdance_reference_video_body(request, std::move(entries)));
    ASSIGN_OR_RETURN(MvdanceCreateRequest create, encode_mvdance_create_request(site_root, api_key, std::move(form)));
    // The model list may have been read again meanwhile.
    RETURN_IF_ERROR(require_capabilities(request, site_root, api_key));
    ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));

    SubmittingTaskInput input;
    input.attempt_id = payload.attempt_id;
    input.project_id = payload.project_id;
    input.source_node_id = payload.source_node_id;
    input.result_node_id = payload.result_node_id;
    input.base_url = site_root;
    input.fingerprint = credential_fingerprint(site_root, api_key);
    input.snapshot = payload.snapshot;
    std::string owner = mvdance_submission_owner(app);
    ASSIGN_OR_RETURN(TaskRecord record,
                     insert_mvdance_submitting_task(db, std::move(input), owner, current_unix_millis()));
    return PreparedSubmission{std::move(context), std::move(client), std::move(create), std::move(record),
                              std::move(api_key), request.model_id,  std::move(owner)};
}

// Sends the create request once and reads what came back; nothing when no
// answer arrived at all.
std::optional<MvdanceCreateAnswer> send_create_request(const net::HttpClient& client, const net::HttpRequest& request,
                                                       std::string_view api_key) {
    auto stream = client.open(request, net::process_shutdown_token());
    if (!stream) return std::nullopt;
    MvdanceCreateAnswer answer;
    answer.status = stream->status();
    answer.request_id = read_mvdance_request_id_header(stream->head(), api_key);
    auto body = read_mvdance_response_body(*stream, answer.body);
    if (!body) answer.read_error = std::move(body.error());
    return answer;
}

}  // namespace

TaskRecordPatch mvdance_submission_failure_patch(std::optional<std::string> hint, MvdanceError error) {
    TaskRecordPatch patch;
    patch.local_state = hint ? std::string(local_state::kUnknown) : std::string(local_state::kSubmissionUnknown);
    patch.task_id = std::move(hint);
    patch.last_error = mvdance_error_to_task_error(error);
    return patch;
}

TaskRecordPatch mvdance_submission_outcome(const std::optional<MvdanceCreateAnswer>& answer, std::string_view model_id,
                                           std::string_view api_key) {
    if (!answer) {
        TaskRecordPatch patch;
        patch.local_state = std::string(local_state::kSubmissionUnknown);
        // The transport's own text is dropped: it may name hosts or proxies.
        patch.last_error =
            TaskError{"submission_unknown", std::string(kSubmissionUnknownMessage), std::nullopt, std::nullopt};
        return patch;
    }
    std::optional<std::string> hint = extract_mvdance_task_id_hint(answer->body);
    TaskRecordPatch patch = [&] {
        if (answer->read_error) return mvdance_submission_failure_patch(std::move(hint), *answer->read_error);
        if (answer->status >= 200 && answer->status <= 299) {
            auto task = parse_mvdance_task_response(answer->body, std::nullopt, model_id, false, api_key);
            if (task) return std::move(*task);
            return mvdance_submission_failure_patch(std::move(hint), std::move(task.error()));
        }
        MvdanceError error = mvdance_error_new("http_error", sanitize_upstream_error_message(answer->body, api_key));
        error.status = answer->status;
        if (!hint && std::ranges::find(kRefusedStatuses, answer->status) != kRefusedStatuses.end()) {
            TaskRecordPatch refused;
            refused.local_state = std::string(local_state::kFailed);
            refused.last_error = mvdance_error_to_task_error(error);
            return refused;
        }
        return mvdance_submission_failure_patch(std::move(hint), std::move(error));
    }();
    patch.submission_request_id = answer->request_id;
    if (patch.last_error) patch.last_error->request_id = answer->request_id;
    return patch;
}

MvdanceResult<TaskRecord> submit_mvdance_video_request(const shell::AppHandle& app,
                                                       const SubmitMvdanceVideoPayload& payload,
                                                       const MvdanceClientBuilder& builder,
                                                       std::chrono::milliseconds store_deadline) {
    // First of all: a second run of the same attempt stops here, and the
    // registration goes away however this function is left.
    auto inflight = register_inflight_mvdance_submission(payload.attempt_id);
    if (!inflight) return std::unexpected(started(std::move(inflight.error()), false));
    auto prepared = prepare_submission(app, payload, builder);
    if (!prepared) return std::unexpected(started(std::move(prepared.error()), false));

    // From here on the service may have the task: outcomes are stored, not returned.
    std::optional<MvdanceCreateAnswer> answer =
        send_create_request(prepared->client, prepared->create.request, prepared->api_key);
    // The request (and any staged copy its body still held) goes now.
    prepared->create.request.body = std::monostate{};
    TaskRecordPatch outcome = mvdance_submission_outcome(answer, prepared->model_id, prepared->api_key);
    const std::optional<std::string> request_id = outcome.submission_request_id;

    const auto store_outcome = [&]() -> MvdanceResult<TaskRecord> {
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(prepared->context, app));
        return complete_mvdance_submission(db, prepared->record.attempt_id, prepared->record.revision, prepared->owner,
                                           outcome, current_unix_millis());
    };
    const auto give_up = std::chrono::steady_clock::now() + store_deadline;
    auto completed = store_outcome();
    // A stop ends the waiting: the id still goes to the answer and the log.
    while (!completed && store_may_answer_later(completed.error()) && std::chrono::steady_clock::now() < give_up &&
           !net::process_shutdown_token().cancelled()) {
        base::pause_for(kOutcomeStorePause);
        completed = store_outcome();
    }
    if (completed) return completed;
    MvdanceError error = started(attach_mvdance_request_id(std::move(completed.error()), request_id), true);
    // The service may charge for a task nobody follows: its id goes to the
    // caller and the log, so the task can still be found.
    if (outcome.task_id) {
        error.task_id = outcome.task_id;
        log::warn(kLogTarget, "Video task {} of attempt {} was taken by the service but could not be saved ({})",
                  *outcome.task_id, prepared->record.attempt_id, error.code);
    }
    return std::unexpected(std::move(error));
}

MvdanceResult<TaskRecord> submit_mvdance_video_command(const shell::AppHandle& app,
                                                       const SubmitMvdanceVideoPayload& payload,
                                                       const MvdanceClientBuilder& builder) {
    if (auto writable = ensure_mvdance_project_writable(app, payload.project_id, app.window_label()); !writable)
        return std::unexpected(started(std::move(writable.error()), false));
    ASSIGN_OR_RETURN(TaskRecord record, submit_mvdance_video_request(app, payload, builder));
    auto answer = task_record_to_json_value(app, std::move(record));
    // The task is saved and may be at the service: the page must not resend it.
    if (!answer) return std::unexpected(started(std::move(answer.error()), true));
    return answer;
}

}  // namespace quorvane::video::mvdance
