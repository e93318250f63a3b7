/*
 * Turns the slot markers of an edit prompt into numbered words such as "图1", and checks that a
 * frozen request's prompt agrees with its references. The validation repeats the rewrite, compares
 * the result with the stored request prompt, then scans it for numbers that no reference has. A
 * request without a resolution is in the legacy form, with bare words; the other form puts "@"
 * before each.
 */
#include "video/mvdance/tasks/prompt_markers.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "video/mvdance/client/image_url_check.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kMarkerOpen = "[[mvdance:";
constexpr std::string_view kMarkerClose = "]]";
constexpr std::string_view kImageWord = "图";
constexpr std::string_view kImageWordLong = "图片";
constexpr std::string_view kAudioWord = "音频";
constexpr std::string_view kVideoWord = "视频";
constexpr std::string_view kFullWidthAt = "\uFF20";
constexpr std::string_view kFullWidthColon = "\uFF1A";
// "构图" (composition) is a word of its own, not a reference to an image.
constexpr std::string_view kCompositionLead = "构";

bool ends_with_at_sign(std::string_view before) {
    return before.ends_with('@') || before.ends_with(kFullWidthAt);
}

// A time, ratio or fraction such as "图1:2" in the legacy form.
bool is_followed_by_separated_number(std::string_view after) {
    // Looks at what follows the digits: in "图1:2" a digit comes after the colon, so it is no
    // reference, while "图1:" before other text still is one.
    for (std::string_view separator : {std::string_view(":"), kFullWidthColon, std::string_view("/")}) {
        if (after.starts_with(separator))
            return after.size() > separator.size() && base::is_ascii_digit(after[separator.size()]);
    }
    return false;
}

struct KindWord {
    std::string_view word;
    std::uint64_t count;
    bool in_legacy;
};

// Every token of `word` in `text` must name a reference of its kind.
MvdanceResult<void> check_word(std::string_view text, const KindWord& kind, bool legacy) {
    for (std::size_t at = text.find(kind.word); at != std::string_view::npos;
         at = text.find(kind.word, at + kind.word.size())) {
        const std::string_view before = text.substr(0, at);
        if (legacy) {
            // Needed in the legacy form only; in the other one the "@" must stand directly before
            // the word, which already rules "构图" out.
            if (kind.word == kImageWord && before.ends_with(kCompositionLead)) continue;
        } else if (!ends_with_at_sign(before)) {
            continue;
        }
        const std::string_view after = text.substr(at + kind.word.size());
        std::size_t digits = 0;
        while (digits < after.size() && base::is_ascii_digit(after[digits])) ++digits;
        // The word without a number is ordinary text.
        if (digits == 0) continue;
        if (legacy && is_followed_by_separated_number(after.substr(digits))) continue;

        std::uint64_t index = 0;
        const auto [end, error] = std::from_chars(after.data(), after.data() + digits, index);
        // Numbering starts at 1. With two images, "图0" and "图3" are refused, and so is a number
        // too large for 64 bits.
        if (error != std::errc() || index == 0 || index > kind.count)
            return std::unexpected(mvdance_frozen_request_error("reference_out_of_range"));
    }
    return {};
}

}  // namespace

// Each kind is counted on its own, in the order of the references: image, audio, image become 图1,
// 音频1, 图2. The count advances even when the prompt lacks the marker, so a number is a place in the
// list. Kinds other than "image" and "video" count as audio.
std::string rewrite_mvdance_prompt_markers(std::string_view edit_prompt, std::span<const Reference> references,
                                           bool at_prefix) {
    std::string text(edit_prompt);
    std::uint64_t images = 0;
    std::uint64_t audios = 0;
    std::uint64_t videos = 0;
    for (const Reference& reference : references) {
        std::string token = at_prefix ? "@" : "";
        if (reference.kind == "image") {
            token.append(kImageWord).append(std::to_string(++images));
        } else if (reference.kind == "video") {
            token.append(kVideoWord).append(std::to_string(++videos));
        } else {
            token.append(kAudioWord).append(std::to_string(++audios));
        }
        std::string marker(kMarkerOpen);
        marker.append(reference.slot_id).append(kMarkerClose);
        text = base::replace_all(text, marker, token);
    }
    return text;
}

MvdanceResult<void> validate_mvdance_prompt_references(const MvdanceValidatedRequest& request,
                                                       std::uint64_t image_count, std::uint64_t audio_count,
                                                       std::uint64_t video_count) {
    const bool legacy = !request.resolution;
    const std::string text = rewrite_mvdance_prompt_markers(request.edit_prompt, request.references, !legacy);
    // The search for the opening is needed besides the comparison: a marker whose slot has no
    // reference survives the rewrite and could stand in both texts alike.
    if (text != request.request_prompt || text.find(kMarkerOpen) != std::string::npos)
        return std::unexpected(mvdance_frozen_request_error("reference_missing"));

    // "图片" needs its own row, because the search for "图" also finds it but then meets "片" where a
    // digit should be.
    const std::array<KindWord, 4> words{{
        {kImageWord, image_count, true},
        {kImageWordLong, image_count, false},
        {kAudioWord, audio_count, true},
        {kVideoWord, video_count, false},
    }};
    for (const KindWord& kind : words) {
        if (legacy && !kind.in_legacy) continue;
        RETURN_IF_ERROR(check_word(text, kind, legacy));
    }
    return {};
}

}  // namespace quorvane::video::mvdance
