/*
 * Turns a caller's conversation into the message array of a Chat or Responses request. Each
 * element is first read into a Message that only points into the caller's JSON, then roles and
 * image sources are checked across the whole list, and only then is the output built and are
 * images read. That order means a fault in the last message is found before the first image costs
 * memory. All images draw on the one InlineBody handed in, and the first failure drops the partly
 * built list.
 */
#include "ai/providers/newapi/message_list.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "ai/providers/kit/references.hpp"
#include "base/text.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::array<std::string_view, 3> kRoles{"system", "user", "assistant"};

// Borrows everything: the role views an entry of kRoles, while the content and image pointers lead
// into the strings of extra_params, which must stay unchanged until the list is built.
struct Message {
    std::string_view role;
    const std::string* content = nullptr;
    std::vector<const std::string*> images;
};

// Refuses unknown keys but does not ask for the allowed ones: an empty object passes, so
// read_message checks the required members itself.
bool only_keys(const codec::Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items())
        if (std::ranges::find(allowed, key) == allowed.end()) return false;
    return true;
}

// An absent member and one of another type both give null, so callers treat them alike. The string
// stays owned by the object.
const std::string* string_member(const codec::Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// Nothing when the element is not a valid message.
std::optional<Message> read_message(const codec::Json& element) {
    if (!element.is_object() || !only_keys(element, {"role", "content", "images"})) return std::nullopt;
    const std::string* role = string_member(element, "role");
    const std::string* content = string_member(element, "content");
    if (role == nullptr || content == nullptr) return std::nullopt;
    // The match is exact, so "User" or "user " makes the message invalid.
    auto known = std::ranges::find(kRoles, *role);
    if (known == kRoles.end()) return std::nullopt;
    Message message{*known, content, {}};
    // Leaving out "images" and giving an empty array mean the same; null is not an array and is
    // refused.
    if (auto images = element.find("images"); images != element.end()) {
        if (!images->is_array()) return std::nullopt;
        for (const codec::Json& image : *images) {
            if (!image.is_object() || !only_keys(image, {"imageUrl"})) return std::nullopt;
            const std::string* url = string_member(image, "imageUrl");
            if (url == nullptr) return std::nullopt;
            message.images.push_back(url);
        }
    }
    return message;
}

AiError invalid_list(std::string_view key) {
    return AiError::invalid_request(
        fmt::format("invalid {}: expected role/content messages with user-only images", key));
}

// The preparation's own error is not passed on: it may name local paths.
// The memory budget's names none.
Result<std::string> prepare_image(const std::string& source, kit::InlineBody& counted) {
    try {
        // A budget failure passes through unchanged; other errors get a fixed text, and the catch
        // below turns anything thrown into an error value too.
        auto url = kit::reference_image_url(source, kit::kImageReaderUrlRule, counted);
        if (!url && kit::is_budget_failure(url.error())) return url;
        if (!url) return std::unexpected(AiError::provider("unable to read Copilot reference image").unsent());
        return std::move(*url);
    } catch (...) {
        return std::unexpected(AiError::provider("Copilot reference image preparation interrupted").unsent());
    }
}

}  // namespace

Result<std::optional<codec::Json>> build_newapi_message_list(
    const std::optional<std::map<std::string, codec::Json>>& extra_params, bool chat_format, kit::InlineBody& counted) {
    if (!extra_params || extra_params->empty()) return std::nullopt;
    auto text = extra_params->find("text_messages");
    auto copilot = extra_params->find("copilot_messages");
    const bool has_text = text != extra_params->end();
    const bool has_copilot = copilot != extra_params->end();
    // Presence alone decides: both keys clash even if one holds null or an empty array.
    if (has_text && has_copilot)
        return std::unexpected(AiError::invalid_request("text_messages and copilot_messages cannot be used together"));
    if (!has_text && !has_copilot) return std::nullopt;
    const std::string_view key = has_text ? "text_messages" : "copilot_messages";
    const codec::Json& value = has_text ? text->second : copilot->second;

    // An empty array is an error, not "nothing given", so a list that is returned has at least one
    // message.
    if (!value.is_array() || value.empty()) return std::unexpected(invalid_list(key));
    std::vector<Message> messages;
    messages.reserve(value.size());
    for (const codec::Json& element : value) {
        auto message = read_message(element);
        if (!message) return std::unexpected(invalid_list(key));
        messages.push_back(std::move(*message));
    }
    for (const Message& message : messages) {
        // One image on a "system" or "assistant" message rejects the whole list, while an empty
        // "images" array there is accepted.
        if (message.role != "user" && !message.images.empty()) return std::unexpected(invalid_list(key));
        for (const std::string* url : message.images)
            if (base::is_blank(*url)) return std::unexpected(invalid_list(key));
    }

    // Keyed by the untrimmed text: one source given twice is read once.
    std::map<std::string, std::string, std::less<>> prepared;
    codec::Json list = codec::Json::array();
    list.get_ref<codec::Json::array_t&>().reserve(messages.size());
    for (const Message& message : messages) {
        codec::Json item = codec::Json::object();
        item["role"] = std::string(message.role);
        // Without images the content stays a plain string in both formats; with images it becomes
        // an array, the text part first and the images after it in the given order.
        if (message.images.empty()) {
            item["content"] = *message.content;
            list.push_back(std::move(item));
            continue;
        }
        codec::Json parts = codec::Json::array();
        parts.push_back(codec::Json{{"text", *message.content}, {"type", chat_format ? "text" : "input_text"}});
        for (const std::string* source : message.images) {
            auto cached = prepared.find(*source);
            if (cached == prepared.end()) {
                auto url = prepare_image(*source, counted);
                RETURN_IF_ERROR(url);
                cached = prepared.emplace(*source, std::move(*url)).first;
            }
            // Chat wants an object, {"image_url": {"url": "..."}}, hence the double braces;
            // Responses takes the URL string directly under "image_url".
            if (chat_format)
                parts.push_back(codec::Json{{"image_url", {{"url", cached->second}}}, {"type", "image_url"}});
            else
                parts.push_back(codec::Json{{"image_url", cached->second}, {"type", "input_image"}});
        }
        item["content"] = std::move(parts);
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace quorvane::ai::newapi
