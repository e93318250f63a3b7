/*
 * Turns a script into a storyboard table and reports progress to the page as events. A planning
 * call yields the rows, which are announced as an outline; the rows then go out in batches, one
 * prompt-writing call per batch, with a summary after each. DirectorRun holds the state of one
 * run: the private provider, the rows and the count of finished rows. The start function claims
 * the request id and hands the work to a worker, whose task turns an error into a closing event
 * before the claim is dropped. A stop request is only a mark, which the run reads between steps.
 */
#include "textgen/director_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/registry.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/worker_pool.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/storyboard_prompts.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

// Packs rows in table order and never reorders them to fill gaps. With a limit of 10 and durations
// 4, 4, 3, the running sum reaches 8, then 11 would be over, so one group closes and 3 opens the
// next: two groups.
std::uint64_t count_packed_groups(std::span<const StoryboardBlueprintRow> rows, double limit) {
    std::uint64_t groups = 0;
    double running = 0.0;
    for (const StoryboardBlueprintRow& row : rows) {
        const double duration = row.durationSeconds;
        // The test for a running sum above zero keeps a row that is longer than the limit from
        // closing an empty group before it; such a row simply fills a group of its own.
        if (running > 0.0 && running + duration > limit) {
            ++groups;
            running = duration;
        } else {
            running += duration;
        }
    }
    // The loop counts a group only when the next one opens, so the last open group is added here.
    // No rows, or rows adding up to zero, give 0.
    if (running > 0.0) ++groups;
    return groups;
}

Json summary_payload(std::string_view request_id, const StoryboardTableSummary& summary, std::string message) {
    return Json{{"type", "summary_updated"},
                {"requestId", request_id},
                {"rowCount", summary.rowCount},
                {"generatedRowCount", summary.generatedRowCount},
                {"totalDurationSeconds", summary.totalDurationSeconds},
                {"continuousGroupCount", summary.continuousGroupCount},
                {"groups10sCount", summary.groups10sCount},
                {"groups15sCount", summary.groups15sCount},
                {"message", std::move(message)}};
}

// Serves one run only: nothing resets the rows or the finished count. It keeps references to the
// caller's app, request and stop record, so these must outlive it.
class DirectorRun {
public:
    DirectorRun(const shell::AppHandle& app, const ScriptDirectorStoryboardStreamRequestDto& request,
                const StreamRun& stop)
        : app_(app), request_(request), id_(request.request_id), stop_(stop) {}

