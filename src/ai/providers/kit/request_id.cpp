/*
 * Finds the request id and the readable reason in an error answer, so that both can go into one
 * message. An id is looked up at known JSON places first and then searched for as a "request_id="
 * style word in the raw text. Reasons come from a pointer list, and a task error without one falls
 * back to its own text or its JSON form.
 */
#include "ai/providers/kit/request_id.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai::kit {

namespace {

constexpr std::array<std::string_view, 8> kRequestIdPointers{"/request_id",        "/requestId",       "/id",
                                                             "/error/request_id",  "/error/requestId", "/error/id",
                                                             "/detail/request_id", "/detail/requestId"};

constexpr std::array<std::string_view, 4> kFreeTextPrefixes{
    "request_id=", "requestid=", "request-id=", "x-request-id="};

// "=" and ":" are not separators, so "request_id=abc" stays one word; they are only trimmed from a
// word's ends.
constexpr std::string_view kWordSeparators = "\"',{}";
constexpr std::string_view kWordTrim = "\"',:;=";

// Unlike the list in request_helpers.cpp, this one includes "/error" itself, for answers whose
// error is a plain string.
constexpr std::array<std::string_view, 8> kErrorReasonPointers{
    "/error/message", "/error/status", "/error", "/message",
    "/detail",        "/details",      "/msg",   "/choices/0/message/refusal"};

using base::ascii_lower;

std::optional<std::string> request_id_in_free_text(std::string_view body) {
    std::size_t at = 0;
    while (at < body.size()) {
        // One word: up to a separator or a white-space character.
        std::size_t end = at;
        while (end < body.size() && kWordSeparators.find(body[end]) == std::string_view::npos &&
               base::leading_white_space_length(body.substr(end)) == 0)
            ++end;
        std::string_view word = body.substr(at, end - at);
        // Punctuation has no white-space length, so the minimum of 1 keeps the loop moving; a
        // white-space character of several bytes is stepped over whole.
        std::size_t separator =
            end < body.size() ? std::max<std::size_t>(1, base::leading_white_space_length(body.substr(end))) : 0;
        at = end + separator;
        while (!word.empty() && kWordTrim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
        while (!word.empty() && kWordTrim.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
        if (word.empty()) continue;
        // Only the comparison uses the lowered copy; the id is cut from the word itself and keeps
        // its case. "Request_ID=Ab12;" loses its ";" and gives "Ab12".
        std::string lowered = ascii_lower(word);
        for (std::string_view prefix : kFreeTextPrefixes)
            if (lowered.starts_with(prefix) && word.size() > prefix.size())
                if (auto id = base::trimmed_or_none(word.substr(prefix.size()))) return id;
    }
    return std::nullopt;
}

}  // namespace

// JSON that parses but has no id at those places is still searched as text: {"message":"failed
// request_id=abc"} gives "abc".
std::optional<std::string> extract_request_id_from_error_body(std::string_view body) {
    if (auto parsed = codec::parse_json_counted(body))
        if (auto id = codec::first_string_at(*parsed, kRequestIdPointers)) return id;
    return request_id_in_free_text(body);
}

std::string append_request_id_to_message(std::string message, std::optional<std::string> request_id) {
    if (!request_id) return message;
    std::string_view id = base::trim_unicode_white_space(*request_id);
    // An id found anywhere in the message counts as present, so appending the same one twice adds
    // it once.
    if (id.empty() || message.find(id) != std::string::npos) return message;
    message += " request_id=";
    message += id;
    return message;
}

std::optional<std::string> extract_newapi_error_message(const codec::Json& value) {
    return codec::first_string_at(value, kErrorReasonPointers);
}

// A null pointer and a JSON null both mean no error text, and a string of white space gives none
// either. An object without a known reason is written out whole, so {"code":5} still shows its
// code.
std::optional<std::string> extract_newapi_task_error_text(const codec::Json* error) {
    if (error == nullptr) return std::nullopt;
    if (auto message = extract_newapi_error_message(*error)) return message;
    if (error->is_null()) return std::nullopt;
    if (error->is_string()) return base::trimmed_or_none(error->get_ref<const std::string&>());
    // nlohmann objects keep their keys in byte order, which is the order wanted here.
    return codec::write_json(*error);
}

}  // namespace quorvane::ai::kit
