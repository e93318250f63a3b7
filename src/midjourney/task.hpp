/*
 * Gives a task and its buttons one fixed C++ form, so code behind the parser need not know which
 * shape an answer had. Data comes in through parse_midjourney_task, which returns a filled
 * MidjourneyTask or an error. The two Declaration specializations at the end tie each struct
 * member to a single camelCase JSON key for the codec. A struct and its declaration therefore have
 * to change together.
 */
#pragma once
// One Midjourney task as the page sees it, read from whichever shape the
// gateway answered in (top level, "result", "data", "properties"; camelCase
// or snake_case; buttons flat, in rows or under "buttonMessage").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::midjourney {

// The optional members can tell a missing value from an empty one; custom_id and label cannot,
// being plain strings.
struct MidjourneyButton {
    std::string custom_id;
    std::string label;
    std::optional<std::string> type;
    std::optional<std::string> style;
    std::optional<std::string> emoji;
    // This and order are handed to parse_midjourney_button as arguments beside the button's JSON,
    // so the caller keeps the numbering.
    std::uint64_t group_index = 0;
    std::uint64_t order = 0;
};

struct MidjourneyTask {
    std::string id;
    std::optional<std::string> action;
    std::string status;
    // Held as text, like status: a caller that needs a number has to parse it.
    std::string progress;
    std::optional<std::string> image_url;
    // No images is an empty list here, while image_url has a separate absent state.
    std::vector<std::string> image_urls;
    std::optional<std::int64_t> image_width;
    std::optional<std::int64_t> image_height;
    std::optional<std::string> prompt;
    std::optional<std::string> prompt_en;
    std::optional<std::string> final_prompt;
    std::vector<MidjourneyButton> buttons;
    // Kept as a JSON tree, like state, so its inner layout is not fixed by this type.
    std::optional<codec::Json> properties;
    std::optional<codec::Json> state;
    std::optional<std::string> fail_reason;
    std::optional<std::int64_t> submit_time;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> finish_time;
};

// The task in `value`; `fallback_id` (the id asked for) when the answer
// names none. Fails only when no id is left.
[[nodiscard]] base::Result<MidjourneyTask> parse_midjourney_task(const codec::Json& value,
                                                                 const std::string& fallback_id);
// An empty result means no button came out of the value; it carries no error text, unlike the task
// parser's result.
std::optional<MidjourneyButton> parse_midjourney_button(const codec::Json& value, std::uint64_t group_index,
                                                        std::uint64_t order);
std::optional<std::string> extract_midjourney_emoji_text(const codec::Json& value);

}  // namespace quorvane::midjourney

namespace quorvane::codec {

template <>
struct Declaration<midjourney::MidjourneyButton> {
    using R = midjourney::MidjourneyButton;
    // req goes with the plain members and opt with the std::optional ones; keep that pairing when
    // a member's type changes.
    static constexpr auto value = record<R>("MidjourneyButton", req("customId", &R::custom_id), req("label", &R::label),
                                            opt("type", &R::type), opt("style", &R::style), opt("emoji", &R::emoji),
                                            req("groupIndex", &R::group_index), req("order", &R::order));
};

template <>
struct Declaration<midjourney::MidjourneyTask> {
    using R = midjourney::MidjourneyTask;
    // The key strings are the JSON names, for example prompt_en is "promptEn"; renaming the C++
    // member leaves the JSON alone, while editing the string changes it.
    static constexpr auto value = record<R>(
        "MidjourneyTask", req("id", &R::id), opt("action", &R::action), req("status", &R::status),
        req("progress", &R::progress), opt("imageUrl", &R::image_url), req("imageUrls", &R::image_urls),
        opt("imageWidth", &R::image_width), opt("imageHeight", &R::image_height), opt("prompt", &R::prompt),
        opt("promptEn", &R::prompt_en), opt("finalPrompt", &R::final_prompt), req("buttons", &R::buttons),
        opt("properties", &R::properties), opt("state", &R::state), opt("failReason", &R::fail_reason),
        opt("submitTime", &R::submit_time), opt("startTime", &R::start_time), opt("finishTime", &R::finish_time));
};

}  // namespace quorvane::codec
