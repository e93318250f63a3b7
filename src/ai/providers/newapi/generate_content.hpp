#pragma once
// The generateContent format as a ladder of up to six attempts, each asking
// less of the gateway: no aspect ratio or size hints after the first, shrunk
// references in the middle, the references' own bytes in the last.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/exchange.hpp"

namespace quorvane::ai::newapi {

struct GenerateContentAttempt {
    std::string_view label;
    std::optional<std::uint32_t> max_reference_side;
    bool reference_as_png = false;
    bool include_aspect_ratio = false;
    bool prompt_size_hints = false;
};

// Two attempts without references, six with.
std::vector<GenerateContentAttempt> generate_content_attempts(bool has_references);

// The body text of one attempt, counted in `counted` (which holds its share
// until the request is sent). `size_tier_model` picks the "imageSize" tier.
// Reference bytes are counted from their first byte and written as Base64
// straight into the text; a local file sent as it is is read piece by piece
// as it is written.
Result<std::shared_ptr<const std::string>> write_generate_content_body(const GenerateRequestDto& request,
                                                                       const GenerateContentAttempt& attempt,
                                                                       std::string_view size_tier_model,
                                                                       kit::InlineBody& counted);

Result<codec::Json> send_generate_content_with_fallbacks(NewApiExchange gateway, const GenerateRequestDto& request,
                                                         const NewApiConfig& config, const std::string& api_key);

bool is_generate_content_fallback_error(std::string_view text);

}  // namespace quorvane::ai::newapi
