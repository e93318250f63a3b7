/*
 * Follows a model's storyboard reply from raw text to image prompts: the text is parsed leniently,
 * rows are read from the JSON, and the items of a prompt reply are matched back to those rows. Row
 * reading is tested both whole and through its helpers for numbers, name lists and durations, the
 * first two of which take keys in order of preference. A row's id and default numbers come from
 * its place in the reply, its continuity from the row kept before it. Size caps and stop callbacks
 * limit the work on long replies.
 */
#include "textgen/storyboard_blueprint.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "codec/value.hpp"

namespace quorvane::textgen::storyboard_blueprint_test {
namespace {

using codec::Json;

// For inputs that are valid JSON as written; replies with text or fences around them go through
// parse_model_json_text.
Json parse(std::string_view text) {
    return codec::parse_json(text).value();
}

TEST(ParseModelJsonText, FencesWholeTextAndSlices) {
    struct Case {
        const char* reply;
        const char* json;  // written compactly; empty: the parse error
    };
    // After the fences are stripped, text that does not parse whole is cut from the first opening
    // brace to the last closing one, then likewise for brackets. In "{broken} and [3]" the brace
    // slice fails to parse and the bracket slice gives [3]. In "} nothing {" the closing brace
    // comes first, so there is nothing to cut. The bytes \xe3\x80\x80 are the wide space U+3000,
    // trimmed like an ordinary one, and several closing fences in a row are removed.
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"```\n[1,2]\n```", "[1,2]"},
        {"\xe3\x80\x80 ```json{\"a\":1}``````  ", R"({"a":1})"},
        {"```JSON\n{\"a\":1}\n```", R"({"a":1})"},  // the tag stays and the brace slice reads it
        {"Here you go: {\"a\": {\"b\": 2}} hope it helps", R"({"a":{"b":2}})"},
        {"list: [1, 2] done", "[1,2]"},
        {"{\"a\":1}```", R"({"a":1})"},  // no leading fence: trailing ones stay, the slice reads it
        {"} nothing {", ""},
        {"not json at all", ""},
        {"", ""},
        {"```", ""},
        {"{broken} and [3]", "[3]"},
        {"\"just a string\"", "\"just a string\""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_model_json_text(c.reply);
        if (*c.json == '\0') {
            // Must be fatal, since the next line reads the error, which exists only after a
            // failure.
            ASSERT_FALSE(parsed) << c.reply;
            EXPECT_EQ(parsed.error(), "Failed to parse JSON from model response");
            continue;
        }
        ASSERT_TRUE(parsed) << c.reply;
        // Written back compactly, so the comparison does not depend on the reply's own spacing.
        EXPECT_EQ(codec::write_json(*parsed), c.json) << c.reply;
    }
}

// A reply's parsed tree weighs many times its text, so the text is
// measured before it is parsed: the cap itself parses, a byte more is refused.
TEST(ParseModelJsonText, RefusesATextOverTheCapBeforeParsingIt) {
    // The 8 bytes taken off are the wrapping: six before the x's and two after them.
    const std::string at_cap = R"({"a":")" + std::string(kMaxStoryboardReplyBytes - 8, 'x') + R"("})";
    ASSERT_EQ(at_cap.size(), kMaxStoryboardReplyBytes);
    EXPECT_TRUE(parse_model_json_text(at_cap));
    // A trailing space is harmless to JSON, so only the length can be the reason for the refusal.
    const auto over = parse_model_json_text(at_cap + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Storyboard reply of 8388609 bytes is over the 8 MiB cap");
}

TEST(ParseStoryboardBlueprint, RefusesRepliesWithoutRowsOrUsableRows) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A missing list and a list without usable rows are separate errors. A bare array at the top
    // is not taken as the rows, nor is an object under "rows". In the last case all five entries
    // drop out: three are not objects, one has only a shot size and dialogue, and one has a blank
    // sketch.
    const Case cases[] = {
        {R"([{"sketch":"a"}])", "Storyboard blueprint response is missing rows"},
        {R"({"rows":{"sketch":"a"}})", "Storyboard blueprint response is missing rows"},
        {R"({"data":[]})", "Storyboard blueprint response is missing rows"},
        {R"({"rows":[]})", "Storyboard blueprint response did not contain any valid rows"},
        {R"({"rows":[1,"x",null,{"shotSize":"wide","dialogueOrSound":"hi"},{"sketch":"  "}]})",
         "Storyboard blueprint response did not contain any valid rows"},
    };
    for (const Case& c : cases) {
        auto rows = parse_storyboard_blueprint(parse(c.json));
        ASSERT_FALSE(rows) << c.json;
        EXPECT_EQ(rows.error(), c.error) << c.json;
    }
}

// Each kept row is followed by the given number of rows with only a mood, which the parser drops.
// 300 kept with one dropped after each makes 600 entries.
Json rows_reply(std::size_t kept, std::size_t dropped_between = 0) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < kept; ++i) {
        rows.push_back({{"sketch", "s" + std::to_string(i)}});
        for (std::size_t d = 0; d < dropped_between; ++d) rows.push_back({{"mood", "unusable"}});
    }
    return Json{{"rows", rows}};
}

