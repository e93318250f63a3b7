#pragma once
// Reading the 柏拉图 AI service's answers: an error message, an image (URL,
// Base64 or inside a chat text), a plain text or the id of a task still
// running, looked for in that fixed order; and one poll answer of a task.
// Pure functions: the provider sends, these only read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"

namespace quorvane::ai::bltcy {

// What the first answer of a call gives: the result of `generate`, or a task to wait for.
struct BltcyAnswer {
    enum class Kind { Result, Task };
    Kind kind = Kind::Result;
    std::string text;  // the result, or the task id

    bool operator==(const BltcyAnswer&) const = default;
};

enum class MarkdownLinkMode { Image, Link };

std::optional<std::string> extract_bltcy_error_message(const codec::Json& answer);
// The values the readers below take out of an answer.
const codec::KeptValues& bltcy_answer_values();
std::optional<std::string> extract_bltcy_image_result(const codec::Json& answer);
std::optional<std::string> find_bltcy_image_url_in_text(std::string_view text);
std::optional<std::string> find_bltcy_markdown_link_url(std::string_view text, MarkdownLinkMode mode);
std::optional<std::string> read_bltcy_task_status(const codec::Json& answer);

// An image, a text, a task id; only an answer with none of them fails on an
// error message it names.
Result<BltcyAnswer> interpret_bltcy_answer(const codec::Json& answer);

// One task status answer: the image when there is one, nothing while the
// task still runs, an error when it ended without an image.
kit::PollStep<std::string> read_bltcy_poll_answer(const codec::Json& answer);

}  // namespace quorvane::ai::bltcy
