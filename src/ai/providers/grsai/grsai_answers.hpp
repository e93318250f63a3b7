#pragma once
// Reading what grsai answers: one JSON document or an event stream whose
// last "data:" line holds it, the draw route's {"code","msg","data"}
// envelope, and the image URL, status word and failure text that may stand
// under several member names. Pure functions.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::grsai {

Result<codec::Json> parse_grsai_response_body(std::string_view body);
// The payload of a draw answer (a part of it or the whole), or the error it reports.
Result<codec::Json> unwrap_grsai_envelope(const codec::Json& answer);
// Trimmed and freed of surrounding backquotes; the first member present decides.
std::optional<std::string> extract_grsai_image_url(const codec::Json& answer);
// "status" (else "state"), trimmed and lower-cased.
std::optional<std::string> read_grsai_task_status(const codec::Json& answer);
// The failure text of a gpt-image answer; "unknown failure" when none.
std::string grsai_failure_reason(const codec::Json& answer);
// The failure text of a draw payload; "unknown failure" when none.
std::string grsai_draw_failure_reason(const codec::Json& payload);

// A gpt-image task id: ASCII digits, "-", then at least one more character.
bool is_grsai_gpt_image_task_id(std::string_view task_id);

}  // namespace quorvane::ai::grsai
