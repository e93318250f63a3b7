/*
 * Submits one video task, waits for its files, and looks up a task submitted earlier. Submitting
 * refuses a request whose earlier outcome is unknown, stages the references, derives mode and
 * arguments, sends, stores the submit id and makes the download folder. Generating runs that step
 * and then polls with the returned workspace, id and folder until the task finishes, fails or the
 * deadline passes. The separate query asks once per call and reports a pending or failed task as
 * an ordinary response. Once a task exists, later errors of the submission carry its id.
 */
#include "dreamina/generation/videos.hpp"

#include <cmath>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "dreamina/generation/submission.hpp"
#include "dreamina/generation/submit_cache.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/layout.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "net/paid_create.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// Returns a reference, so the payload must outlive its use; the empty list is static because a
// local one would be gone by the time the caller reads it.
const std::vector<DreaminaReferenceAssetPayload>& or_empty(
    const std::optional<std::vector<DreaminaReferenceAssetPayload>>& list) {
    static const std::vector<DreaminaReferenceAssetPayload> kNone;
    return list ? *list : kNone;
}

// The wait ends but nothing here stops the task, so the text carries the id needed to fetch the
// result later.
std::string timed_out_text(std::string_view id) {
    return "Timed out while waiting for Dreamina video result: " + std::string(id) +
           ". You can retry later with `dreamina query_result --submit_id=" + std::string(id) + "`.";
}

}  // namespace

std::vector<DreaminaVideoResultItem> dreamina_video_items(const codec::Json& answer) {
    std::vector<DreaminaVideoResultItem> items;
    for (DreaminaResultFile& file : finished_answer_files(answer, "videos")) {
        std::optional<double> duration = file.duration;
        // A NaN or infinite duration has no JSON number, so it becomes absent while the file
        // itself stays in the list.
        if (duration && !std::isfinite(*duration)) duration.reset();
        // items.size() is read before the push: the first file gets index 0, the second 1.
        items.push_back(
            {items.size(), std::move(file.path), file.width, file.height, duration, std::move(file.file_name)});
    }
    return items;
}

base::Result<DreaminaVideoSubmission> submit_dreamina_video_task(const DreaminaContext& context,
                                                                 const GenerateJimengDreaminaVideosPayload& payload) {
    if (base::is_blank(payload.prompt)) {
        return std::unexpected(std::string("Prompt is required for Dreamina video generation."));
    }
    // A request whose submission may have been taken is not sent again
    // blindly: the user looks at the service first.
    if (dreamina_submission_left_unknown(context, "video", payload.tracking_id)) {
        return std::unexpected(net::create_may_have_been_taken(
            kDreaminaSubmissionWhat, "an earlier submission of this request ended without a readable answer"));
    }
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(const fs::path runtime, dreamina_runtime_dir(context));
    // A fresh folder for each call keeps the staged files and downloads of two requests apart,
    // even under the same tracking id.
    const fs::path request = runtime / "video" / base::new_uuid_v4();
    std::error_code error;
    file::create_directories(request, error);
    if (error) {
        return std::unexpected("failed to create Dreamina video request dir: " + base::os_error_text(error));
    }
    ASSIGN_OR_RETURN(
        const auto images,
        stage_dreamina_reference_inputs(request, "images", or_empty(payload.reference_images), "jimeng-video-image"));
    ASSIGN_OR_RETURN(const auto videos,
                     stage_dreamina_reference_inputs(request, "videos", or_empty(payload.reference_videos),
                                                     "jimeng-video-reference"));
    ASSIGN_OR_RETURN(
        const auto audios,
        stage_dreamina_reference_inputs(request, "audios", or_empty(payload.reference_audios), "jimeng-video-audio"));
    // The mode depends on how many files were staged, so this must follow the staging. A
    // combination that is refused ends here, before anything is sent.
    ASSIGN_OR_RETURN(const std::string mode,
                     resolve_dreamina_video_mode(images.size(), videos.size(), audios.size(), payload.reference_mode));
    const std::vector<std::string> args = build_dreamina_video_args(payload, mode, images, videos, audios);
    auto sent = submit_dreamina_generation(context, workspace, args);
    if (!sent) {
        // A definite failure is returned without a mark, so the same tracking id can be tried
        // again. Only an unclear outcome leaves the mark that the check at the top of this
        // function looks for.
        if (!net::says_create_may_have_been_taken(sent.error())) return std::unexpected(sent.error());
        // If the mark cannot be written either, both messages are returned, since the next attempt
        // will not be held back by it.
        if (auto kept = write_dreamina_submission_unknown(context, "video", payload.tracking_id); !kept)
            return std::unexpected(sent.error() + "\n\n" + kept.error());
        return std::unexpected(sent.error());
    }
    std::string submit_id = std::move(*sent);
    // From here on the task exists at the service. This copy of the id goes into the errors below,
    // so that a local failure does not lose the task.
    const std::array submitted{submit_id};
    if (auto cached = write_dreamina_submit_cache(context, "video", payload.tracking_id, submit_id); !cached) {
        return std::unexpected(with_submitted_tasks(std::move(cached.error()), submitted));
    }
    const fs::path download = request / "downloads" / dreamina_submit_folder_name(submit_id);
    file::create_directories(download, error);
    if (error) {
        return std::unexpected(with_submitted_tasks(
            "failed to create Dreamina video download dir: " + base::os_error_text(error), submitted));
    }
    return DreaminaVideoSubmission{workspace, std::move(submit_id), download};
}

