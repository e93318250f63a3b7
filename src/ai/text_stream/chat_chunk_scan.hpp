#pragma once
// A fast reading of the common Chat Completions chunk: a JSON object without
// an error and without a finish reason, whose first choice carries a delta.
// It validates the whole text strictly and gives up (nothing) on anything it
// does not fully understand (an error member, a finish reason, a repeated
// key it reads, a \u escape of a lone surrogate, exponents, deep nesting, a
// top level that is not an object); the caller then parses the text in full.
// When it answers, the full parse would have read the same.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ai {

struct ChatChunkScan {
    bool type_is_error = false;     // the member "type" is the string "error"
    bool has_choice = false;        // "choices" is a non-empty array
    bool tool_call = false;         // the first choice's delta has tool_calls or function_call
    std::optional<std::string> content;  // the first choice's "/delta/content" when it is a string
};

std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json);

}  // namespace quorvane::ai
