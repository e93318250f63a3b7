/*
 * Reads a parsed service answer by trying fixed lists of JSON pointers in order of preference.
 * interpret_bltcy_answer handles the first answer of a call and read_bltcy_poll_answer a later
 * task status; both look for an image before anything else, through extract_bltcy_image_result.
 * That function goes from structured fields to the chat content, where the text helpers search for
 * Markdown links and bare URLs. The functions keep no state apart from one constant table,
 * bltcy_answer_values, which has to cover the pointers used by the readers.
 */
#include "ai/providers/bltcy/bltcy_answers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/response_text.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai::bltcy {

namespace {

// May hold a string or an array of parts, and the readers below handle both forms.
constexpr std::string_view kContent = "/choices/0/message/content";
constexpr std::string_view kPngDataUrlHead = "data:image/png;base64,";

// Matched case-sensitively at the start of a text. "data:" is included so that an inline image
// passes as a URL.
constexpr std::array<std::string_view, 3> kUrlStarts{"http://", "https://", "data:"};

// The words are in capitals because read_bltcy_task_status raises the status to upper case before
// the comparison; a lower-case entry would not match. A status in none of the three lists is
// decided by whether the answer has an error message.
constexpr std::array<std::string_view, 4> kFinishedWords{"DONE", "SUCCESS", "SUCCEEDED", "COMPLETED"};
constexpr std::array<std::string_view, 4> kFailedWords{"ERROR", "FAILED", "FAILURE", "CANCELLED"};
constexpr std::array<std::string_view, 6> kRunningWords{"QUEUED",    "PENDING",    "RUNNING",
                                                        "SUBMITTED", "PROCESSING", "IN_PROGRESS"};

bool starts_like_url(std::string_view text) {
    return std::ranges::any_of(kUrlStarts, [&](std::string_view start) { return text.starts_with(start); });
}

bool contains(std::span<const std::string_view> words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// The PNG label is put on without looking at the bytes.
std::string png_data_url(std::string_view base64) {
    return std::string(kPngDataUrlHead) + std::string(base64);
}

// The trimmed string at `pointer` when it is not blank.
std::optional<std::string> hit(const codec::Json& value, std::string_view pointer) {
    return codec::first_string_at(value, {pointer});
}

// The member at `pointer`, or when there is none at all, `fallback`.
std::optional<std::string> hit_or_fallback(const codec::Json& value, std::string_view pointer,
                                           std::string_view fallback) {
    // Presence decides, not usefulness: with {"b64_json":"","image_base64":"QUJD"} the blank first
    // member is there, so the fallback is not read and the result is empty. The fallback serves
    // shapes such as "image_url" being a plain string, where "/image_url/url" does not exist.
    return codec::json_at(value, pointer) != nullptr ? hit(value, pointer) : hit(value, fallback);
}

// Explicit image fields go before the free text, which may mention a URL that is not the picture.
// An empty result lets the caller go on to the next item.
std::optional<std::string> image_in_content_item(const codec::Json& item) {
    if (auto url = hit_or_fallback(item, "/image_url/url", "/image_url")) return url;
    if (auto base64 = hit_or_fallback(item, "/b64_json", "/image_base64")) return png_data_url(*base64);
    if (const std::string* text = codec::json_string_at(item, "/text")) return find_bltcy_image_url_in_text(*text);
    return std::nullopt;
}

// The target between the first "](" at or after `from` and the first ")"
// after that, trimmed, when it starts like a URL.
std::optional<std::string> link_target_from(std::string_view text, std::size_t from) {
    // In "[a](data:x)" the "](" is at 2 and the ")" at 10, so the target starts at 4 and has 10 -
    // 2 - 2 = 6 bytes: "data:x". The first ")" closes the target, so one inside a URL would cut it
    // short.
    std::size_t open = text.find("](", from);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view target = base::trim_unicode_white_space(text.substr(open + 2, close - open - 2));
    if (!starts_like_url(target)) return std::nullopt;
    return std::string(target);
}

// Finds the earliest of the known starts, whichever it is. npos is the largest size_t, so a start
// that does not occur loses every std::min, and npos remains only if none was found.
std::optional<std::string> first_bare_url(std::string_view text) {
    std::size_t start = std::string_view::npos;
    for (std::string_view head : kUrlStarts) start = std::min(start, text.find(head));
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < text.size()) {
        char c = text[end];
        // These characters usually close whatever surrounds a URL in HTML, JSON or Markdown. White
        // space ends it too, tested on the remaining text because a Unicode space can take several
        // bytes.
        if (c == '"' || c == ')' || c == '>' || c == ']') break;
        if (base::leading_white_space_length(text.substr(end)) > 0) break;
        ++end;
    }
    // Trailing full stops and commas belong to the sentence around the URL: "see data:x." gives
    // "data:x". Those inside the URL stay, such as the comma of a data URL.
    std::string_view url = text.substr(start, end - start);
    while (url.ends_with('.') || url.ends_with(',')) url.remove_suffix(1);
    url = base::trim_unicode_white_space(url);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

// A string content is taken first, then the text parts of an array content joined by line breaks,
// then the places used by other answer shapes. A blank content or an array without texts falls
// through to those places.
std::optional<std::string> answer_text(const codec::Json& answer) {
    if (auto text = hit(answer, kContent)) return text;
    if (const codec::Json* content = codec::json_at(answer, kContent); content && content->is_array()) {
        std::vector<std::string> texts = collect_json_text_fields(content->get_ref<const codec::Json::array_t&>());
        if (!texts.empty()) return fmt::format("{}", fmt::join(texts, "\n"));
    }
    return codec::first_string_at(answer, {"/choices/0/text", "/output/text", "/text", "/response/text", "/data/text"});
}

}  // namespace

// Built on the first call and shared afterwards; C++ makes that initialization thread-safe.
// Keeping "/choices/0/message" or "/data/0" whole covers the deeper pointers of the readers. A
// reader given a new pointer outside these entries would find nothing in an answer parsed with
// them.
const codec::KeptValues& bltcy_answer_values() {
    static const codec::KeptValues values{"/error",
                                          "/message",
                                          "/detail",
                                          "/details",
                                          "/msg",
                                          "/status",
                                          "/fail_reason",
                                          "/task_id",
                                          "/id",
                                          "/image_urls/0",
                                          "/result/image_urls/0",
                                          "/data/0",
                                          "/data/data/0",
                                          "/data/data/data/0",
                                          "/data/status",
                                          "/data/fail_reason",
                                          "/data/task_id",
                                          "/data/image_urls/0",
                                          "/data/text",
                                          "/choices/0/message",
                                          "/choices/0/text",
                                          "/output/text",
                                          "/text",
                                          "/response/text"};
    return values;
}

// The order is the preference: {"message":"failed","fail_reason":"quota"} gives "failed". A hit
// does not by itself mean failure, since a successful answer can carry "message":"success", so
// callers look for results first.
std::optional<std::string> extract_bltcy_error_message(const codec::Json& answer) {
    return codec::first_string_at(answer, {"/error/message", "/error/status", "/message", "/detail", "/details", "/msg",
                                           "/data/fail_reason", "/fail_reason", "/choices/0/message/refusal"});
}

// All URL places are tried before any Base64 place, so a URL in "/image_urls/0" wins over a
// "b64_json" in "/data/0". The chat content comes last, as it has to be searched as text.
std::optional<std::string> extract_bltcy_image_result(const codec::Json& answer) {
    if (auto url = codec::first_string_at(
            answer, {"/data/0/url", "/data/data/0/url", "/data/data/data/0/url", "/choices/0/message/images/0/url",
                     "/choices/0/message/image/url", "/choices/0/message/output/0/image_url/url", "/data/image_urls/0",
                     "/image_urls/0", "/result/image_urls/0"}))
        return url;
    if (auto base64 = codec::first_string_at(
            answer, {"/data/0/b64_json", "/data/data/0/b64_json", "/data/data/data/0/b64_json",
                     "/choices/0/message/images/0/b64_json", "/choices/0/message/image/b64_json"}))
        return png_data_url(*base64);
    const codec::Json* content = codec::json_at(answer, kContent);
    if (content == nullptr) return std::nullopt;
    // A string content settles the matter: if no URL is found in it, there is no image.
    if (content->is_string()) return find_bltcy_image_url_in_text(content->get_ref<const std::string&>());
    if (!content->is_array()) return std::nullopt;
    for (const codec::Json& item : *content)
        if (auto image = image_in_content_item(item)) return image;
    return std::nullopt;
}

// Image links are searched through the whole text before ordinary links, so "[a](data:x)
// ![b](data:y)" gives "data:y". A bare URL is the last resort, because its end has to be guessed
// from the characters around it.
std::optional<std::string> find_bltcy_image_url_in_text(std::string_view text) {
    std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (starts_like_url(trimmed)) return std::string(trimmed);
    if (auto url = find_bltcy_markdown_link_url(trimmed, MarkdownLinkMode::Image)) return url;
    if (auto url = find_bltcy_markdown_link_url(trimmed, MarkdownLinkMode::Link)) return url;
    return first_bare_url(trimmed);
}

std::optional<std::string> find_bltcy_markdown_link_url(std::string_view text, MarkdownLinkMode mode) {
    // The shortest link, "[]()", has four bytes.
    if (text.size() < 4) return std::nullopt;
    // A "[" at position 0 has no "!" before it, so it can only open an ordinary link. Handling it
    // here lets the loop start at 1 and read the byte before each "[".
    if (mode == MarkdownLinkMode::Link && text.starts_with('['))
        if (auto url = link_target_from(text, 0)) return url;
    // A "[" needs three bytes after it to hold "](" and ")".
    for (std::size_t at = 1; at + 3 < text.size(); ++at) {
        if (text[at] != '[') continue;
        if (mode == MarkdownLinkMode::Image && text[at - 1] != '!') continue;
        // A bracket whose target is not a URL does not end the search: in "[a](b) [c](data:x)" the
        // first gives nothing and the second gives "data:x".
        if (auto url = link_target_from(text, at)) return url;
    }
    return std::nullopt;
}

// The nested status goes first because the outer one may describe the request:
// {"status":"success","data":{"status":"running"}} gives "RUNNING".
std::optional<std::string> read_bltcy_task_status(const codec::Json& answer) {
    auto status = codec::first_string_at(answer, {"/data/status", "/status"});
    if (!status) return std::nullopt;
    return base::ascii_upper(*status);
}

Result<BltcyAnswer> interpret_bltcy_answer(const codec::Json& answer) {
    // What the answer carries or names was taken and is charged for, whatever
    // message ("success" for many gateways) stands beside it; only an answer
    // with neither is read for a refusal. The "id" of a chat completion names
    // the completion, not a task: a refusal there stays one.
    if (auto image = extract_bltcy_image_result(answer)) return BltcyAnswer{BltcyAnswer::Kind::Result, *image};
    if (auto text = answer_text(answer)) return BltcyAnswer{BltcyAnswer::Kind::Result, *text};
    // With "choices" present, {"id":"c1","choices":[],"message":"busy"} skips the id and ends as
    // the refusal "busy". Without "choices" the same id would be returned as a task to poll.
    const bool chat_completion = codec::json_at(answer, "/choices") != nullptr;
    if (auto task_id = chat_completion ? codec::first_string_at(answer, {"/task_id", "/data/task_id"})
                                       : codec::first_string_at(answer, {"/task_id", "/data/task_id", "/id"}))
        return BltcyAnswer{BltcyAnswer::Kind::Task, *task_id};
    if (auto message = extract_bltcy_error_message(answer))
        return std::unexpected(AiError::provider(*message).refused(kit::kSuccessAnswer));
    // Only a chat completion can still find an id here, since other answers had "/id" tried above.
    // With no message to report, that id is taken as a task after all.
    if (auto task_id = codec::first_string_at(answer, {"/id"})) return BltcyAnswer{BltcyAnswer::Kind::Task, *task_id};
    return std::unexpected(
        AiError::provider(fmt::format("柏拉图 AI response did not include image data: {}", codec::write_json(answer)))
            .answered(kit::kSuccessAnswer));
}

// The status is compared only after the image search, so a picture is returned even if the status
// says running or failed. An empty optional tells the poll loop to keep waiting.
kit::PollStep<std::string> read_bltcy_poll_answer(const codec::Json& answer) {
    // A poll answer's image wins over any message it also carries.
    if (auto image = extract_bltcy_image_result(answer)) return *image;
    // A missing status becomes "", which is in none of the word lists and so reaches the message
    // check at the end.
    const std::string status = read_bltcy_task_status(answer).value_or("");
    if (contains(kFinishedWords, status))
        return std::unexpected(AiError::provider("柏拉图 AI task completed but response did not include image data")
                                   .answered(kit::kSuccessAnswer));
    // Reported through AiError::task_failed, unlike the other errors here, because the service
    // itself has declared the task failed. Without a message the status word is quoted instead,
    // such as "FAILED".
    if (contains(kFailedWords, status)) {
        auto message = extract_bltcy_error_message(answer);
        return std::unexpected(
            AiError::task_failed(message ? *message : fmt::format("柏拉图 AI task failed with status {}", status)));
    }
    // Must stay ahead of the message check: {"status":"RUNNING","message":"ok"} would otherwise
    // end the wait as a refusal.
    if (contains(kRunningWords, status)) return std::nullopt;
    if (auto message = extract_bltcy_error_message(answer))
        return std::unexpected(AiError::provider(*message).refused(kit::kSuccessAnswer));
    // An unlisted status without a message counts as still running, so the limit on such a wait
    // has to come from the caller's loop.
    return std::nullopt;
}

}  // namespace quorvane::ai::bltcy
