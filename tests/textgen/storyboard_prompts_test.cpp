/*
 * Pins the exact text that the storyboard prompt builders and the row serialiser produce, and how
 * one generation call carries a prompt to a text provider. The fixed wording sits in constant line
 * lists. The planner test joins them into one string, and the writer test splits the built prompt
 * and compares line by line. The writer prompt embeds the serialiser's output, so its test takes
 * that part from the same serialiser, whose layout another test checks against a literal. The last
 * test reads back what a recording fake provider was sent.
 */
#include "textgen/storyboard_prompts.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "textgen/fake_provider.hpp"

namespace quorvane::textgen::storyboard_prompts_test {
namespace {

// Splits on '\n' and keeps empty pieces, so joining the result with '\n' gives the input back:
// "a\n\nb" yields "a", "", "b", and a trailing break yields a last empty string. Empty input gives
// one empty line, so the result has at least one element and back() is valid on it.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        // When the break is the last character, start becomes text.size(). find then returns npos
        // and substr gives an empty string instead of throwing, so the loop ends with that empty
        // line.
        start = end + 1;
    }
}

// Each element is one line of the prompt. A literal wrapped over two source lines has no comma
// between its halves; adding one would make two prompt lines and shift the counts and positions
// checked further down.
const std::vector<std::string> kPlannerHead = {
    "You are a professional director storyboard planner for image generation.",
    "Your job is to break the source packet into a director storyboard table that looks like a production-ready shot "
    "list.",
    "Return strict JSON only. Do not add markdown. Do not explain.",
    "",
    "Rules:",
};

// Follows the rules in the finished prompt, although it stands before them here. The leading empty
// string is the blank line between the last rule and the JSON shape.
const std::vector<std::string> kPlannerSkeleton = {
    "",
    "Return this JSON structure:",
    "{",
    "  \"rows\": [",
    "    {",
    "      \"seq\": 1,",
    "      \"sceneNumber\": \"1-1\",",
    "      \"shotNumber\": \"1\",",
    "      \"sketch\": \"visible frame sketch in the same primary language as the source\",",
    "      \"shotSize\": \"wide shot / medium shot / close-up / etc\",",
    "      \"cameraAngle\": \"eye level / low angle / high angle / over shoulder / etc\",",
    "      \"cameraMovement\": \"locked / pan / tilt / push in / pull back / handheld follow / etc\",",
    "      \"blockingAction\": \"what the characters are doing and how they are staged\",",
    "      \"dialogueOrSound\": \"spoken line, voice-over, ambience, SFX, or silence cue\",",
    "      \"durationSeconds\": 4,",
    "      \"characterIds\": [\"character name\"],",
    "      \"sceneId\": \"scene name\",",
    "      \"itemIds\": [\"item name\"],",
    "      \"mood\": \"mood or tone\",",
    "      \"remark\": \"continuity note, performance note, or directing emphasis\",",
    "      \"assetRefs\": [\"人物 A\", \"场景 B\", \"物品 C\"]",
    "    }",
    "  ]",
    "}",
};

// The numbers are part of the text, so an inserted rule means renumbering the ones after it and
// raising the line totals in the planner test by one.
const std::vector<std::string> kPlannerRules = {
    "1. Cover the whole dramatic progression of the source packet; do not skip any important action, reveal, "
    "reversal or change of space.",
    "2. Each row is one shootable image moment that directly serves the later image generation.",
    "3. Prefer continuous shot segments while the space, the axis and the interaction stay the same.",
    "4. Split at a clear pause, a change of view, an emotional turn, a change of space or a shift of narrative "
    "emphasis.",
    "5. sketch describes the visible frame, not an abstract literary summary.",
    "6. shotSize uses concrete values such as wide shot, medium shot, close-up, extreme close-up, over-shoulder.",
    "7. cameraAngle and cameraMovement are separate fields and must not be merged.",
    "8. blockingAction describes the characters' staging, pose, direction and motion trend in the frame.",
    "9. dialogueOrSound holds the spoken lines, voice-over, ambience, sound effects or silence cues that matter to "
    "the shot.",
    "10. characterIds, sceneId and itemIds reuse the asset names already present in the source packet whenever "
    "possible.",
    "11. sceneNumber is a stable short label such as 1-1, 1-2 or S1; shotNumber runs in sequence through the table.",
    "12. remark holds directing notes, continuity reminders or narrative emphasis for the shot.",
};

