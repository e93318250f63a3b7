#pragma once
// The gateway's request id, read from response headers, a dumped header
// text or an error body, and the reason text of an error answer: what makes
// a failing call findable in the gateway's own records. None of these fails;
// an id that comes back is never empty and never has white space at its ends.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "net/http_client.hpp"
#include "net/request_id_headers.hpp"

namespace quorvane::ai::kit {

// The JSON id pointers, else a "request_id=..." word of the free text.
std::optional<std::string> extract_request_id_from_error_body(std::string_view body);

// `message` + " request_id=" + the trimmed id, unless the id is blank or
// already in the message.
std::string append_request_id_to_message(std::string message, std::optional<std::string> request_id);

// The reason of a JSON answer ("/error" counts only as a string).
std::optional<std::string> extract_newapi_error_message(const codec::Json& value);
// The text of an asynchronous task's `error` member.
std::optional<std::string> extract_newapi_task_error_text(const codec::Json* error);

}  // namespace quorvane::ai::kit
