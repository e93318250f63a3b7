#pragma once
// The two prompts of the director storyboard run (planning the table, then
// writing image prompts for a batch of its rows) and the one model call that
// carries either to the provider.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "textgen/requests.hpp"
#include "textgen/storyboard_blueprint.hpp"

namespace quorvane::ai {
class AiProvider;
}

namespace quorvane::textgen {

inline constexpr std::string_view kStoryboardJsonPreface =
    "You are a professional storyboard assistant. Output only the requested JSON.";

std::string build_director_planner_prompt(std::string_view content, const std::optional<std::string>& batch_label);
std::string build_director_prompt_writer_prompt(std::string_view content, std::span<const StoryboardBlueprintRow> rows);

// One object per row, keys in byte order; the continuity flag stays out. The
// page receives the same object when the row is announced.
codec::Json storyboard_row_to_json(const StoryboardBlueprintRow& row);
codec::Json storyboard_rows_to_json(std::span<const StoryboardBlueprintRow> rows);
// The rows as the indented array the prompt-writing prompt quotes.
std::string storyboard_rows_to_indented_json(std::span<const StoryboardBlueprintRow> rows);

// One call, no retry: the reply text unchanged, or the provider's error text.
[[nodiscard]] base::Result<std::string> generate_storyboard_json(
    std::shared_ptr<const ai::AiProvider> provider, const ScriptDirectorStoryboardStreamRequestDto& request,
    std::string prompt);

}  // namespace quorvane::textgen
