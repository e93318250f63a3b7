#pragma once
// The gateway's rules as text streaming reads them: its settings' dialect,
// the compatible Chat URL and the reason of an error answer.
#include "ai/text_stream/gateway.hpp"

namespace quorvane::ai::newapi {

const TextStreamGateway& newapi_text_stream_gateway();

}  // namespace quorvane::ai::newapi