TEST(ParseStoryboardBlueprint, KeptRowsAreCappedAndDroppedOnesDoNotCount) {
    ASSERT_EQ(kMaxStoryboardBlueprintRows, 300u);
    const auto at_cap = parse_storyboard_blueprint(rows_reply(300, 1));
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ(at_cap->size(), 300u);
    // The last kept row is entry 599 of 600; ids count dropped entries too, while the cap does
    // not.
    EXPECT_EQ(at_cap->back().id, "row-599");
    // 301 is the first count over the cap. The far larger one gets the same message, which names
    // the cap and not the count.
    for (std::size_t kept : {301u, 50'000u}) {
        const auto over = parse_storyboard_blueprint(rows_reply(kept));
        ASSERT_FALSE(over) << kept;
        EXPECT_EQ(over.error(), "Storyboard blueprint response has more than 300 rows") << kept;
    }
}

TEST(ParseStoryboardBlueprint, AStopEndsTheReadingBetweenRows) {
    int asked = 0;
    // The callback says no three times and yes on the fourth, so ten rows are not read to the end.
    const auto rows = parse_storyboard_blueprint(rows_reply(10), [&asked] { return ++asked > 3; });
    ASSERT_FALSE(rows);
    // A stop gives an error, not the rows read so far.
    EXPECT_EQ(rows.error(), kReplyReadingStopped);
    // Not asked again once it has said stop.
    EXPECT_EQ(asked, 4);
}

// Hundreds of thousands of names, half of them repeated, in linear time: a
// quadratic search takes minutes here (the limit is generous for a loaded
// machine; idle, this takes well under a second).
TEST(ParseStoryboardBlueprint, LongNameListsAreReadInLinearTime) {
    constexpr std::size_t kNames = 300'000;
    Json names = Json::array();
    // The index wraps at 150,000, so every name appears twice, the second time far from the first.
    for (std::size_t i = 0; i < kNames; ++i) names.push_back("n" + std::to_string(i % (kNames / 2)));
    // Two rows in the same scene with the same long list, so the continuity check has to compare
    // the lists as well.
    Json reply = {{"rows", Json::array({{{"sketch", "a"}, {"sceneId", "s"}, {"characterIds", names}},
                                        {{"sketch", "b"}, {"sceneId", "s"}, {"characterIds", names}}})}};
    const auto started = std::chrono::steady_clock::now();
    const auto rows = parse_storyboard_blueprint(reply);
    ASSERT_TRUE(rows);
    // The empty item has no hints of its own, so they are built from the row's names, and that
    // work falls within the measured time too.
    const auto hints = build_row_prompt_result(Json::object(), rows->front()).referenceAssetHints;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(rows->front().characterIds.size(), kNames / 2);
    EXPECT_EQ(rows->front().characterIds[1], "n1");
    EXPECT_TRUE((*rows)[1].continuous);
    // 150,000 distinct characters plus one hint for the scene.
    EXPECT_EQ(hints.size(), kNames / 2 + 1);
}

TEST(ParseStoryboardBlueprint, KeyListsDefaultsAndNumbering) {
    // "rows" is 5 and not an array, so the search goes on to lineBlueprints. The first two entries
    // are dropped, which leaves entries 3 and 4 as the kept rows.
    auto rows = parse_storyboard_blueprint(parse(R"({"rows": 5, "lineBlueprints": [
        {"shotSize": "wide", "dialogueOrSound": "only these"},
        "not an object",
        {"remark": "  beat  ", "sceneNumber": 7, "sceneLabel": " 2-1 ", "comicText": "ignored?",
         "shotNumber": 7, "camera": "pan", "cameraHint": "", "action": "runs", "tone": "dark",
         "characterNames": ["A", "A ", "", 3, "B"], "characterIds": ["  "],
         "mentionedMaterials": ["m"], "durationSeconds": "abc", "duration": 3},
        {"frameDescription": "frame", "seq": "+12", "shotNo": "x", "sceneName": "hall", "itemIds": ["cup"],
         "notes": "n", "rhythmDuration": "2.5"}
    ]})"));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    const StoryboardBlueprintRow& third = (*rows)[0];
    // Numbered by place in the reply, not among the kept rows.
    EXPECT_EQ(third.id, "row-3");
    // The trimmed sceneLabel is used although sceneNumber is present as the number 7.
    EXPECT_EQ(third.sceneNumber, "2-1");
    EXPECT_EQ(third.seq, 7u);
    // A JSON number is accepted for this text field and written out as digits.
    EXPECT_EQ(third.shotNumber, "7");
    // There is no sketch key, so comicText supplies the sketch.
    EXPECT_EQ(third.sketch, "ignored?");
    // The empty cameraHint is passed over in favour of camera.
    EXPECT_EQ(third.cameraMovement, "pan");
    EXPECT_EQ(third.blockingAction, "runs");
    EXPECT_EQ(third.mood, "dark");
    EXPECT_EQ(third.remark, "beat");
    // characterIds holds only a blank, so characterNames is read instead. "A " trims to a repeat
    // of "A", and the empty text and the 3 are dropped.
    EXPECT_EQ(third.characterIds, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(third.assetRefs, (std::vector<std::string>{"m"}));
    // "abc" is no number, so the search moves on to duration.
    EXPECT_EQ(third.durationSeconds, 3.0);
    EXPECT_FALSE(third.continuous);
    const StoryboardBlueprintRow& fourth = (*rows)[1];
    EXPECT_EQ(fourth.id, "row-4");
    // Without a scene label or number the entry's place gives S4; sceneName fills sceneId instead.
    EXPECT_EQ(fourth.sceneNumber, "S4");
    EXPECT_EQ(fourth.seq, 12u);
    EXPECT_EQ(fourth.shotNumber, "x");
    EXPECT_EQ(fourth.sketch, "frame");
    EXPECT_EQ(fourth.sceneId, "hall");
    EXPECT_EQ(fourth.itemIds, (std::vector<std::string>{"cup"}));
    EXPECT_EQ(fourth.remark, "n");
    EXPECT_EQ(fourth.durationSeconds, 2.5);
}

TEST(ReadFirstU32Field, Table) {
    struct Case {
        const char* object;
        std::uint32_t expected;
    };
    // Numbers and texts are treated differently at the edge of the range. A JSON integer keeps its
    // low 32 bits: 4294967301 is 4294967296 + 5 and reads as 5. The same kind of overflow in a
    // text is refused, as are signs without digits and inner spaces. Floating point numbers are
    // refused even when whole, such as 3.0. A refused value moves the search to the next key, so
    // "-1" followed by shotNumber 8 gives 8.
    const Case cases[] = {
        {R"({"seq": 5})", 5},
        {R"({"seq": "+12"})", 12},
        {R"({"seq": " 42 "})", 42},
        {R"({"seq": "-1", "shotNumber": 8})", 8},
        {R"({"seq": 1.5, "shotNumber": "3"})", 3},
        {R"({"seq": 3.0})", 99},
        {R"({"seq": 1e2})", 99},
        {R"({"seq": -4})", 99},
        {R"({"seq": 4294967296})", 0},
        {R"({"seq": 4294967301})", 5},
        {R"({"seq": "4294967295"})", 4294967295u},
        {R"({"seq": "4294967296"})", 99},
        {R"({"seq": "+"})", 99},
        {R"({"seq": "-"})", 99},
        {R"({"seq": ""})", 99},
        {R"({"seq": "1 2"})", 99},
        {R"({"seq": "++1"})", 99},
        {R"({"seq": true, "shotNumber": null})", 99},
        {R"({"seq": 18446744073709551615})", 4294967295u},
        {R"([1])", 99},
    };
    // No case contains 99, so that result means neither key gave a number.
    for (const Case& c : cases)
        EXPECT_EQ(read_first_u32_field(parse(c.object), {"seq", "shotNumber"}, 99), c.expected) << c.object;
}

TEST(CollectFirstJsonStringArray, FirstKeyThatYieldsAnyText) {
    struct Case {
        const char* object;
        std::vector<std::string> expected;
    };
    // Texts are trimmed, then blanks, repeats and non-texts are dropped, keeping the order of
    // first appearance. A key whose list comes out empty is passed over like one that is not an
    // array. Lists from different keys are not merged.
    const Case cases[] = {
        {R"({"a": [" x ", "x", "y", "", 1, null]})", {"x", "y"}},
        {R"({"a": [], "b": ["z"]})", {"z"}},
        {R"({"a": ["  "], "b": "not an array", "c": ["w"]})", {"w"}},
        {R"({"a": "x"})", {}},
        {R"({})", {}},
        {R"("x")", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(collect_first_json_string_array(parse(c.object), {"a", "b", "c"}), c.expected) << c.object;
}

TEST(RowDurations, SearchAndEstimate) {
    struct Case {
        const char* fields;  // merged into a row with the sketch "abcde"
        double expected;
    };
    // The estimate for this row is 2.5: 2 for a short sketch and 0.5 for being the first row. A
    // number in a text may have a plus sign, an exponent, or digits on just one side of the point,
    // but not a hex prefix. A true is skipped like a bad text.
    const Case cases[] = {
        {R"("durationSeconds": 0, "duration": 5)", 2.5},      // 0 ends the search: estimate
        {R"("durationSeconds": "abc", "duration": 5)", 5.0},  // a bad text falls through
        {R"("durationSeconds": -3, "duration": 5)", 2.5},
        {R"("durationSeconds": " 1.25 ")", 1.25},
        {R"("duration": "+2")", 2.0},
        {R"("duration": "1e0")", 1.0},
        {R"("duration": "nan")", 2.5},
        {R"("duration": "inf")", 2.5},  // a non-finite duration is estimated too
        {R"("duration": "1e999")", 2.5},
        {R"("duration": true, "rhythmDuration": "4")", 4.0},
        {R"("duration": ".5")", 0.5},
        {R"("duration": "5.")", 5.0},
        {R"("duration": ".")", 2.5},
        {R"("duration": "0x10")", 2.5},
        {"", 2.5},
    };
    for (const Case& c : cases) {
        std::string text = R"({"rows":[{"sketch":"abcde")";
        // The comma goes in only when there are fields, since a trailing one would be invalid
        // JSON.
        if (*c.fields != '\0') text += std::string(",") + c.fields;
        text += "}]}";
        auto rows = parse_storyboard_blueprint(parse(text));
        ASSERT_TRUE(rows) << text;
        EXPECT_EQ(rows->front().durationSeconds, c.expected) << c.fields;
    }
}

TEST(EstimateRowDuration, Table) {
    const std::string thirty(30, 'x');
    struct Case {
        std::string sketch;
        const char* blocking;
        const char* dialogue;
        bool continuous;
        double expected;
    };
    // With no other text and continuity set, up to 12 characters of sketch give 2 seconds, 13 to
    // 28 give 3, and 29 gives 4. Not being continuous adds 0.5, and so does the blocking text "a":
    // 2 + 0.5 + 0.5 = 3.0 in the last case. In the first case 30 characters give 4, and the
    // blocking, the dialogue and the new group add 1.5.
    const Case cases[] = {
        {thirty, "walks", "hello", false, 5.5},
        {"abcde", "", "", true, 2.0},
        {"", "", "", true, 2.0},
        {std::string(12, 'x'), "", "", true, 2.0},
        {std::string(13, 'x'), "", "", true, 3.0},
        {std::string(28, 'x'), "", "", true, 3.0},
        {std::string(29, 'x'), "", "", true, 4.0},
        // Characters, not bytes: 13 three-byte characters are 13.
        {"一二三四五六七八九十一二三", "", "", true, 3.0},
        {"一二三四五六七八九十一二", "a", "", false, 3.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimate_row_duration_seconds(c.sketch, c.blocking, c.dialogue, c.continuous), c.expected)
            << c.sketch;
}

TEST(ParseStoryboardBlueprint, ContinuityAgainstThePreviousKeptRow) {
    // A row is continuous when its scene equals that of the previous kept row and they share a
    // character or an item. Row b shares A with a, both without a scene. Row c is compared with b,
    // since the dropped row between them does not count, and Z is not in b. Row d shares Z but
    // changes scene. Row e has the same scene after trimming but nothing in common with d. Row f
    // shares the cup with e.
    auto rows = parse_storyboard_blueprint(parse(R"({"rows": [
        {"sketch": "a", "characterIds": ["A"]},
        {"sketch": "b", "characterIds": ["B", "A"]},
        {"shotSize": "dropped", "characterIds": ["Z"]},
        {"sketch": "c", "characterIds": ["Z"], "itemIds": []},
        {"sketch": "d", "sceneId": "hall", "characterIds": ["Z"]},
        {"sketch": "e", "sceneId": " hall ", "itemIds": ["cup"], "characterIds": ["Y"]},
        {"sketch": "f", "sceneId": "hall", "itemIds": ["cup"], "characterIds": ["X"]}
    ]})"));
    ASSERT_TRUE(rows);
    std::vector<bool> flags;
    for (const auto& row : *rows) flags.push_back(row.continuous);
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false, false, false, true}));
    // The first row gets the half second for starting a group; continuous ones do not.
    EXPECT_EQ((*rows)[0].durationSeconds, 2.5);
    // The same short sketch, but without the half second for a new group.
    EXPECT_EQ((*rows)[1].durationSeconds, 2.0);
}

