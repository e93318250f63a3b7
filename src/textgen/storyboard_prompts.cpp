/*
 * Composes the text sent to the storyboard model and makes the provider call. Both builders lay a
 * prompt out the same way: role, strict-JSON line, numbered rules, a sample of the wanted JSON,
 * then the caller's material at the end. For the writer prompt, rows pass from struct to JSON
 * object to array to indented text and are quoted after the source packet.
 * generate_storyboard_json puts the preface in front of a finished prompt and returns the reply as
 * plain text. The functions share only constants, so the one order to keep is building a prompt
 * before sending it.
 */
#include "textgen/storyboard_prompts.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

// Both prompts carry this line, yet parse_model_json_text still copes with a code fence or with
// prose around the JSON, since a model may ignore it.
constexpr std::string_view kStrictJsonLine = "Return strict JSON only. Do not add markdown. Do not explain.";

// Order matters, since add_rules numbers the entries by position. Adjacent literals join into one
// rule, so a comma must close each rule, and the declared count must match: 12 declared with 11
// given would print a bare "12. " at the end.
constexpr std::array<std::string_view, 12> kPlannerRules = {
    "Cover the whole dramatic progression of the source packet; do not skip any important action, reveal, "
    "reversal or change of space.",
    "Each row is one shootable image moment that directly serves the later image generation.",
    "Prefer continuous shot segments while the space, the axis and the interaction stay the same.",
    "Split at a clear pause, a change of view, an emotional turn, a change of space or a shift of narrative "
    "emphasis.",
    "sketch describes the visible frame, not an abstract literary summary.",
    "shotSize uses concrete values such as wide shot, medium shot, close-up, extreme close-up, over-shoulder.",
    "cameraAngle and cameraMovement are separate fields and must not be merged.",
    "blockingAction describes the characters' staging, pose, direction and motion trend in the frame.",
    "dialogueOrSound holds the spoken lines, voice-over, ambience, sound effects or silence cues that matter to "
    "the shot.",
    "characterIds, sceneId and itemIds reuse the asset names already present in the source packet whenever "
    "possible.",
    "sceneNumber is a stable short label such as 1-1, 1-2 or S1; shotNumber runs in sequence through the table.",
    "remark holds directing notes, continuity reminders or narrative emphasis for the shot.",
};

// rowId has to come back unchanged because match_prompt_items_to_rows looks for it first; its
// fallback, seq or shotNumber, is not among the keys the writer's sample asks for.
constexpr std::array<std::string_view, 9> kWriterRules = {
    "Return exactly one output object for each input row and keep rowId exactly as given.",
    "imagePrompt must be directly usable for image generation.",
    "Keep the output in the same primary language as the source packet.",
    "The prompt should read like the final \"生成提示词\" cell of a director storyboard table, not like a generic "
    "caption.",
    "For rows with several characters, state their spatial relationships clearly.",
    "For rows with a single character, state the gaze, facing direction and starting pose clearly.",
    "Describe motion as a starting frame plus a motion trend, not only as the final static result.",
    "Reuse the scene continuity, prop continuity and recognisable character features of the source packet.",
    "referenceAssetHints prefer labels like \"角色 X / 场景 Y / 物品 Z\" when the source language is Chinese.",
};

// The example is pasted in as it stands, so a string value brings its own quotes, as "1-1" does,
// while a number such as 4 stands bare.
struct SkeletonField {
    std::string_view key;
    std::string_view example;  // as JSON text
};

// The keys mirror the fields of StoryboardBlueprintRow except id and continuous, which the model
// is not asked for. A key renamed here must also be one the blueprint reader accepts, or the
// model's value gives way to a default.
constexpr std::array<SkeletonField, 16> kPlannerSkeleton = {{
    {"seq", "1"},
    {"sceneNumber", R"("1-1")"},
    {"shotNumber", R"("1")"},
    {"sketch", R"("visible frame sketch in the same primary language as the source")"},
    {"shotSize", R"("wide shot / medium shot / close-up / etc")"},
    {"cameraAngle", R"("eye level / low angle / high angle / over shoulder / etc")"},
    {"cameraMovement", R"("locked / pan / tilt / push in / pull back / handheld follow / etc")"},
    {"blockingAction", R"("what the characters are doing and how they are staged")"},
    {"dialogueOrSound", R"("spoken line, voice-over, ambience, SFX, or silence cue")"},
    {"durationSeconds", "4"},
    {"characterIds", R"(["character name"])"},
    {"sceneId", R"("scene name")"},
    {"itemIds", R"(["item name"])"},
    {"mood", R"("mood or tone")"},
    {"remark", R"("continuity note, performance note, or directing emphasis")"},
    {"assetRefs", R"(["人物 A", "场景 B", "物品 C"])"},
}};

constexpr std::array<SkeletonField, 3> kWriterSkeleton = {{
    {"rowId", R"("row-1")"},
    {"imagePrompt", R"("full image prompt")"},
    {"referenceAssetHints", R"(["角色 A", "场景 B", "物品 C"])"},
}};