base::Result<GenerateJimengDreaminaVideosResponse> generate_jimeng_dreamina_videos(
    const DreaminaContext& context, const GenerateJimengDreaminaVideosPayload& payload) {
    ASSIGN_OR_RETURN(const DreaminaVideoSubmission submission, submit_dreamina_video_task(context, payload));
    // The clock starts after the submission, so staging and sending do not shorten the wait. With
    // a timeout of 0 the first check below already ends the call, with the task submitted and its
    // id in the text.
    const auto deadline = saturating_deadline(
        context.now(), payload.timeout_ms.value_or(static_cast<std::uint64_t>(kDreaminaVideoWaitDefault.count())));
    for (;;) {
        // The deadline is tested only between queries: one that began in time may finish late and
        // its result still counts. The pause is not shortened either, so the timeout can be
        // reported up to one pause late.
        if (context.now() >= deadline) return std::unexpected(timed_out_text(submission.submit_id));
        DreaminaQueryOutcome outcome =
            query_dreamina_result(context, submission.workspace, submission.submit_id, submission.download_dir);
        if (std::holds_alternative<DreaminaQueryPending>(outcome)) {
            context.sleep(kDreaminaPollPause);
            continue;
        }
        if (auto* failed = std::get_if<DreaminaQueryFailed>(&outcome)) return std::unexpected(std::move(failed->text));
        // std::get relies on the two checks above having dealt with the pending and failed
        // outcomes.
        auto items = dreamina_video_items(std::get<DreaminaQueryFinished>(outcome).answer);
        // A finished task without files is an error here, whereas the single query below returns
        // it as a success with an empty list.
        if (items.empty()) {
            return std::unexpected(std::string("Dreamina video generation did not return any downloadable results."));
        }
        return GenerateJimengDreaminaVideosResponse{std::move(items), submission.submit_id};
    }
}

base::Result<QueryJimengDreaminaVideoResultResponse> query_jimeng_dreamina_video_result(
    const DreaminaContext& context, const QueryJimengDreaminaVideoResultPayload& payload) {
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    // The trimmed id is used from here on: for the folder, the query, the failure prefix and the
    // response.
    const std::string id = base::trimmed_copy(payload.submit_id);
    if (id.empty()) return std::unexpected(std::string("Dreamina video submit_id is required."));
    // The id names a folder: one that could leave it is refused before any run.
    if (!is_safe_dreamina_submit_id(id)) return std::unexpected("invalid Dreamina submit_id: " + id);
    ASSIGN_OR_RETURN(const fs::path folder, dreamina_query_dir(context, "video", id));
    DreaminaQueryOutcome outcome = query_dreamina_result(context, workspace, id, folder);
    // Filled by position, so the order must follow the struct's fields: submit_id, pending,
    // status, results, warnings, failure_message.
    QueryJimengDreaminaVideoResultResponse response{id, false, "", {}, {}, std::nullopt};
    if (std::holds_alternative<DreaminaQueryPending>(outcome)) {
        response.pending = true;
        response.status = "pending";
        return response;
    }
    if (auto* failed = std::get_if<DreaminaQueryFailed>(&outcome)) {
        // Only a text with this prefix speaks of the task itself and becomes status "failed": for
        // id "abc" it must begin "Dreamina task abc failed:". Other failures concern the query, so
        // the call returns an error and says nothing about the task's state.
        if (!failed->text.starts_with("Dreamina task " + id + " failed:")) return std::unexpected(failed->text);
        response.status = "failed";
        response.warnings.push_back(failed->text);
        response.failure_message = failed->text;
        return response;
    }
    response.status = "success";
    response.results = dreamina_video_items(std::get<DreaminaQueryFinished>(outcome).answer);
    return response;
}

}  // namespace quorvane::dreamina
