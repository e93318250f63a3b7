#pragma once
// JSON forms of the submit-id cache file and of the argument that asks for it.
#include "codec/record.hpp"
#include "dreamina/generation/submit_cache_records.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::ResolveJimengDreaminaVideoSubmitIdCachePayload> {
    using R = dreamina::ResolveJimengDreaminaVideoSubmitIdCachePayload;
    static constexpr auto value =
        record<R>("ResolveJimengDreaminaVideoSubmitIdCachePayload", req("trackingId", &R::tracking_id));
};

template <>
struct Declaration<dreamina::DreaminaSubmitIdCacheRecord> {
    using R = dreamina::DreaminaSubmitIdCacheRecord;
    static constexpr auto value = record<R>(
        "DreaminaSubmitIdCacheRecord", req("trackingId", &R::tracking_id), req("submitId", &R::submit_id),
        req("kind", &R::kind), req("createdAtMs", &R::created_at_ms), opt("outcome", &R::outcome).omit_if_none());
};

}  // namespace quorvane::codec
