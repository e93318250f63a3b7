/*
 * Asks the Dreamina tool how submitted tasks stand and turns its JSON answers into numbered result
 * lists. One query gives one of three outcomes: finished with the answer, pending, or failed with
 * a text. The generate command submits, then repeats such queries until no task is pending or the
 * deadline passes; the query command asks once per id. Both gather files tagged with task index
 * and position, because tasks finish in no fixed order, and number them only after sorting. One
 * failed task becomes a warning and does not stop the others.
 */
#include "dreamina/generation/results.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Applies to the generate command only; a query returns each file it finds.
constexpr std::size_t kMaxImageResults = 4;

// An answer that is no object, or has no text in gen_status, matches no word, so the caller ends
// up treating it as pending rather than failed.
bool status_is(const codec::Json& answer, std::string_view word) {
    if (!answer.is_object()) return false;
    auto status = answer.find("gen_status");
    return status != answer.end() && status->is_string() &&
           base::iequals_ascii(status->get_ref<const std::string&>(), word);
}

// Gives no value, rather than a clamped one, for anything but a whole number that fits 32 bits:
// 1024 passes, while -1, 1024.5, "1024" and 4294967296 do not.
std::optional<std::uint32_t> dimension(const codec::Json& entry, std::string_view key) {
    auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    // The JSON type stores whole numbers as either unsigned or signed, so each kind is read in its
    // own type before the range check; reading a negative one as unsigned would make it huge.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    }
    if (found->is_number_integer() && !found->is_number_unsigned() && found->get<std::int64_t>() >= 0 &&
        found->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

// Only the path is essential: without a non-blank one the entry is dropped. Any other missing or
// odd field just stays empty.
std::optional<DreaminaResultFile> parse_file(const codec::Json& entry, bool with_duration) {
    if (!entry.is_object()) return std::nullopt;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) return std::nullopt;
    auto trimmed = base::trimmed_or_none(path->get_ref<const std::string&>());
    if (!trimmed) return std::nullopt;
    DreaminaResultFile file;
    file.path = std::move(*trimmed);
    file.width = dimension(entry, "width");
    file.height = dimension(entry, "height");
    if (with_duration) {
        auto duration = entry.find("duration");
        if (duration != entry.end() && duration->is_number()) file.duration = duration->get<double>();
    }
    // "out/img_1.png" gives "img_1.png". A path ending in a separator has an empty last part and
    // one ending in ".." names a folder, so both go without a file name.
    const fs::path name = fs::path(file.path).filename();
    if (!name.empty() && name != "." && name != "..") file.file_name = name.string();
    return file;
}

// Names the id and the command for fetching the result by hand, since the task may still finish
// after the wait is over.
std::string timed_out_warning(std::string_view id) {
    return std::string(id) +
           ": timed out while waiting for Dreamina image result. You can retry later with "
           "`dreamina query_result --submit_id=" +
           std::string(id) + "`.";
}

std::string join(std::span<const std::string> texts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    return joined;
}

// The position counts usable files, not raw entries, so a dropped entry leaves no gap.
void collect(std::vector<CollectedDreaminaFile>& files, const codec::Json& answer, std::size_t task_index) {
    std::size_t position = 0;
    for (DreaminaResultFile& file : finished_answer_files(answer, "images")) {
        files.push_back({task_index, position++, std::move(file)});
    }
}

}  // namespace

// Runs the tool once and sorts its reply. Nothing is thrown away on pending, so the same call can
// be repeated with the same folder.
DreaminaQueryOutcome query_dreamina_result(const DreaminaContext& context, const fs::path& workspace,
                                           std::string_view submit_id, const fs::path& download_dir) {
    auto tools = locate_dreamina_tools(context);
    if (!tools) return DreaminaQueryFailed{std::move(tools.error())};
    const std::vector<std::string> args{"query_result", "--submit_id", std::string(submit_id), "--download_dir",
                                        to_forward_slash_path(download_dir)};
    // The time limit is for this one run and knows nothing of the caller's deadline.
    auto answer = run_dreamina_json_command(context, workspace, args, *tools, kDreaminaLongRunTimeout);
    if (!answer) {
        // The not-installed text says "not found" too, but a missing tool never
        // turns into a finished task: waiting for it would only burn the deadline.
        const bool unknown_task =
            answer.error().find("not found") != std::string::npos && answer.error() != dreamina_not_installed_text();
        if (unknown_task) return DreaminaQueryPending{};
        return DreaminaQueryFailed{std::move(answer.error())};
    }
    // The whole answer goes into the text, so whatever reason the tool gave reaches the user.
    if (status_is(*answer, "fail")) {
        return DreaminaQueryFailed{"Dreamina task " + std::string(submit_id) +
                                   " failed: " + codec::write_json(*answer)};
    }
    if (status_is(*answer, "success")) return DreaminaQueryFinished{std::move(*answer)};
    // Any other status, a missing one included, means still running; only the caller's deadline
    // ends such a task.
    return DreaminaQueryPending{};
}

