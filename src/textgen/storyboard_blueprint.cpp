/*
 * Reads the storyboard replies of a language model, which may be wrapped in prose or code fences
 * and may use varying field names. Text is first turned into a JSON value; a planning reply then
 * becomes a list of rows with defaults and estimates filled in, and a prompt-writing reply is
 * matched back to those rows by id or number. Lookups try a list of alternative keys in order of
 * preference and treat a wrong type like a missing field. The loops over reply elements ask the
 * stop callback as they go, and row ids assigned in the first stage are what the second stage
 * matches on.
 */
#include "textgen/storyboard_blueprint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

constexpr std::string_view kFence = "```";

// Returns a pointer into the given value, valid only as long as that value lives. Null means no
// object or no such key; a key holding JSON null still gives a pointer, so callers must test the
// type.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json* member_array(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

// The trimmed text of the first key holding a non-blank string, else empty.
std::string first_text(const Json& object, JsonKeys keys) {
    // A non-string value is passed over, not converted: a numeric first key lets the next key
    // supply the text.
    for (std::string_view key : keys) {
        const Json* value = member(object, key);
        if (value == nullptr || !value->is_string()) continue;
        std::string_view text = base::trim_unicode_white_space(value->get_ref<const std::string&>());
        if (!text.empty()) return std::string(text);
    }
    return {};
}

std::optional<Json> parse_whole(std::string_view text) {
    auto parsed = codec::parse_json_counted(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Cuts from the first opening to the last closing character, so text around the JSON is ignored:
// 'Sure: {"rows":[]} Done.' gives '{"rows":[]}'. A stray brace in the surrounding prose widens the
// cut and makes the parse fail.
std::optional<Json> parse_between(std::string_view text, char open, char close) {
    const std::size_t first = text.find(open);
    const std::size_t last = text.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
    return parse_whole(text.substr(first, last - first + 1));
}

// A decimal float as the model's texts write it: an optional sign, digits with
// an optional point and exponent, or inf, infinity and nan in any case.
std::optional<double> parse_float_text(std::string_view text) {
    // The sign is taken off by hand because from_chars does not accept a leading plus. A second
    // sign then fails the digit scan, so "+-5" is refused.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (base::iequals_ascii(text, "inf") || base::iequals_ascii(text, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (base::iequals_ascii(text, "nan")) return std::nan("");
    std::size_t at = 0;
    std::size_t digits = 0;
    while (at < text.size() && base::is_ascii_digit(text[at])) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && base::is_ascii_digit(text[at])) ++at, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and an
    // empty text do not.
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_start = at;
        while (at < text.size() && base::is_ascii_digit(text[at])) ++at;
        // An exponent mark must be followed by digits, so "1e" and "1e+" are no numbers.
        if (at == exponent_start) return std::nullopt;
    }
    // The whole text must be the number; "3s" stops at the s and is refused.
    if (at != text.size()) return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range still reads as a number; any such duration is replaced by
    // the estimate, so its exact value does not matter.
    if (error == std::errc::result_out_of_range) return 0.0;
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

// Accepts digits with an optional plus: "+7" gives 7, while "-7", "7.0" and an empty text give
// nothing. A value over the 32-bit range, such as "4294967296", makes from_chars report an error
// and also gives nothing.
std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, base::is_ascii_digit)) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> read_u32(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // The JSON library keeps parsed non-negative integers as unsigned, so this branch is chiefly
    // where negative ones are turned away. A floating number such as 3.0 is neither integer nor
    // string and yields nothing.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        return static_cast<std::uint32_t>(signed_value);
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = base::trim_unicode_white_space(value.get_ref<const std::string&>());
    return parse_u32_text(text);
}

