#pragma once
// Building blocks for pulling answer text out of provider JSON: chat message
// parts, Gemini candidate parts and Responses-API output items. Each takes the
// elements of an array the caller found and returns texts in input order.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace quorvane::ai {

// The text of "/choices/0/message/content": a string trimmed, or the texts
// of its parts joined by line breaks; none when empty.
std::optional<std::string> chat_message_content_text(const codec::Json& answer);

// The trimmed, non-empty string at "/text" of each value.
std::vector<std::string> collect_json_text_fields(std::span<const codec::Json> values);
// For each item, the trimmed non-empty "/text" of each element of its "/content" array.
std::vector<std::string> collect_output_content_texts(std::span<const codec::Json> items);
// The "text" string of every part whose "type" is exactly `wanted_type`, unchanged.
std::vector<std::string_view> collect_output_texts_of_type(std::span<const codec::Json> parts,
                                                           std::string_view wanted_type);
// Items of type "message" whose "role" is "assistant", absent or not a string.
std::vector<const codec::Json*> collect_assistant_message_items(std::span<const codec::Json> items);
// One text per item: responses_message_output_text of its "content" with "output_text".
std::vector<std::string> collect_responses_message_texts(std::span<const codec::Json* const> items);

// A message content given as a string (copied) or an array of parts (the
// texts of `wanted_type` joined without separator); otherwise empty.
std::string responses_message_output_text(const codec::Json* content, std::string_view wanted_type);

}  // namespace quorvane::ai
