#pragma once
// Reading the director storyboard model's replies: a reply text into a JSON
// value, the planning reply into table rows, a prompt-writing reply into one
// result per row of its batch. Lenient by design: every field has a list of
// accepted keys, wrong types are skipped and defaults fill the gaps. Pure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::textgen {

inline constexpr std::string_view kModelJsonParseError = "Failed to parse JSON from model response";
inline constexpr std::string_view kBlueprintMissingRows = "Storyboard blueprint response is missing rows";
inline constexpr std::string_view kBlueprintNoValidRows =
    "Storyboard blueprint response did not contain any valid rows";
// Each row costs a share of a paid prompt-writing call, so the model's reply
// alone may not decide how many follow.
inline constexpr std::size_t kMaxStoryboardBlueprintRows = 300;
inline constexpr std::string_view kReplyReadingStopped = "Storyboard reply reading stopped";
// A reply's parsed tree weighs up to some thirty times its text: a reply over
// this is refused before it is parsed. A 300-row plan is well under 1 MiB.
inline constexpr std::size_t kMaxStoryboardReplyBytes = std::size_t{8} << 20;

// Asked between elements of a long reply; true ends the work early.
using ReplyStop = std::function<bool()>;

struct StoryboardBlueprintRow {
    std::string id;
    std::string sceneNumber;
    std::string shotNumber;
    std::string sketch;
    std::string shotSize;
    std::string cameraAngle;
    std::string cameraMovement;
    std::string blockingAction;
    std::string dialogueOrSound;
    std::vector<std::string> characterIds;
    std::string sceneId;
    std::vector<std::string> itemIds;
    std::string mood;
    std::string remark;
    std::vector<std::string> assetRefs;
    double durationSeconds = 0.0;
    std::uint32_t seq = 0;
    // Continues the previous row: same scene and a shared character or item.
    bool continuous = false;
};

struct StoryboardRowPromptResult {
    std::string rowId;
    std::string imagePrompt;
    std::vector<std::string> referenceAssetHints;
};

using JsonKeys = std::initializer_list<std::string_view>;

// A reply as JSON: a leading code fence dropped, then the whole text, then
// the outermost braces, then the outermost brackets. A text over
// kMaxStoryboardReplyBytes is refused with reply_size_cap_error.
[[nodiscard]] base::Result<codec::Json> parse_model_json_text(std::string_view text);

// "Storyboard reply of N bytes is over the 8 MiB cap".
std::string reply_size_cap_error(std::size_t bytes);

// The kept rows of the planning reply, never empty and never more than
// kMaxStoryboardBlueprintRows; kReplyReadingStopped once `stop` says so.
[[nodiscard]] base::Result<std::vector<StoryboardBlueprintRow>> parse_storyboard_blueprint(const codec::Json& value,
                                                                                           const ReplyStop& stop = {});

// "Storyboard blueprint response has more than 300 rows".
std::string blueprint_row_cap_error();

// The trimmed, non-empty, distinct strings of the first key whose array
// yields any.
std::vector<std::string> collect_first_json_string_array(const codec::Json& object, JsonKeys keys);

// The first key holding a non-negative integer (its low 32 bits) or a decimal
// text with an optional "+"; else `fallback`.
std::uint32_t read_first_u32_field(const codec::Json& object, JsonKeys keys, std::uint32_t fallback);

// The duration of a row that gives none: 2.0 to 5.5 s in half seconds.
double estimate_row_duration_seconds(std::string_view sketch, std::string_view blocking_action,
                                     std::string_view dialogue_or_sound, bool continuous);

// One result per row, in the batch's order, whatever the reply holds: the
// first item whose rowId is the row's id, else the first whose seq (or
// shotNumber, 0 when absent) is the row's. Once `stop` says so the items
// left unread count as absent; the caller looks at its stop afterwards.
std::vector<StoryboardRowPromptResult> match_prompt_items_to_rows(std::span<const StoryboardBlueprintRow> rows,
                                                                  const codec::Json& reply, const ReplyStop& stop = {});

StoryboardRowPromptResult build_row_prompt_result(const codec::Json& item, const StoryboardBlueprintRow& row);

}  // namespace quorvane::textgen