    // Returns success for a cancelled run as well as a completed one, since the cancel event is
    // then the closing event. An error return emits nothing itself; the task function reports it.
    base::Status run(const ai::AiProviderRegistry& providers) {
        const auto started_at = std::chrono::steady_clock::now();
        // The run's own provider object: its key goes with its calls alone.
        provider_ = providers.make_private(base::trim_unicode_white_space(request_.provider));
        if (!provider_) return base::fail(fmt::format("Provider '{}' not found", request_.provider));
        // The key must be stored before the first model call below, and a refusal ends the run
        // before any event has gone out.
        if (auto stored = provider_->set_api_key(base::trimmed_copy(request_.api_key)); !stored)
            return base::fail(stored.error().text());
        record_text_model_activation(started_at, provider_->id(), request_.model);

        RETURN_IF_ERROR(emit({{"type", "stream_started"}, {"requestId", id_}, {"message", "正在准备导演分镜生成..."}}));
        ASSIGN_OR_RETURN(std::optional<std::string> plan,
                         ask(build_director_planner_prompt(request_.content, request_.batch_label)));
        // An empty optional means a stop was seen, not that the model said nothing; an empty reply
        // would go on to the parser and fail there.
        if (!plan) return cancelled();
        ASSIGN_OR_RETURN(Json plan_value, parse_model_json_text(*plan));
        auto rows = parse_storyboard_blueprint(plan_value, reply_stop());
        // The stop is looked at before the parse error because a stop makes the parser itself
        // return an error. In the other order a cancelled run would be reported as failed.
        if (stop_.stop_requested()) return cancelled();
        if (!rows) return base::fail(std::move(rows.error()));
        // From here on the rows stay put: the batches are spans into this vector, so adding or
        // removing rows during the loop below would leave them dangling.
        rows_ = std::move(*rows);

        for (const StoryboardBlueprintRow& row : rows_) {
            RETURN_IF_ERROR(emit({{"type", "outline_row_created"},
                                  {"requestId", id_},
                                  {"totalRows", rows_.size()},
                                  {"row", storyboard_row_to_json(row)}}));
        }
        RETURN_IF_ERROR(emit(summary_payload(id_, summarize_storyboard_rows(rows_, 0), "已完成分镜表骨架创建。")));

        // With 14 rows the batches start at 0, 6 and 12 and hold 6, 6 and 2 rows; the min keeps
        // the last span inside the vector.
        for (std::size_t first = 0; first < rows_.size(); first += DIRECTOR_PROMPT_BATCH_SIZE) {
            const std::size_t count = std::min(DIRECTOR_PROMPT_BATCH_SIZE, rows_.size() - first);
            ASSIGN_OR_RETURN(bool stopped, run_batch(std::span(rows_).subspan(first, count), first));
            if (stopped) return cancelled();
        }

        return emit({{"type", "stream_completed"},
                     {"requestId", id_},
                     {"rowCount", rows_.size()},
                     {"generatedAt", base::current_time_millis()},
                     {"message", "导演分镜表生成完成。"}});
    }

private:
    base::Status emit(const Json& payload) { return emit_director_storyboard_event(app_, payload); }
    base::Status cancelled() { return emit_director_stream_cancelled(app_, id_); }
    // The returned callback captures this object, so it may be used only while the run is alive.
    // Both uses pass it to a parser that finishes before the calling method goes on.
    ReplyStop reply_stop() const {
        return [this] { return stop_.stop_requested(); };
    }

    // One paid call, never begun after a stop; nothing when the run was
    // asked to stop before or during it.
    base::Result<std::optional<std::string>> ask(std::string prompt) {
        if (stop_.stop_requested()) return std::nullopt;
        ASSIGN_OR_RETURN(std::string reply, generate_storyboard_json(provider_, request_, std::move(prompt)));
        // A reply that arrives after a stop is dropped here, so no caller goes on to parse it or
        // emit rows from it.
        if (stop_.stop_requested()) return std::nullopt;
        return reply;
    }

    // True when a checkpoint saw a stop request.
    base::Result<bool> run_batch(std::span<const StoryboardBlueprintRow> batch, std::size_t first) {
        if (stop_.stop_requested()) return true;
        const std::size_t total = rows_.size();
        const std::string message =
            fmt::format("正在批量生成第 {}-{} / {} 行分镜提示词...", first + 1, first + batch.size(), total);
        // All rows of the batch are announced before the one call that serves them. Indexes are
        // 1-based across the table: in the second batch first is 6, so its first row is reported
        // as 7.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            RETURN_IF_ERROR(emit({{"type", "row_generation_started"},
                                  {"requestId", id_},
                                  {"rowId", batch[i].id},
                                  {"index", first + i + 1},
                                  {"totalRows", total},
                                  {"message", message}}));
        }
        ASSIGN_OR_RETURN(std::optional<std::string> reply,
                         ask(build_director_prompt_writer_prompt(request_.content, batch)));
        if (!reply) return true;
        ASSIGN_OR_RETURN(Json reply_value, parse_model_json_text(*reply));
        const auto results = match_prompt_items_to_rows(batch, reply_value, reply_stop());
        // Matching has no error for a stop; it just ends its pass over the items early and still
        // returns a result per row. This check keeps those half-matched results from reaching the
        // page.
        if (stop_.stop_requested()) return true;
        // There is one result per row of the batch, even where the reply named no such row, so the
        // finished count reaches the table's row count when the last batch is done.
        for (const StoryboardRowPromptResult& result : results) {
            ++generated_;
            RETURN_IF_ERROR(emit({{"type", "row_generation_completed"},
                                  {"requestId", id_},
                                  {"generatedRowCount", generated_},
                                  {"totalRows", total},
                                  {"message", fmt::format("已完成第 {} / {} 行分镜提示词。", generated_, total)},
                                  {"row",
                                   {{"rowId", result.rowId},
                                    {"imagePrompt", result.imagePrompt},
                                    {"referenceAssetHints", result.referenceAssetHints}}}}));
        }
        RETURN_IF_ERROR(emit(summary_payload(id_, summarize_storyboard_rows(rows_, generated_),
                                             fmt::format("当前已完成 {} / {} 行。", generated_, total))));
        return false;
    }

    const shell::AppHandle& app_;
    const ScriptDirectorStoryboardStreamRequestDto& request_;
    const std::string& id_;
    const StreamRun& stop_;
    std::shared_ptr<ai::AiProvider> provider_;
    std::vector<StoryboardBlueprintRow> rows_;
    std::uint64_t generated_ = 0;
};

}  // namespace