// Element i lands at index 5 + i of the writer prompt, after its five opening lines. Rules 4 and 9
// are looked up by position at the end of the writer test (3 + 5 = 8 and 8 + 5 = 13), so a rule
// inserted ahead of them moves those lookups.
const std::vector<std::string> kWriterRules = {
    "1. Return exactly one output object for each input row and keep rowId exactly as given.",
    "2. imagePrompt must be directly usable for image generation.",
    "3. Keep the output in the same primary language as the source packet.",
    "4. The prompt should read like the final \"生成提示词\" cell of a director storyboard table, not like a generic "
    "caption.",
    "5. For rows with several characters, state their spatial relationships clearly.",
    "6. For rows with a single character, state the gaze, facing direction and starting pose clearly.",
    "7. Describe motion as a starting frame plus a motion trend, not only as the final static result.",
    "8. Reuse the scene continuity, prop continuity and recognisable character features of the source packet.",
    "9. referenceAssetHints prefer labels like \"角色 X / 场景 Y / 物品 Z\" when the source language is Chinese.",
};

TEST(DirectorPlannerPrompt, LinesWithAndWithoutABatchLabel) {
    struct Case {
        std::optional<std::string> label;
        std::vector<std::string> tail;
    };
    // A missing label and a label of nothing but blanks give the same prompt, with no label line
    // at all. The bytes e3 80 80 are the ideographic space U+3000, so the blank check has to know
    // more than ASCII spaces. "  Ep 1 " loses its outer spaces and keeps the inner one.
    const Case cases[] = {
        {std::nullopt, {"Source packet:", "第一场\n  内景"}},
        {std::string(" \t\xe3\x80\x80"), {"Source packet:", "第一场\n  内景"}},
        {std::string("  Ep 1 "), {"Batch label: Ep 1", "Source packet:", "第一场\n  内景"}},
    };
    for (const Case& c : cases) {
        // The source text is trimmed at both ends, but its inner line break and the two-space
        // indent after it must survive, since indentation can carry meaning in a script.
        const std::string prompt = build_director_planner_prompt("\n\n 第一场\n  内景 \n", c.label);
        // The fixed part has 5 + 12 + 24 = 41 lines. The source heading and the two physical lines
        // of the source make 44, and a batch label makes 45. The blank label does hold a value, so
        // the expected count looks at the tail's size as well.
        std::vector<std::string> lines = split_lines(prompt);
        // The source text counts as one line here: its own line break stays.
        ASSERT_EQ(lines.size(), c.label && c.tail.size() == 3 ? 45u : 44u);
        std::vector<std::string> expected = kPlannerHead;
        expected.insert(expected.end(), kPlannerRules.begin(), kPlannerRules.end());
        expected.insert(expected.end(), kPlannerSkeleton.begin(), kPlannerSkeleton.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // Comparing the joined string rather than single lines also catches a stray break at the
        // end of the prompt. The break goes before each element except the first.
        EXPECT_EQ(prompt, [&] {
            std::string joined;
            for (std::size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
            return joined;
        }());
    }
}

// Fills some fields and leaves the rest at their defaults, so the serialised form shows both. The
// quotes in the sketch force escaping, and continuous is set so that its absence from the JSON
// means something.
StoryboardBlueprintRow sample_row(double duration) {
    StoryboardBlueprintRow row;
    row.id = "row-1";
    row.seq = 3;
    row.sceneNumber = "1-1";
    row.shotNumber = "3";
    row.sketch = "门口\"光\"";
    row.durationSeconds = duration;
    row.characterIds = {"A", "B"};
    row.continuous = true;
    return row;
}

TEST(StoryboardRowsJson, IndentedSortedAndExactNumbers) {
    const StoryboardBlueprintRow rows[] = {sample_row(4.0)};
    // Keys come out in sorted order, not in the order of the struct, and unset fields are still
    // written, as "" or []. The row's id appears as rowId, and continuous has no key. The Chinese
    // text stays raw UTF-8 while the quotes around it are escaped.
    EXPECT_EQ(storyboard_rows_to_indented_json(rows),
              "[\n"
              "  {\n"
              "    \"assetRefs\": [],\n"
              "    \"blockingAction\": \"\",\n"
              "    \"cameraAngle\": \"\",\n"
              "    \"cameraMovement\": \"\",\n"
              "    \"characterIds\": [\n"
              "      \"A\",\n"
              "      \"B\"\n"
              "    ],\n"
              "    \"dialogueOrSound\": \"\",\n"
              "    \"durationSeconds\": 4.0,\n"
              "    \"itemIds\": [],\n"
              "    \"mood\": \"\",\n"
              "    \"remark\": \"\",\n"
              "    \"rowId\": \"row-1\",\n"
              "    \"sceneId\": \"\",\n"
              "    \"sceneNumber\": \"1-1\",\n"
              "    \"seq\": 3,\n"
              "    \"shotNumber\": \"3\",\n"
              "    \"shotSize\": \"\",\n"
              "    \"sketch\": \"门口\\\"光\\\"\"\n"
              "  }\n"
              "]");
    struct Case {
        double duration;
        const char* written;
    };
    // JSON has no way to write NaN or infinity, so both become null and the array stays parseable.
    // A whole number keeps its ".0".
    const Case cases[] = {
        {2.5, "\"durationSeconds\": 2.5,"},
        {4.0, "\"durationSeconds\": 4.0,"},
        {std::numeric_limits<double>::quiet_NaN(), "\"durationSeconds\": null,"},
        {std::numeric_limits<double>::infinity(), "\"durationSeconds\": null,"},
    };
    for (const Case& c : cases) {
        const StoryboardBlueprintRow one[] = {sample_row(c.duration)};
        EXPECT_NE(storyboard_rows_to_indented_json(one).find(c.written), std::string::npos) << c.written;
    }
    EXPECT_EQ(storyboard_rows_to_indented_json({}), "[]");
}

TEST(DirectorPromptWriterPrompt, ThirtyOneLinesWithTheRowsLast) {
    const StoryboardBlueprintRow rows[] = {sample_row(2.5), sample_row(4.0)};
    const std::string rows_json = storyboard_rows_to_indented_json(rows);
    const std::string prompt = build_director_prompt_writer_prompt("  源文本\n", rows);
    // Has to hold before the row array is cut off by length: if the prompt did not end with
    // rows_json, the cut would fall in the wrong place.
    ASSERT_TRUE(prompt.ends_with("\nCurrent row blueprints:\n" + rows_json));
    // With the row array taken as one line, the prompt has 31.
    std::vector<std::string> lines = split_lines(prompt.substr(0, prompt.size() - rows_json.size()));
    // The shortened prompt ends in a line break, so split_lines left an empty last element, and
    // the multi-line array takes its slot. The total is 5 opening lines, 9 rules and 17 lines
    // after them, 31 in all.
    lines.back() = rows_json;
    ASSERT_EQ(lines.size(), 31u);
    std::vector<std::string> expected = {
        "You are a professional director storyboard prompt writer.",
        "Generate production-ready image prompts for the provided storyboard rows in one batch.",
        "Return strict JSON only. Do not add markdown. Do not explain.",
        "",
        "Rules:",
    };
    expected.insert(expected.end(), kWriterRules.begin(), kWriterRules.end());
    const std::vector<std::string> rest = {
        "",
        "Return this JSON structure:",
        "{",
        "  \"rows\": [",
        "    {",
        "      \"rowId\": \"row-1\",",
        "      \"imagePrompt\": \"full image prompt\",",
        "      \"referenceAssetHints\": [\"角色 A\", \"场景 B\", \"物品 C\"]",
        "    }",
        "  ]",
        "}",
        "",
        "Source packet:",
        "源文本",
        "",
        "Current row blueprints:",
        rows_json,
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    EXPECT_NE(lines[8].find("\"生成提示词\""), std::string::npos);
    EXPECT_NE(lines[13].find("\"角色 X / 场景 Y / 物品 Z\""), std::string::npos);
}

TEST(GenerateStoryboardJson, OneTextCallWithThePrefaceAndNoLimits) {
    auto provider = std::make_shared<test::FakeStatusProvider>("p");
    // Here "rows" is a string where the prompts ask for an array, and the reply is still expected
    // back unchanged. A successful result therefore says nothing about the shape of the JSON.
    provider->answer = R"({"rows": "see https://example.invalid/a.png"})";
    ScriptDirectorStoryboardStreamRequestDto request;
    request.model = " m ";
    request.temperature = 0.5f;
    // Set so that the check on limits further down proves something: the provider is expected to
    // see no token limit in spite of this value.
    request.max_tokens = 100;
    request.extra_params = ExtraParams{};
    auto reply = generate_storyboard_json(provider, request, "PROMPT");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, provider->answer);
    ASSERT_EQ(provider->requests.size(), 1u);
    const ai::GenerateRequestDto& sent = provider->requests[0];
    EXPECT_EQ(sent.prompt, "You are a professional storyboard assistant. Output only the requested JSON.\n\nPROMPT");
    EXPECT_EQ(sent.model, " m ");
    EXPECT_EQ(sent.size, "");
    EXPECT_EQ(sent.aspect_ratio, "");
    EXPECT_FALSE(sent.reference_images);
    EXPECT_FALSE(sent.extra_params) << "an empty map is sent as none";
    EXPECT_EQ(provider->limits, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));

    // Unlike the empty map above, a filled one reaches the provider as it is.
    request.extra_params = ExtraParams{{"newapi_config", codec::Json{{"k", 1}}}};
    // The failure comes back as text with its kind in front. The request count then goes from one
    // to two, so a refused call is not tried again.
    provider->failure = ai::AiError::provider("refused").refused(400);
    auto failed = generate_storyboard_json(provider, request, "P");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Provider error: refused");
    ASSERT_EQ(provider->requests.size(), 2u);
    EXPECT_EQ(provider->requests[1].extra_params, request.extra_params);
}

}  // namespace
}  // namespace quorvane::textgen::storyboard_prompts_test