// Three rows whose ids and numbers agree. The first has no names at all, the second has
// characters, a scene and items, and the third only an asset reference, so each takes a different
// path to its hints.
std::vector<StoryboardBlueprintRow> batch_rows() {
    std::vector<StoryboardBlueprintRow> rows(3);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        rows[i].id = "row-" + std::to_string(i + 1);
        rows[i].seq = i + 1;
    }
    rows[1].characterIds = {"A"};
    rows[1].sceneId = "B";
    rows[1].itemIds = {"C", "D"};
    rows[2].assetRefs = {"ref"};
    return rows;
}

TEST(MatchPromptItemsToRows, OneResultPerRowWhateverTheReply) {
    struct Case {
        const char* reply;
        std::vector<std::string> prompts;  // per row
    };
    // The "rows" array is preferred, and "items" is read only when "rows" is not an array, so the
    // "never" item is not seen. Ids are trimmed before they are compared, and a number given as
    // text matches too. A prompt that is not text, such as 5, counts as empty. In the last case
    // the one item matches row 1 by its number and row 2 by its id.
    const Case cases[] = {
        {R"({"items": [{"row_id": " row-2 ", "imagePrompt": " x "}]})", {"", "x", ""}},
        {R"({"rows": [{"rowId": "row-3", "imagePrompt": "c"}, {"seq": 1, "imagePrompt": "a"}],
             "items": [{"rowId": "row-2", "imagePrompt": "never"}]})",
         {"a", "", "c"}},
        // An exact id beats an earlier item that only shares the number.
        {R"([{"shotNumber": "2", "imagePrompt": "b"}, {"rowId": "row-2", "imagePrompt": "later"}])", {"", "later", ""}},
        // The id wins only when it matches; a wrong id falls back to the number.
        {R"([{"rowId": "row-9", "seq": 3, "imagePrompt": "by seq"}])", {"", "", "by seq"}},
        {R"({"rows": "x", "items": [{"rowId": "row-1", "imagePrompt": 5}]})", {"", "", ""}},
        {R"({"other": 1})", {"", "", ""}},
        {R"("text")", {"", "", ""}},
        {R"([])", {"", "", ""}},
        // One item may serve several rows.
        {R"([{"seq": "1", "rowId": "row-2", "imagePrompt": "shared"}])", {"shared", "shared", ""}},
    };
    const auto rows = batch_rows();
    for (const Case& c : cases) {
        auto results = match_prompt_items_to_rows(rows, parse(c.reply));
        // Fatal, because the loop below indexes the results by row.
        ASSERT_EQ(results.size(), rows.size()) << c.reply;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The id comes from the row, so it is right even when the reply names none or a wrong
            // one.
            EXPECT_EQ(results[i].rowId, rows[i].id);
            EXPECT_EQ(results[i].imagePrompt, c.prompts[i]) << c.reply << " row " << i;
        }
    }
}