// Collects lines with a newline between neighbours and none at the end. One object serves one
// prompt.
class PromptLines {
public:
    void add(std::string_view line) {
        // A flag rather than a test for empty text, so that a blank first line still counts:
        // adding "" and then "a" gives a newline followed by "a".
        if (!first_) text_ += '\n';
        first_ = false;
        text_ += line;
    }
    template <std::size_t N>
    void add_rules(const std::array<std::string_view, N>& rules) {
        for (std::size_t i = 0; i < N; ++i) add(fmt::format("{}. {}", i + 1, rules[i]));
    }
    template <std::size_t N>
    void add_skeleton(const std::array<SkeletonField, N>& fields) {
        // The brace lines go to add as plain text. Only the field lines pass through fmt::format,
        // where a lone brace would be read as part of a placeholder.
        add("{");
        add(R"(  "rows": [)");
        add("    {");
        // A comma follows each field but the last, which keeps the sample valid JSON: of 16
        // fields, i = 14 gets one and i = 15 does not.
        for (std::size_t i = 0; i < N; ++i)
            add(fmt::format(R"(      "{}": {}{})", fields[i].key, fields[i].example, i + 1 < N ? "," : ""));
        add("    }");
        add("  ]");
        add("}");
    }
    // Moves the text out and leaves first_ false, so this must be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    bool first_ = true;
};

}  // namespace

std::string build_director_planner_prompt(std::string_view content, const std::optional<std::string>& batch_label) {
    PromptLines lines;
    lines.add("You are a professional director storyboard planner for image generation.");
    lines.add(
        "Your job is to break the source packet into a director storyboard table that looks like a production-ready "
        "shot list.");
    lines.add(kStrictJsonLine);
    lines.add("");
    lines.add("Rules:");
    lines.add_rules(kPlannerRules);
    lines.add("");
    lines.add("Return this JSON structure:");
    lines.add_skeleton(kPlannerSkeleton);
    if (batch_label) {
        // A label of white space alone counts as none and adds no line. The trimmed view points
        // into batch_label, which outlives the formatting.
        if (std::string_view label = base::trim_unicode_white_space(*batch_label); !label.empty())
            lines.add(fmt::format("Batch label: {}", label));
    }
    lines.add("Source packet:");
    lines.add(base::trim_unicode_white_space(content));
    return lines.take();
}

// An empty batch still gives a full prompt, with "[]" in place of the blueprints.
std::string build_director_prompt_writer_prompt(std::string_view content,
                                                std::span<const StoryboardBlueprintRow> rows) {
    PromptLines lines;
    lines.add("You are a professional director storyboard prompt writer.");
    lines.add("Generate production-ready image prompts for the provided storyboard rows in one batch.");
    lines.add(kStrictJsonLine);
    lines.add("");
    lines.add("Rules:");
    lines.add_rules(kWriterRules);
    lines.add("");
    lines.add("Return this JSON structure:");
    lines.add_skeleton(kWriterSkeleton);
    lines.add("");
    lines.add("Source packet:");
    lines.add(base::trim_unicode_white_space(content));
    lines.add("");
    lines.add("Current row blueprints:");
    lines.add(storyboard_rows_to_indented_json(rows));
    return lines.take();
}

// The id goes out as rowId, the name the writer prompt asks to have echoed. Each key is present
// even when its value is empty, so a row without a mood shows "" and one without items shows [].
codec::Json storyboard_row_to_json(const StoryboardBlueprintRow& row) {
    return Json{
        {"rowId", row.id},
        {"seq", row.seq},
        {"sceneNumber", row.sceneNumber},
        {"shotNumber", row.shotNumber},
        {"sketch", row.sketch},
        {"shotSize", row.shotSize},
        {"cameraAngle", row.cameraAngle},
        {"cameraMovement", row.cameraMovement},
        {"blockingAction", row.blockingAction},
        {"dialogueOrSound", row.dialogueOrSound},
        {"durationSeconds", row.durationSeconds},
        {"characterIds", row.characterIds},
        {"sceneId", row.sceneId},
        {"itemIds", row.itemIds},
        {"mood", row.mood},
        {"remark", row.remark},
        {"assetRefs", row.assetRefs},
    };
}

codec::Json storyboard_rows_to_json(std::span<const StoryboardBlueprintRow> rows) {
    // Starts as an explicit array because a default Json is null, and an empty span would then
    // give null instead of [].
    Json array = Json::array();
    for (const StoryboardBlueprintRow& row : rows) array.push_back(storyboard_row_to_json(row));
    return array;
}

std::string storyboard_rows_to_indented_json(std::span<const StoryboardBlueprintRow> rows) {
    if (rows.empty()) return "[]";
    // An exception while building or writing the JSON ends in the same "[]" as an empty batch, so
    // the caller gets text in either case and no error.
    try {
        return codec::write_json_indented(storyboard_rows_to_json(rows));
    } catch (const std::exception&) {
        return "[]";
    }
}

// The provider must not be null, as it is called without a check; the shared pointer held here
// keeps it alive through the call.
base::Result<std::string> generate_storyboard_json(std::shared_ptr<const ai::AiProvider> provider,
                                                   const ScriptDirectorStoryboardStreamRequestDto& request,
                                                   std::string prompt) {
    ai::GenerateRequestDto call;
    // The preface travels inside the prompt text, set off by a blank line, so the model reads it
    // before the role line.
    call.prompt = fmt::format("{}\n\n{}", kStoryboardJsonPreface, prompt);
    call.model = request.model;
    // Empty extra parameters are treated like absent ones: the call's own field stays as it was
    // created.
    if (request.extra_params && !request.extra_params->empty()) call.extra_params = request.extra_params;
    // Asked for as text: a gateway's plain generate reads a chat answer
    // image-first and would return only a web address the JSON mentions.
    auto outcome = provider->generate_with_completion_status(std::move(call), std::nullopt);
    if (!outcome) return base::fail(outcome.error().text());
    // The text is not checked for being JSON here; turning it into a value is the work of
    // parse_model_json_text.
    return std::move(outcome->text);
}

}  // namespace quorvane::textgen