// Depends only on its arguments, so the run calls it once with 0 finished rows for the outline and
// again after each batch; only the finished count differs between those calls.
StoryboardTableSummary summarize_storyboard_rows(std::span<const StoryboardBlueprintRow> rows,
                                                 std::uint64_t generated_row_count) {
    StoryboardTableSummary summary;
    summary.rowCount = rows.size();
    summary.generatedRowCount = generated_row_count;
    double total = 0.0;
    for (const StoryboardBlueprintRow& row : rows) total += row.durationSeconds;
    // Rounds to tenths: 12.34 becomes 123.4, then 123, then 12.3. The group counts below work from
    // the unrounded durations.
    summary.totalDurationSeconds = std::round(total * 10.0) / 10.0;
    if (!rows.empty()) {
        // The first row opens a group whatever its flag, and each later row that does not continue
        // its predecessor opens another. Flags false, true, false, true give 1 + 1 = 2. The
        // emptiness check also guards subspan(1), which needs at least one row.
        summary.continuousGroupCount =
            1 + static_cast<std::uint64_t>(std::ranges::count_if(
                    rows.subspan(1), [](const StoryboardBlueprintRow& row) { return !row.continuous; }));
    }
    summary.groups10sCount = count_packed_groups(rows, 10.0);
    summary.groups15sCount = count_packed_groups(rows, 15.0);
    return summary;
}

base::Status run_director_storyboard_stream(const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
                                            const ScriptDirectorStoryboardStreamRequestDto& request,
                                            const StreamRun& run) {
    return DirectorRun(app, request, run).run(providers);
}

void run_director_storyboard_stream_task(const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
                                         const ScriptDirectorStoryboardStreamRequestDto& request,
                                         std::shared_ptr<StreamRun> run) {
    base::Status outcome = run_director_storyboard_stream(app, providers, request, *run);
    if (!outcome) {
        log::warn(kTextGenLogTarget, "Director storyboard stream {} failed: {}", request.request_id, outcome.error());
        // Nobody is left to hear about a failed emit of the failure itself.
        (void)emit_director_storyboard_event(
            app, Json{{"type", "stream_failed"}, {"requestId", request.request_id}, {"message", outcome.error()}});
    }
    // The id is free once its closing event is out, never before.
    run.reset();
}

base::Result<StreamStartResponse> start_script_director_storyboard_stream(
    const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
    ScriptDirectorStoryboardStreamRequestDto request) {
    // Claiming comes first, so a refused id returns an error before any work is spawned.
    ASSIGN_OR_RETURN(std::shared_ptr<StreamRun> run, claim_director_stream(request.request_id));
    // The response has to be built before the request is moved into the task below.
    StreamStartResponse response = write_stream_start_response(request.request_id);
    // The task owns the request and the claim and has its own copy of the app handle, while the
    // providers are held by reference. The lambda is mutable so that the claim can be moved out of
    // it and released by the task function.
    app.shell().workers().spawn_waiting(
        base::WaitLane::Network, [app, &providers, request = std::move(request), run = std::move(run)]() mutable {
            run_director_storyboard_stream_task(app, providers, request, std::move(run));
        });
    return response;
}

// Returns without waiting: the run notices the mark at its next checkpoint and emits the cancel
// event itself.
void cancel_script_director_storyboard_stream(std::string_view request_id) {
    mark_director_stream_cancelled(request_id);
}

}  // namespace quorvane::textgen