// The first number or number text; 0 when none.
double read_duration(const Json& element) {
    for (std::string_view key : {"durationSeconds", "duration", "rhythmDuration"}) {
        const Json* value = member(element, key);
        if (value == nullptr) continue;
        // The first numeric field decides, even when it is zero or negative; later keys are tried
        // only if a field is absent, of another type or unreadable text. The blueprint parser
        // replaces unusable values afterwards.
        if (value->is_number()) return value->get<double>();
        if (!value->is_string()) continue;
        if (auto parsed = parse_float_text(base::trim_unicode_white_space(value->get_ref<const std::string&>())))
            return *parsed;
    }
    return 0.0;
}

// The callback may be empty, and calling an empty std::function throws, so it is tested first. An
// empty one means no stop can be asked.
bool stop_asked(const ReplyStop& stop) {
    return stop && stop();
}

// One hash look-up per text: a reply may list hundreds of thousands of names.
bool share_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    const std::unordered_set<std::string_view> in_b(b.begin(), b.end());
    return std::ranges::any_of(a, [&in_b](const std::string& text) { return in_b.contains(text); });
}

// Needs the same scene and at least one shared character or item. Two rows in "Yard" with
// characters {A, B} and {B} continue; with {A} and {B} and no common item they do not. Two empty
// scene names count as equal.
bool continues(const StoryboardBlueprintRow& row, const StoryboardBlueprintRow& previous) {
    if (row.sceneId != previous.sceneId) return false;
    return share_any(row.characterIds, previous.characterIds) || share_any(row.itemIds, previous.itemIds);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A Chinese
// character of three bytes therefore counts once, which keeps the length steps of the duration
// estimate independent of the script used.
std::size_t count_scalar_values(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends the texts not seen before, in arrival order, one hash look-up each.
class DistinctTexts {
public:
    // The set starts with what the list already holds, so those texts are not added again. The
    // expected count only sizes the table. The list is held by reference and must outlive this
    // object.
    DistinctTexts(std::vector<std::string>& list, std::size_t expected) : list_(list), seen_(list.begin(), list.end()) {
        seen_.reserve(list.size() + expected);
    }
    // The set takes a copy first, so the text can still be moved into the list afterwards.
    void push(std::string text) {
        if (seen_.insert(text).second) list_.push_back(std::move(text));
    }

private:
    std::vector<std::string>& list_;
    std::unordered_set<std::string> seen_;
};

// Gives nothing for an element that is no object or describes no picture, action or remark. The
// position is 1-based and stands in for missing numbers.
std::optional<StoryboardBlueprintRow> read_row(const Json& element, std::uint32_t position) {
    if (!element.is_object()) return std::nullopt;
    StoryboardBlueprintRow row;
    // In each list the order of the keys is their priority: the first one with usable text wins
    // and the others are ignored.
    row.sceneNumber = first_text(element, {"sceneNumber", "sceneLabel", "sceneNo"});
    row.shotNumber = first_text(element, {"shotNumber", "shotNo"});
    row.sketch = first_text(element, {"sketch", "frameDescription", "comicText"});
    row.shotSize = first_text(element, {"shotSize", "shotHint", "shotType"});
    row.cameraAngle = first_text(element, {"cameraAngle", "compositionHint", "composition", "cameraAngleHint"});
    row.cameraMovement = first_text(element, {"cameraMovement", "cameraHint", "camera", "cameraMove"});
    row.blockingAction = first_text(element, {"blockingAction", "motionHint", "motion", "action", "blocking"});
    row.dialogueOrSound = first_text(element, {"dialogueOrSound", "dialogue", "sound", "audioCue"});
    row.sceneId = first_text(element, {"sceneId", "sceneName"});
    row.mood = first_text(element, {"mood", "tone"});
    row.remark = first_text(element, {"remark", "note", "notes", "plotPoint", "storyBeat"});
    row.characterIds = collect_first_json_string_array(element, {"characterIds", "characterNames"});
    row.itemIds = collect_first_json_string_array(element, {"itemIds", "itemNames"});
    row.assetRefs =
        collect_first_json_string_array(element, {"assetRefs", "referenceAssetHints", "mentionedMaterials"});
    // One of these three texts is enough to keep a row; dialogue, mood or camera notes alone are
    // not.
    if (row.sketch.empty() && row.blockingAction.empty() && row.remark.empty()) return std::nullopt;

    // A shot label can serve as the number: without a usable "seq", "12" gives 12, while "3A" is
    // unreadable and gives the position.
    row.seq = read_first_u32_field(element, {"seq", "shotNumber"}, position);
    row.durationSeconds = read_duration(element);
    // Built from the position and not from seq, since the model may repeat a seq and the ids must
    // differ within a table.
    row.id = "row-" + std::to_string(position);
    if (row.sceneNumber.empty()) row.sceneNumber = "S" + std::to_string(position);
    // Also covers a shot number sent as a JSON number: the text lookup skips 4, but seq reads it
    // when no "seq" field is usable, and the label becomes "4".
    if (row.shotNumber.empty()) row.shotNumber = std::to_string(row.seq);
    return row;
}

// Accepts an object with "rows" or "items", or a bare array; null for any other shape. An empty
// "rows" array is still taken and hides "items".
const Json* reply_items(const Json& reply) {
    if (const Json* rows = member_array(reply, "rows")) return rows;
    if (const Json* items = member_array(reply, "items")) return items;
    return reply.is_array() ? &reply : nullptr;
}

// The first item for each row id and each seq the rows ask about, found in
// one pass over the items.
class PromptItemIndex {
public:
    // Enters the wanted ids and numbers with null first, so memory grows with the batch and not
    // with the reply. Rows that share a number share one entry.
    PromptItemIndex(std::span<const StoryboardBlueprintRow> rows, const Json* items, const ReplyStop& stop) {
        for (const StoryboardBlueprintRow& row : rows) {
            by_row_id_.try_emplace(row.id, nullptr);
            by_seq_.try_emplace(row.seq, nullptr);
        }
        if (items == nullptr) return;
        for (const Json& item : *items) {
            // Stopping here leaves entries unfilled without any sign of it, so the caller has to
            // check the stop itself before using the matches.
            if (stop_asked(stop)) return;
            if (const std::string row_id = first_text(item, {"rowId", "row_id"}); !row_id.empty())
                claim(by_row_id_, row_id, item);
            // An item is filed under its number even if it also named a row id. One without a
            // readable number counts as 0, which matters only if a row has number 0.
            claim(by_seq_, read_first_u32_field(item, {"seq", "shotNumber"}, 0), item);
        }
    }

    // The exact id first; only a row that no item names takes its number's.
    const Json* item_for(const StoryboardBlueprintRow& row) const {
        // The row must be one of those given to the constructor, since at() throws for an unknown
        // key. Null comes back when neither id nor number was found.
        if (const Json* exact = by_row_id_.at(row.id)) return exact;
        return by_seq_.at(row.seq);
    }

private:
    template <typename Map, typename Key>
    static void claim(Map& map, const Key& key, const Json& item) {
        // Keys that no row asked for are ignored, and a filled entry is kept, so the earliest of
        // several items with the same key wins.
        auto found = map.find(key);
        if (found != map.end() && found->second == nullptr) found->second = &item;
    }

    // The pointers lead into the reply's JSON, which must therefore stay alive and unchanged while
    // the index is used.
    std::unordered_map<std::string, const Json*> by_row_id_;
    std::unordered_map<std::uint32_t, const Json*> by_seq_;
};

}  // namespace

std::string reply_size_cap_error(std::size_t bytes) {
    return fmt::format("Storyboard reply of {} bytes is over the {} MiB cap", bytes, kMaxStoryboardReplyBytes >> 20);
}

base::Result<codec::Json> parse_model_json_text(std::string_view text) {
    // Checked before any parsing, so an oversized reply costs no tree.
    if (text.size() > kMaxStoryboardReplyBytes) return base::fail(reply_size_cap_error(text.size()));
    std::string_view body = base::trim_unicode_white_space(text);
    bool fenced = true;
    // The longer marker is tested before the bare fence; otherwise the word json would stay at the
    // front of the body.
    if (body.size() >= 7 && body.starts_with("```json")) {
        body.remove_prefix(7);
    } else if (body.starts_with(kFence)) {
        body.remove_prefix(kFence.size());
    } else {
        fenced = false;
    }
    if (fenced) {
        // White space after the closing fence would hide it from the suffix test, so the body is
        // trimmed before the loop and again after it.
        body = base::trim_unicode_white_space(body);
        while (body.ends_with(kFence)) body.remove_suffix(kFence.size());
        body = base::trim_unicode_white_space(body);
    }
    // Tries the strictest reading first. For 'x [{"seq":1},{"seq":2}] y' the whole text fails, the
    // cut between braces holds two objects and fails too, and the cut between brackets gives the
    // array.
    if (auto whole = parse_whole(body)) return std::move(*whole);
    if (auto object = parse_between(body, '{', '}')) return std::move(*object);
    if (auto array = parse_between(body, '[', ']')) return std::move(*array);
    return base::fail(std::string(kModelJsonParseError));
}

std::string blueprint_row_cap_error() {
    return "Storyboard blueprint response has more than " + std::to_string(kMaxStoryboardBlueprintRows) + " rows";
}

// Fails when there is no row array, when a stop is asked, when too many rows are valid or when
// none is; a bad element alone is just dropped.
base::Result<std::vector<StoryboardBlueprintRow>> parse_storyboard_blueprint(const codec::Json& value,
                                                                             const ReplyStop& stop) {
    const Json* elements = member_array(value, "rows");
    // Reached when "rows" is absent or not an array. An empty "rows" array does not lead here and
    // ends in the error for no valid rows.
    if (elements == nullptr) elements = member_array(value, "lineBlueprints");
    if (elements == nullptr) return base::fail(std::string(kBlueprintMissingRows));

    std::vector<StoryboardBlueprintRow> rows;
    std::uint32_t position = 0;
    // Every element uses up its position, so dropped ones leave gaps in the ids.
    for (const Json& element : *elements) {
        if (stop_asked(stop)) return base::fail(std::string(kReplyReadingStopped));
        ++position;
        std::optional<StoryboardBlueprintRow> row = read_row(element, position);
        if (!row) continue;
        // Counts kept rows only and fires when one more valid row arrives, so a table of exactly
        // the maximum passes.
        if (rows.size() == kMaxStoryboardBlueprintRows) return base::fail(blueprint_row_cap_error());
        // Compares with the last kept row, so a dropped element in between does not break
        // continuity, and the first row is never continuous. It has to be set before the estimate
        // below, which reads it.
        row->continuous = !rows.empty() && continues(*row, rows.back());
        // A non-finite duration would reach the page as null and break its
        // totals, so it is estimated like a missing one.
        if (!(row->durationSeconds > 0.0) || !std::isfinite(row->durationSeconds))
            row->durationSeconds =
                estimate_row_duration_seconds(row->sketch, row->blockingAction, row->dialogueOrSound, row->continuous);
        rows.push_back(std::move(*row));
    }
    if (rows.empty()) return base::fail(std::string(kBlueprintNoValidRows));
    return rows;
}

// Order of first appearance is kept and repeats are dropped. Entries that are not strings or are
// blank are skipped one by one.
std::vector<std::string> collect_first_json_string_array(const codec::Json& object, JsonKeys keys) {
    for (std::string_view key : keys) {
        const Json* array = member_array(object, key);
        if (array == nullptr) continue;
        std::vector<std::string> texts;
        // Views into the reply's own strings, which outlive the loop.
        std::unordered_set<std::string_view> seen;
        seen.reserve(array->size());
        for (const Json& element : *array) {
            if (!element.is_string()) continue;
            std::string_view text = base::trim_unicode_white_space(element.get_ref<const std::string&>());
            if (!text.empty() && seen.insert(text).second) texts.emplace_back(text);
        }
        // An array without a usable text does not end the search, so an empty "characterIds" still
        // lets "characterNames" supply the list.
        if (!texts.empty()) return texts;
    }
    return {};
}

// A field that is present but unreadable is treated like a missing one, and the next key gets its
// turn before the fallback.
std::uint32_t read_first_u32_field(const codec::Json& object, JsonKeys keys, std::uint32_t fallback) {
    for (std::string_view key : keys) {
        const Json* value = member(object, key);
        if (value == nullptr) continue;
        if (auto number = read_u32(*value)) return *number;
    }
    return fallback;
}

// Starts from the sketch length and adds half a second each for an action, for sound and for a
// fresh start. A sketch of 20 characters with an action, no sound and no continuity gives 3.0 +
// 0.5 + 0.5 = 4.0.
double estimate_row_duration_seconds(std::string_view sketch, std::string_view blocking_action,
                                     std::string_view dialogue_or_sound, bool continuous) {
    const std::size_t characters = count_scalar_values(sketch);
    double seconds = characters < 13 ? 2.0 : characters <= 28 ? 3.0 : 4.0;
    if (!blocking_action.empty()) seconds += 0.5;
    if (!dialogue_or_sound.empty()) seconds += 0.5;
    if (!continuous) seconds += 0.5;
    // The sums above run from 2.0 to 5.5 in half steps, so the clamp and the rounding take effect
    // only if those figures are changed.
    seconds = std::clamp(seconds, 1.5, 6.0);
    return std::round(seconds * 2.0) / 2.0;
}

// Returns exactly one result per row, in row order, even if the reply is empty or of an unexpected
// shape.
std::vector<StoryboardRowPromptResult> match_prompt_items_to_rows(std::span<const StoryboardBlueprintRow> rows,
                                                                  const codec::Json& reply, const ReplyStop& stop) {
    // Stands in for a missing item, so such a row goes through the same path and gets an empty
    // prompt and hints from its own data.
    static const Json kNoItem = Json::object();
    const PromptItemIndex index(rows, reply_items(reply), stop);
    std::vector<StoryboardRowPromptResult> results;
    results.reserve(rows.size());
    for (const StoryboardBlueprintRow& row : rows) {
        const Json* chosen = index.item_for(row);
        results.push_back(build_row_prompt_result(chosen != nullptr ? *chosen : kNoItem, row));
    }
    return results;
}

// Hints come from the first source that has some: the item, then the row's asset references, then
// names built from its characters, scene and items. Sources are never mixed.
StoryboardRowPromptResult build_row_prompt_result(const codec::Json& item, const StoryboardBlueprintRow& row) {
    StoryboardRowPromptResult result;
    result.rowId = row.id;
    if (const Json* prompt = member(item, "imagePrompt"); prompt != nullptr && prompt->is_string())
        result.imagePrompt = base::trimmed_copy(prompt->get_ref<const std::string&>());
    result.referenceAssetHints = collect_first_json_string_array(item, {"referenceAssetHints"});
    if (!result.referenceAssetHints.empty()) return result;
    if (!row.assetRefs.empty()) {
        result.referenceAssetHints = row.assetRefs;
        return result;
    }
    // The extra one in the expected size is for the scene. The prefixes keep a character and an
    // item of the same name apart: character "A", scene "Yard" and item "A" give "人物 A", "场景 Yard"
    // and "物品 A".
    DistinctTexts hints(result.referenceAssetHints, row.characterIds.size() + 1 + row.itemIds.size());
    for (const std::string& character : row.characterIds) hints.push("人物 " + character);
    if (std::string_view scene = base::trim_unicode_white_space(row.sceneId); !scene.empty())
        hints.push("场景 " + std::string(scene));
    for (const std::string& item_id : row.itemIds) hints.push("物品 " + item_id);
    return result;
}

}  // namespace quorvane::textgen
