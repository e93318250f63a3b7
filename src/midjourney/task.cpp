/*
 * Reads a task answer whose fields may sit at the top, under "result" or "data", or inside
 * "properties", and gathers them into one MidjourneyTask. Each field has its own pointer list, so
 * one task may be put together from several levels of the answer. parse_buttons finds the button
 * list and passes each entry with its position to parse_midjourney_button, which asks
 * extract_midjourney_emoji_text for the emoji. Only a blank id fails the parse; other gaps leave a
 * field empty or give it a default.
 */
#include "midjourney/task.hpp"

#include <array>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "midjourney/json_readers.hpp"

namespace quorvane::midjourney {

namespace {

// The first of `keys` present in the object decides, even when its value
// yields no text.
std::optional<std::string> text_of_first_key(const codec::Json& object, Pointers keys) {
    for (std::string_view key : keys)
        if (const codec::Json* member = codec::json_member(object, key)) return json_scalar_text(*member);
    return std::nullopt;
}

std::optional<std::string> member_text(const codec::Json& object, std::string_view key) {
    const codec::Json* member = codec::json_member(object, key);
    return member == nullptr ? std::nullopt : json_scalar_text(*member);
}

// The first place that exists decides, even if its list is empty or none of its entries is a
// usable button; later places are then not looked at. A value that is no array is tried as one
// button at group 0, order 0.
std::vector<MidjourneyButton> parse_buttons(const codec::Json& value) {
    const codec::Json* found = nullptr;
    for (std::string_view pointer : {"/buttons", "/result/buttons", "/data/buttons", "/properties/buttons",
                                     "/result/properties/buttons", "/data/properties/buttons", "/buttonMessage/buttons",
                                     "/result/buttonMessage/buttons", "/data/buttonMessage/buttons"}) {
        found = codec::json_at(value, pointer);
        if (found != nullptr) break;
    }
    std::vector<MidjourneyButton> buttons;
    if (found == nullptr) return buttons;
    auto keep = [&](const codec::Json& element, std::uint64_t group, std::uint64_t order) {
        if (auto button = parse_midjourney_button(element, group, order)) buttons.push_back(std::move(*button));
    };
    if (!found->is_array()) {
        keep(*found, 0, 0);
        return buttons;
    }
    // One array among the elements makes the whole list count as rows. [[a, b], [c]] gives a (0,
    // 0), b (0, 1) and c (1, 0), while the flat [a, b] gives a (0, 0) and b (0, 1). In a mixed
    // list, a button outside a row forms a group of its own.
    bool rows = false;
    for (const codec::Json& element : *found) rows = rows || element.is_array();
    std::uint64_t position = 0;
    for (const codec::Json& element : *found) {
        if (!rows) {
            keep(element, 0, position);
        } else if (element.is_array()) {
            std::uint64_t order = 0;
            for (const codec::Json& inner : element) keep(inner, position, order++);
        } else {
            keep(element, position, 0);
        }
        // Positions advance for entries that were dropped too, so the numbers keep the answer's
        // layout and may have gaps.
        ++position;
    }
    return buttons;
}

}  // namespace

// Takes a plain string as it is, trimmed, and otherwise looks through an object: the known names
// first, then each member in turn by calling itself. {"custom": {"name": "x"}} has none of the
// names at the top, so the search goes down and returns "x". Arrays, numbers and blank strings
// give nothing, which also ends the descent there.
std::optional<std::string> extract_midjourney_emoji_text(const codec::Json& value) {
    if (value.is_string()) {
        std::string text = base::trimmed_copy(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (!value.is_object()) return std::nullopt;
    if (auto text = first_text_at_pointers(value, {"/name", "/label", "/shortcode", "/id", "/value", "/text"}))
        return text;
    for (const auto& [key, member] : value.items())
        if (auto text = extract_midjourney_emoji_text(member)) return text;
    return std::nullopt;
}

std::optional<MidjourneyButton> parse_midjourney_button(const codec::Json& value, std::uint64_t group_index,
                                                        std::uint64_t order) {
    if (!value.is_object()) return std::nullopt;
    // A button without an id is dropped, as nothing could name it later. The first key present
    // decides, so a "customId" that yields no text drops the button even if "id" holds one.
    std::optional<std::string> custom_id = text_of_first_key(value, {"customId", "custom_id", "id"});
    if (!custom_id) return std::nullopt;
    MidjourneyButton button;
    // The label falls back to a copy of the id, so it has to be read before the id is moved into
    // the button on the next line.
    button.label = text_of_first_key(value, {"label", "text", "name"}).value_or(*custom_id);
    button.custom_id = std::move(*custom_id);
    button.type = member_text(value, "type");
    button.style = member_text(value, "style");
    if (const codec::Json* emoji = codec::json_member(value, "emoji"))
        button.emoji = extract_midjourney_emoji_text(*emoji);
    button.group_index = group_index;
    button.order = order;
    return button;
}

// The caller's fallback_id stands in when the answer names no id. The blank test comes after that,
// so it catches a blank fallback as well, and the error carries the whole answer.
base::Result<MidjourneyTask> parse_midjourney_task(const codec::Json& value, const std::string& fallback_id) {
    MidjourneyTask task;
    task.id = first_text_at_pointers(value, {"/id", "/result/id", "/data/id"}).value_or(fallback_id);
    if (base::is_blank(task.id)) return base::fail("Midjourney task response missing id: " + codec::write_json(value));

    task.action = first_text_at_pointers(value, {"/action", "/result/action", "/data/action"});
    // status and progress are plain text and not optional, so a missing one becomes "UNKNOWN" or
    // an empty string; code that reads them needs no test for absence.
    task.status = first_text_at_pointers(value, {"/status", "/result/status", "/data/status"}).value_or("UNKNOWN");
    task.progress = first_text_at_pointers(value, {"/progress", "/result/progress", "/data/progress"}).value_or("");
    task.image_url =
        first_text_at_pointers(value, {"/imageUrl", "/result/imageUrl", "/data/imageUrl", "/properties/imageUrl",
                                       "/result/properties/imageUrl", "/data/properties/imageUrl", "/image_url",
                                       "/result/image_url", "/data/image_url", "/properties/image_url",
                                       "/result/properties/image_url", "/data/properties/image_url"});
    const Pointers kImageUrls{"/imageUrls",
                              "/result/imageUrls",
                              "/data/imageUrls",
                              "/properties/imageUrls",
                              "/result/properties/imageUrls",
                              "/data/properties/imageUrls",
                              "/image_urls",
                              "/result/image_urls",
                              "/data/image_urls",
                              "/properties/image_urls",
                              "/result/properties/image_urls",
                              "/data/properties/image_urls"};
    // The same places are read twice: first as lists, then, if no list gave a URL, as a single
    // text that becomes a list of one. image_url above is read on its own and is not filled from
    // this list.
    task.image_urls = collect_url_list_at_pointers(value, kImageUrls);
    if (task.image_urls.empty())
        if (auto single = first_text_at_pointers(value, kImageUrls)) task.image_urls.push_back(std::move(*single));
    // The names that speak of the image come before the bare "width", so a general width elsewhere
    // in the answer is used only as a last choice. The height below follows the same order, and
    // the two are looked up separately.
    task.image_width = first_integer_at_pointers(
        value, {"/imageWidth", "/result/imageWidth", "/data/imageWidth", "/properties/imageWidth",
                "/result/properties/imageWidth", "/data/properties/imageWidth", "/image_width", "/result/image_width",
                "/data/image_width", "/properties/image_width", "/result/properties/image_width",
                "/data/properties/image_width", "/width", "/result/width", "/data/width", "/properties/width",
                "/result/properties/width", "/data/properties/width"});
    task.image_height = first_integer_at_pointers(
        value, {"/imageHeight", "/result/imageHeight", "/data/imageHeight", "/properties/imageHeight",
                "/result/properties/imageHeight", "/data/properties/imageHeight", "/image_height",
                "/result/image_height", "/data/image_height", "/properties/image_height",
                "/result/properties/image_height", "/data/properties/image_height", "/height", "/result/height",
                "/data/height", "/properties/height", "/result/properties/height", "/data/properties/height"});
    task.prompt = first_text_at_pointers(value, {"/prompt", "/result/prompt", "/data/prompt"});
    task.prompt_en = first_text_at_pointers(value, {"/promptEn", "/result/promptEn", "/data/promptEn", "/prompt_en",
                                                    "/result/prompt_en", "/data/prompt_en"});
    task.final_prompt = first_text_at_pointers(
        value, {"/finalPrompt", "/result/finalPrompt", "/data/finalPrompt", "/properties/finalPrompt",
                "/result/properties/finalPrompt", "/data/properties/finalPrompt", "/final_prompt",
                "/result/final_prompt", "/data/final_prompt"});
    task.buttons = parse_buttons(value);
    // Both are kept as raw JSON. properties is stored whole even though single values from it,
    // such as image URLs and buttons, were already read into fields above.
    task.properties = first_value_at_pointers(value, {"/properties", "/result/properties", "/data/properties"});
    task.state = first_value_at_pointers(value, {"/state", "/result/state", "/data/state"});
    task.fail_reason = first_text_at_pointers(
        value, {"/failReason", "/result/failReason", "/data/failReason", "/fail_reason", "/result/fail_reason",
                "/data/fail_reason", "/error/failReason", "/error/fail_reason"});
    // The three times are stored as the integers the answer gives, with no conversion and no check
    // that they follow each other.
    task.submit_time = first_integer_at_pointers(value, {"/submitTime", "/result/submitTime", "/data/submitTime",
                                                         "/submit_time", "/result/submit_time", "/data/submit_time"});
    task.start_time = first_integer_at_pointers(value, {"/startTime", "/result/startTime", "/data/startTime",
                                                        "/start_time", "/result/start_time", "/data/start_time"});
    task.finish_time = first_integer_at_pointers(value, {"/finishTime", "/result/finishTime", "/data/finishTime",
                                                         "/finish_time", "/result/finish_time", "/data/finish_time"});
    return task;
}

}  // namespace quorvane::midjourney