TEST(MatchPromptItemsToRows, ShotsNumberedPerSceneGetThePromptOfTheirOwnId) {
    // Scene 1 has shots 1 and 2, scene 2 starts again at 1.
    std::vector<StoryboardBlueprintRow> rows(4);
    // Rows 1 and 3 share the number 1, so matching by number alone would give both the prompt
    // "one". Row 4 has no item with its id and takes the one numbered 3, despite that item's id
    // row-9.
    const std::uint32_t seqs[] = {1, 2, 1, 3};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = "row-" + std::to_string(i + 1);
        rows[i].seq = seqs[i];
    }
    const auto results = match_prompt_items_to_rows(rows, parse(R"({"rows": [
        {"rowId": "row-1", "seq": 1, "imagePrompt": "one"},
        {"rowId": "row-2", "seq": 2, "imagePrompt": "two"},
        {"rowId": "row-3", "seq": 1, "imagePrompt": "three"},
        {"rowId": "row-9", "seq": 3, "imagePrompt": "by number"}]})"));
    std::vector<std::string> prompts;
    for (const auto& result : results) prompts.push_back(result.imagePrompt);
    EXPECT_EQ(prompts, (std::vector<std::string>{"one", "two", "three", "by number"}));
}

TEST(MatchPromptItemsToRows, AStopLeavesTheUnreadItemsAbsent) {
    const auto rows = batch_rows();
    int asked = 0;
    const auto results = match_prompt_items_to_rows(
        rows, parse(R"([{"rowId": "row-1", "imagePrompt": "a"}, {"rowId": "row-2", "imagePrompt": "b"}])"),
        [&asked] { return ++asked > 1; });
    // Unlike row parsing, a stop here is no error: there is still one result per row, with an
    // empty prompt where no item was read.
    ASSERT_EQ(results.size(), rows.size());
    EXPECT_EQ(results[0].imagePrompt, "a");
    EXPECT_EQ(results[1].imagePrompt, "");
}

