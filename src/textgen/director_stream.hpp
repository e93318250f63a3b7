#pragma once
// The director storyboard run: one planning call for the table's rows, then
// one prompt-writing call per batch of six rows, everything reported to the
// page as "script-director-storyboard-stream" events. It stores nothing and
// stops only at its checkpoints (before and after each model call, while
// reading a reply); a model call in flight runs to its own end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "textgen/requests.hpp"
#include "textgen/storyboard_blueprint.hpp"
#include "textgen/stream_records.hpp"

namespace quorvane::ai {
class AiProviderRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::textgen {

inline constexpr std::size_t DIRECTOR_PROMPT_BATCH_SIZE = 6;

struct StoryboardTableSummary {
    std::uint64_t rowCount = 0;
    std::uint64_t generatedRowCount = 0;
    double totalDurationSeconds = 0.0;  // rounded to one decimal
    std::uint64_t continuousGroupCount = 0;
    std::uint64_t groups10sCount = 0;
    std::uint64_t groups15sCount = 0;
};

StoryboardTableSummary summarize_storyboard_rows(std::span<const StoryboardBlueprintRow> rows,
                                                 std::uint64_t generated_row_count);

// Success when the table completed or the run stopped at a checkpoint; else
// the text the run ended with (its events so far stay with the page). The
// run looks at `run`'s stop before and after each model call and while it
// reads a reply; it makes its own provider object for its key.
[[nodiscard]] base::Status run_director_storyboard_stream(const shell::AppHandle& app,
                                                          const ai::AiProviderRegistry& providers,
                                                          const ScriptDirectorStoryboardStreamRequestDto& request,
                                                          const StreamRun& run);

// The background task: the run, "stream_failed" for its error, and the id
// released after that.
void run_director_storyboard_stream_task(const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
                                         const ScriptDirectorStoryboardStreamRequestDto& request,
                                         std::shared_ptr<StreamRun> run);

// Claims the id (refused while a run of it goes on), spawns the task on the
// shell's workers and answers at once. `providers` must outlive the task.
[[nodiscard]] base::Result<StreamStartResponse> start_script_director_storyboard_stream(
    const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
    ScriptDirectorStoryboardStreamRequestDto request);
void cancel_script_director_storyboard_stream(std::string_view request_id);

}  // namespace quorvane::textgen
