/*
 * Digs answer text out of parsed provider JSON, treating a missing member or a wrong type as no
 * text rather than as an error. Two ways of reading live here: the chat message and "/text"
 * collectors share one helper that trims and drops blank texts, while the Responses readers keep
 * each text byte for byte. For a Responses answer, the caller first picks the assistant messages,
 * then hands those pointers on to get one text per message. Pointers and views returned here refer
 * into the caller's JSON, which must outlive them unchanged.
 */
#include "ai/response_text.hpp"

#include "base/text.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai {

namespace {
// Copies the trimmed text, so the result does not depend on the JSON: "  hi " adds "hi", and white
// space alone adds nothing.
void append_trimmed_text(const codec::Json& value, std::vector<std::string>& out) {
    const std::string* text = codec::json_string_at(value, "/text");
    if (text == nullptr) return;
    std::string_view trimmed = base::trim_unicode_white_space(*text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
}
}  // namespace

std::optional<std::string> chat_message_content_text(const codec::Json& answer) {
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    if (content == nullptr) return std::nullopt;
    if (content->is_string()) {
        std::string_view trimmed = base::trim_unicode_white_space(content->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
        return std::nullopt;
    }
    if (!content->is_array()) return std::nullopt;
    std::vector<std::string> texts = collect_json_text_fields(content->get_ref<const codec::Json::array_t&>());
    if (texts.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& text : texts) {
        // The collected texts are never empty, so `joined` is empty only before the first one and
        // no line break leads or trails: "a", " ", "b" gives "a\nb".
        if (!joined.empty()) joined += '\n';
        joined += text;
    }
    return joined;
}

std::vector<std::string> collect_json_text_fields(std::span<const codec::Json> values) {
    std::vector<std::string> out;
    for (const codec::Json& value : values) append_trimmed_text(value, out);
    return out;
}

std::vector<std::string> collect_output_content_texts(std::span<const codec::Json> items) {
    std::vector<std::string> out;
    for (const codec::Json& item : items) {
        const codec::Json* content = codec::json_at(item, "/content");
        if (content == nullptr || !content->is_array()) continue;
        for (const codec::Json& element : *content) append_trimmed_text(element, out);
    }
    return out;
}

std::vector<std::string_view> collect_output_texts_of_type(std::span<const codec::Json> parts,
                                                           std::string_view wanted_type) {
    std::vector<std::string_view> out;
    for (const codec::Json& part : parts) {
        const codec::Json* type = codec::json_member(part, "type");
        if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != wanted_type) continue;
        const codec::Json* text = codec::json_member(part, "text");
        if (text == nullptr || !text->is_string()) continue;
        out.emplace_back(text->get_ref<const std::string&>());
    }
    return out;
}

std::vector<const codec::Json*> collect_assistant_message_items(std::span<const codec::Json> items) {
    std::vector<const codec::Json*> out;
    for (const codec::Json& item : items) {
        const codec::Json* type = codec::json_member(item, "type");
        if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "message") continue;
        const codec::Json* role = codec::json_member(item, "role");
        // Only a role that is a string other than "assistant" drops the item, so a message that
        // leaves its role out still counts.
        if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() != "assistant") continue;
        out.push_back(&item);
    }
    return out;
}

std::vector<std::string> collect_responses_message_texts(std::span<const codec::Json* const> items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    // An item without usable content still adds an empty string, which keeps result i matched to
    // items[i]. The pointers must not be null.
    for (const codec::Json* item : items)
        out.push_back(responses_message_output_text(codec::json_member(*item, "content"), "output_text"));
    return out;
}

std::string responses_message_output_text(const codec::Json* content, std::string_view wanted_type) {
    if (content == nullptr) return {};
    // A plain string has no part types, so `wanted_type` plays no role here.
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    const auto& parts = content->get_ref<const codec::Json::array_t&>();
    // Parts are pieces of one running text, so "Hel" and "lo" must give "Hello"; any separator or
    // trimming would change the answer.
    for (std::string_view text : collect_output_texts_of_type(parts, wanted_type)) out += text;
    return out;
}

}  // namespace quorvane::ai