TEST(MatchPromptItemsToRows, ANumberlessItemCountsAsZero) {
    std::vector<StoryboardBlueprintRow> rows(1);
    rows[0].id = "row-1";
    rows[0].seq = 0;
    // The item has neither id nor number, so it can match only a row whose own number is 0, as set
    // above.
    auto results = match_prompt_items_to_rows(rows, parse(R"([{"imagePrompt": "zero"}])"));
    EXPECT_EQ(results[0].imagePrompt, "zero");
}

TEST(BuildRowPromptResult, HintFallbacks) {
    const auto rows = batch_rows();
    struct Case {
        const char* item;
        std::size_t row;
        std::vector<std::string> hints;
    };
    // Hints come from the first source that has any: the item's own list, trimmed and without
    // repeats, then the row's asset references, then its names. Names are labelled 人物 for
    // characters, 场景 for the scene and 物品 for items, in that order. A row with none of these gets
    // an empty list.
    const Case cases[] = {
        {R"({"referenceAssetHints": [" h ", "h"]})", 1, {"h"}},
        {R"({"referenceAssetHints": ["  "]})", 2, {"ref"}},
        {R"({})", 1, {"人物 A", "场景 B", "物品 C", "物品 D"}},
        {R"({})", 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_row_prompt_result(parse(c.item), rows[c.row]).referenceAssetHints, c.hints) << c.item;

    // The same fallback on a row that came through the parser, where "A " has already been merged
    // into "A" and so gives a single hint.
    auto parsed = parse_storyboard_blueprint(
        parse(R"({"rows":[{"sketch":"s","characterIds":["A","A "],"sceneId":"B","itemIds":["C"]}]})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(build_row_prompt_result(Json::object(), parsed->front()).referenceAssetHints,
              (std::vector<std::string>{"人物 A", "场景 B", "物品 C"}));
}

}  // namespace
}  // namespace quorvane::textgen::storyboard_blueprint_test