// The id is trimmed before it becomes a folder name, so the same id with stray blanks leads to the
// same folder.
base::Result<fs::path> dreamina_query_dir(const DreaminaContext& context, std::string_view kind,
                                          std::string_view submit_id) {
    ASSIGN_OR_RETURN(const fs::path runtime, dreamina_runtime_dir(context));
    // The tool's id names the folder; a long one is cut to a digest.
    const fs::path folder =
        runtime / "query" / std::string(kind) / dreamina_submit_folder_name(base::trimmed_copy(submit_id));
    std::error_code error;
    file::create_directories(folder, error);
    if (error) return std::unexpected("failed to create Dreamina query dir: " + base::os_error_text(error));
    return folder;
}

std::optional<DreaminaResultFile> parse_dreamina_image_file(const codec::Json& entry) {
    return parse_file(entry, false);
}

std::optional<DreaminaResultFile> parse_dreamina_video_file(const codec::Json& entry) {
    return parse_file(entry, true);
}

// A missing or wrongly typed level gives an empty list, not an error, so a finished task without
// files cannot be told from one with a malformed answer. Durations are read only when the list is
// "videos".
std::vector<DreaminaResultFile> finished_answer_files(const codec::Json& answer, std::string_view list) {
    std::vector<DreaminaResultFile> files;
    if (!answer.is_object()) return files;
    auto result = answer.find("result_json");
    if (result == answer.end() || !result->is_object()) return files;
    auto entries = result->find(list);
    if (entries == result->end() || !entries->is_array()) return files;
    for (const codec::Json& entry : *entries) {
        if (auto file = parse_file(entry, list == "videos")) files.push_back(std::move(*file));
    }
    return files;
}

// Puts files in order of submission, whatever order the tasks finished in: if task 1 is done a
// round before task 0, its files arrive first but end up behind those of task 0.
std::vector<CollectedDreaminaFile> order_collected_files(std::vector<CollectedDreaminaFile> files) {
    std::ranges::stable_sort(files, [](const CollectedDreaminaFile& a, const CollectedDreaminaFile& b) {
        return std::tie(a.task_index, a.position) < std::tie(b.task_index, b.position);
    });
    return files;
}

std::vector<DreaminaImageResultItem> number_image_results(std::vector<CollectedDreaminaFile> files) {
    std::vector<DreaminaImageResultItem> items;
    for (CollectedDreaminaFile& collected : order_collected_files(std::move(files))) {
        DreaminaResultFile& file = collected.file;
        // The size before the insertion is the new index, so numbers run on across tasks: two
        // files from task 0 and one from task 2 get 0, 1 and 2.
        items.push_back({items.size(), std::move(file.path), file.width, file.height, std::move(file.file_name)});
    }
    return items;
}

// The timeout comes from the page and can be any 64-bit number. Adding 5000 gives start plus five
// seconds, but the largest value would overflow the clock, so it becomes the latest time point, in
// effect no deadline.
steady_clock::time_point saturating_deadline(steady_clock::time_point start, std::uint64_t timeout_ms) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - start);
    // Compared as unsigned before any conversion, because a huge timeout would turn negative as
    // signed milliseconds.
    if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return steady_clock::time_point::max();
    return start + std::chrono::milliseconds(timeout_ms);
}

DreaminaImageWait wait_for_dreamina_image_results(const DreaminaContext& context, const fs::path& workspace,
                                                  std::span<const DreaminaSubmittedTask> tasks,
                                                  steady_clock::time_point deadline) {
    DreaminaImageWait wait;
    std::vector<DreaminaSubmittedTask> pending(tasks.begin(), tasks.end());
    // The deadline is looked at only between rounds: a round that has begun still queries each
    // pending task, so the wait can overrun. With a timeout of 0 no query runs and each task is
    // reported as timed out.
    while (!pending.empty() && context.now() < deadline) {
        std::vector<DreaminaSubmittedTask> still;
        for (const DreaminaSubmittedTask& task : pending) {
            DreaminaQueryOutcome outcome = query_dreamina_result(context, workspace, task.submit_id, task.download_dir);
            if (auto* finished = std::get_if<DreaminaQueryFinished>(&outcome)) {
                collect(wait.files, finished->answer, task.index);
            } else if (std::holds_alternative<DreaminaQueryPending>(outcome)) {
                still.push_back(task);
            } else {
                // A failed task is not put back in the list, so one failure is final for this wait
                // while the other tasks go on.
                log::warn(log::targets::kCommandsDreaminaCli, "Dreamina image submit {} failed", task.submit_id);
                wait.warnings.push_back(task.submit_id + ": " + std::get<DreaminaQueryFailed>(outcome).text);
            }
        }
        pending = std::move(still);
        // The pause is skipped once nothing is pending, so the last result is not held back.
        if (!pending.empty()) context.sleep(kDreaminaPollPause);
    }
    // Tasks remain here only when the deadline ended the loop.
    for (const DreaminaSubmittedTask& task : pending) wait.warnings.push_back(timed_out_warning(task.submit_id));
    return wait;
}

