#pragma once
// The submit-id cache file and the argument that asks for it.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::dreamina {

struct DreaminaSubmitIdCacheRecord {
    std::string tracking_id;
    std::string submit_id;
    std::string kind;
    std::uint64_t created_at_ms = 0;
    // "submission_unknown" when the request's submission may have been taken
    // without a submit id the tool answered: the request is not sent again.
    std::optional<std::string> outcome;
};

struct ResolveJimengDreaminaVideoSubmitIdCachePayload {
    std::string tracking_id;
};

}  // namespace quorvane::dreamina
