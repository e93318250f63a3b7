#pragma once
// A conversation given under extra_params "text_messages" or
// "copilot_messages", checked as a whole and then turned into the request's
// message list: Chat "messages" or Responses "input" items. Images of user
// messages become URLs (web and data URLs as given, anything else inlined).
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::newapi {

// Nothing when neither key is present; otherwise the list (never empty) or
// the first failure. Every message and image is checked before the first
// image is read; inlined images are stand-ins of `counted`, counted from
// their first byte.
Result<std::optional<codec::Json>> build_newapi_message_list(
    const std::optional<std::map<std::string, codec::Json>>& extra_params, bool chat_format, kit::InlineBody& counted);

}  // namespace quorvane::ai::newapi