base::Result<GenerateJimengDreaminaImagesResponse> generate_jimeng_dreamina_images(
    const DreaminaContext& context, const GenerateJimengDreaminaImagesPayload& payload) {
    ASSIGN_OR_RETURN(DreaminaImageSubmission submission, submit_dreamina_image_tasks(context, payload));
    // The clock starts after submission, so time spent submitting does not shorten the wait.
    const auto deadline = saturating_deadline(
        context.now(), payload.timeout_ms.value_or(static_cast<std::uint64_t>(kDreaminaImageWaitDefault.count())));
    DreaminaImageWait wait = wait_for_dreamina_image_results(context, submission.workspace, submission.tasks, deadline);
    std::vector<DreaminaImageResultItem> results = number_image_results(std::move(wait.files));
    // Cut after sorting, so the earliest tasks win: two tasks with three files each keep all three
    // of the first and one of the second, numbered 0 to 3.
    if (results.size() > kMaxImageResults) results.resize(kMaxImageResults);
    // One usable image is enough for success, and the warnings are then not part of the answer.
    // Only with none do they go into the error, together with the ids, as those tasks were
    // submitted all the same.
    if (results.empty()) {
        std::string text = "Dreamina image generation did not return any downloadable results.";
        if (!wait.warnings.empty()) text += " " + join(wait.warnings, " | ");
        return std::unexpected(with_submitted_tasks(std::move(text), submission.submit_ids));
    }
    return GenerateJimengDreaminaImagesResponse{std::move(results), std::move(submission.submit_ids)};
}

base::Result<QueryJimengDreaminaImageResultsResponse> query_jimeng_dreamina_image_results(
    const DreaminaContext& context, const QueryJimengDreaminaImageResultsPayload& payload) {
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    QueryJimengDreaminaImageResultsResponse response;
    for (const std::string& id : payload.submit_ids) {
        // Blank ids are skipped without a warning. A repeated id is kept and queried again.
        if (auto trimmed = base::trimmed_or_none(id)) response.submit_ids.push_back(std::move(*trimmed));
    }
    if (response.submit_ids.empty()) {
        return std::unexpected(std::string("At least one Dreamina image submit_id is required."));
    }
    std::vector<CollectedDreaminaFile> files;
    // The index refers to the trimmed list: for "", "a", "b" the files of "a" carry 0 and those of
    // "b" carry 1.
    for (std::size_t index = 0; index < response.submit_ids.size(); ++index) {
        const std::string& id = response.submit_ids[index];
        // Starts out as a failure, so a refused id takes the same path below as a task that
        // failed, with a log line and a warning.
        DreaminaQueryOutcome outcome = DreaminaQueryFailed{"invalid Dreamina submit_id: " + id};
        // An id from the page names a folder: one that could leave it is refused unrun.
        if (is_safe_dreamina_submit_id(id)) {
            // A folder that cannot be made ends the whole command, unlike a failed query, which
            // costs only its own id.
            ASSIGN_OR_RETURN(const fs::path folder, dreamina_query_dir(context, "image", id));
            outcome = query_dreamina_result(context, workspace, id, folder);
        }
        if (auto* finished = std::get_if<DreaminaQueryFinished>(&outcome)) {
            collect(files, finished->answer, index);
        } else if (std::holds_alternative<DreaminaQueryPending>(outcome)) {
            // A pending id is not an error and gets no warning.
            response.pending_submit_ids.push_back(id);
        } else {
            log::warn(log::targets::kCommandsDreaminaCli, "Dreamina image re-query {} failed", id);
            response.failed_submit_ids.push_back(id);
            response.warnings.push_back(id + ": " + std::get<DreaminaQueryFailed>(outcome).text);
        }
    }
    // Numbered only after the loop, so the index runs through the files of all the ids asked for.
    response.results = number_image_results(std::move(files));
    return response;
}

}  // namespace quorvane::dreamina
