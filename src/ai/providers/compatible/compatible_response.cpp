/*
 * Turns the JSON of a successful answer into the one string a generation returns: a link, a data
 * URL or plain text. Both public readers go through interpret, which differs only in whether text
 * is looked for before images. find_image and find_text probe fixed paths of the OpenAI-style and
 * Gemini shapes in order of preference, and chat text is also searched for links written in
 * Markdown or standing bare. Errors are made only when neither search finds anything.
 */
#include "ai/providers/compatible/compatible_response.hpp"

#include <array>
#include <span>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/response_text.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "net/redaction.hpp"

namespace quorvane::ai::compatible {

namespace {

// Put before base64 that comes without a type of its own, so such data is labelled as PNG.
constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

// Looks only at the start and is case-sensitive; a data URL of any type passes, not just images.
bool is_url_like(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:");
}

// Accepts a null pointer, so lookups can be passed in directly; a missing value and one that is
// not a string both give nothing.
std::optional<std::string> non_blank(const codec::Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return base::trimmed_or_none(value->get_ref<const std::string&>());
}

// The first of the pointers that exists in `value`, whatever its type.
const codec::Json* first_existing(const codec::Json& value, std::initializer_list<std::string_view> pointers) {
    for (std::string_view pointer : pointers)
        if (const codec::Json* found = codec::json_at(value, pointer)) return found;
    return nullptr;
}

// Puts a newline only between texts: "a" and "b" give "a\nb", with none at the end.
std::string join_lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

// The value must be an array, which callers check first. The span borrows its elements, so the
// answer has to outlive it.
std::span<const codec::Json> elements(const codec::Json& array) {
    const auto& items = array.get_ref<const codec::Json::array_t&>();
    return {items.data(), items.size()};
}

std::optional<std::string> image_in_content_part(const codec::Json& part) {
    // Covers both an object with a url and a plain string: for the string the longer path does not
    // exist, so the shorter one is taken.
    if (auto url = non_blank(first_existing(part, {"/image_url/url", "/image_url"}))) return url;
    if (auto data = non_blank(first_existing(part, {"/b64_json", "/image_base64"})))
        return std::string(kPngDataPrefix) + *data;
    if (auto text = non_blank(codec::json_at(part, "/text"))) return find_image_reference_in_text(*text);
    return std::nullopt;
}

// A file link wins over inline data. Inline data becomes a data URL with the type that was sent:
// "image/webp" and "AAAA" give "data:image/webp;base64,AAAA". A missing type, or one that is not a
// string, becomes image/png.
std::optional<std::string> image_in_gemini_part(const codec::Json& part) {
    if (auto uri = non_blank(first_existing(part, {"/fileData/fileUri", "/file_data/file_uri"}))) return uri;
    auto data = non_blank(first_existing(part, {"/inlineData/data", "/inline_data/data"}));
    if (!data) return std::nullopt;
    // The MIME type is used as sent, blanks and all.
    const codec::Json* mime = first_existing(part, {"/inlineData/mimeType", "/inline_data/mime_type"});
    std::string type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : "image/png";
    return "data:" + type + ";base64," + *data;
}

// Links are tried before base64, and both before the message content, so an entry holding url and
// b64_json yields the url. Only the first data entry, choice and candidate are read.
std::optional<std::string> find_image(const codec::Json& answer) {
    if (auto url = codec::first_string_at(
            answer, {"/data/0/url", "/choices/0/message/images/0/url", "/choices/0/message/image/url",
                     "/choices/0/message/output/0/image_url/url"}))
        return url;
    if (auto data = codec::first_string_at(
            answer, {"/data/0/b64_json", "/choices/0/message/images/0/b64_json", "/choices/0/message/image/b64_json"}))
        return std::string(kPngDataPrefix) + *data;
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    if (content != nullptr && content->is_string())
        if (auto found = find_image_reference_in_text(content->get_ref<const std::string&>())) return found;
    if (content != nullptr && content->is_array())
        for (const codec::Json& part : elements(*content))
            if (auto found = image_in_content_part(part)) return found;
    const codec::Json* parts = codec::json_at(answer, "/candidates/0/content/parts");
    if (parts != nullptr && parts->is_array())
        for (const codec::Json& part : elements(*parts))
            if (auto found = image_in_gemini_part(part)) return found;
    return std::nullopt;
}

std::optional<std::string> find_text(const codec::Json& answer) {
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    if (auto text = non_blank(content)) return text;
    // A content string with text has already returned above, so only arrays matter here; the first
    // array that yields any text wins, and the two are not merged.
    for (const codec::Json* array : {content, codec::json_at(answer, "/candidates/0/content/parts")}) {
        if (array == nullptr || !array->is_array()) continue;
        std::vector<std::string> texts = collect_json_text_fields(elements(*array));
        if (!texts.empty()) return join_lines(texts);
    }
    return codec::first_string_at(
        answer, {"/choices/0/text", "/output_text", "/output/text", "/text", "/response/text", "/data/text"});
}

// `rest` must not be empty, since its first character is read; the loop in find_bare_url checks
// the length before each call.
bool ends_bare_url(std::string_view rest) {
    char c = rest.front();
    return c == '"' || c == ')' || c == '>' || c == ']' || base::leading_white_space_length(rest) > 0;
}

std::optional<std::string> find_bare_url(std::string_view s) {
    std::size_t start = std::string_view::npos;
    // Takes the earliest of the three schemes. A scheme that is not found gives npos, the largest
    // value, so it cannot win the minimum.
    for (std::string_view scheme : {"https://", "http://", "data:"}) start = std::min(start, s.find(scheme));
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(start);
    std::size_t end = 0;
    while (end < rest.size() && !ends_bare_url(rest.substr(end))) ++end;
    // Punctuation that ends a sentence is dropped from the tail: "see data:image/png;base64,AAAA.
    // Done" stops at the blank and loses the full stop, while the comma inside stays.
    std::string_view taken = rest.substr(0, end);
    while (!taken.empty() && (taken.back() == '.' || taken.back() == ',')) taken.remove_suffix(1);
    taken = base::trim_unicode_white_space(taken);
    if (taken.empty()) return std::nullopt;
    return std::string(taken);
}

}  // namespace

// Returns the first link target that looks like a URL, skipping brackets that lead to anything
// else. In "![a](data:x)" the bracket is at 1, "](" at 3 and ")" at 11, so the six characters from
// 5 on are taken: "data:x". With `images_only`, a "!" must stand right before the bracket.
std::optional<std::string> find_markdown_link_target(std::string_view s, bool images_only) {
    // The shortest possible link, "[]()", has four characters.
    if (s.size() < 4) return std::nullopt;
    for (std::size_t bracket = s.find('['); bracket != std::string_view::npos; bracket = s.find('[', bracket + 1)) {
        if (images_only && (bracket == 0 || s[bracket - 1] != '!')) continue;
        std::size_t open = s.find("](", bracket + 1);
        if (open == std::string_view::npos) continue;
        std::size_t close = s.find(')', open + 2);
        if (close == std::string_view::npos) continue;
        std::string_view target = base::trim_unicode_white_space(s.substr(open + 2, close - open - 2));
        if (is_url_like(target)) return std::string(target);
    }
    return std::nullopt;
}

// Goes from the surest form to the loosest: a text that starts as a URL is returned whole, then
// Markdown images, then ordinary links, then a bare URL within the prose. An image therefore wins
// over a link that stands earlier in the text.
std::optional<std::string> find_image_reference_in_text(std::string_view text) {
    std::string_view s = base::trim_unicode_white_space(text);
    if (s.empty()) return std::nullopt;
    if (is_url_like(s)) return std::string(s);
    if (auto target = find_markdown_link_target(s, true)) return target;
    if (auto target = find_markdown_link_target(s, false)) return target;
    return find_bare_url(s);
}

namespace {

// Read from a 2xx answer: what it carries was made and charged for, whatever
// message stands beside it; only an answer that carries nothing is read for a
// refusal, and one that carries nothing and refuses nothing may hide the work.
Result<std::string> interpret(const codec::Json& answer, std::string_view key, bool text_first) {
    // Returns the whole reply before find_image could pick a link out of it. Without text it falls
    // through, so a text request can still return an image.
    if (text_first)
        if (auto text = find_text(answer)) return std::move(*text);
    if (auto image = find_image(answer)) return std::move(*image);
    if (auto text = find_text(answer)) return std::move(*text);
    // A message found here marks the error as refused, while the last case below is marked as
    // answered only, because the work may have been done.
    if (auto message = kit::extract_error_message_from_response(answer))
        return std::unexpected(AiError::provider(net::quote_body(*message, key)).refused(kit::kSuccessAnswer));
    return std::unexpected(AiError::provider("Compatible API response did not include image or text data: " +
                                             net::quote_body(codec::write_json(answer), key))
                               .answered(kit::kSuccessAnswer));
}

}  // namespace

// Expects the JSON of a 2xx answer, as the errors made from it are marked with the success status.
// The key is needed only for quoting the answer in those errors.
Result<std::string> interpret_compatible_response(const codec::Json& answer, std::string_view key) {
    return interpret(answer, key, false);
}

Result<std::string> interpret_compatible_text_response(const codec::Json& answer, std::string_view key) {
    return interpret(answer, key, true);
}

}  // namespace quorvane::ai::compatible
