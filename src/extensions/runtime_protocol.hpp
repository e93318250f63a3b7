#pragma once
// One request and its reply with a persistent runtime: a compact JSON line
// on its standard input, then its standard output read line by line until
// the reply that carries the request's id.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "extensions/runtime_registry.hpp"

namespace quorvane::extensions {

inline constexpr std::string_view kReplyMarker = "__ZK_EXTENSION_RESPONSE__:";

// The caller has the runtime to itself (its lock, or a record not yet
// registered). Without a time-out the reading waits as long as it takes;
// the time-out counts from after the request was written. Never kills or
// unregisters the runtime.
[[nodiscard]] base::Result<codec::Json> send_extension_runtime_request(
    PersistentExtensionRuntime& runtime, codec::Json request,
    std::optional<std::chrono::steady_clock::duration> timeout);

}  // namespace quorvane::extensions
