#pragma once
// One request and its reply with a persistent runtime: a compact JSON line
// on its standard input, then its standard output read line by line until
// the reply that carries the request's id.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "extensions/reply_memory.hpp"
#include "extensions/runtime_registry.hpp"

namespace quorvane::extensions {

inline constexpr std::string_view kReplyMarker = "__ZK_EXTENSION_RESPONSE__:";

// What one line of a runtime's output is to an exchange waiting for the
// reply to `expected_id` (empty: any reply).
struct ReplyLine {
    enum class Kind { Blank, NonProtocol, Unparsable, Refused, Mismatched, Reply };
    Kind kind = Kind::Blank;
    std::size_t bytes = 0;  // NonProtocol: length of the trimmed line
    // Unparsable: the reader's text; Refused: the memory budget's; Mismatched: the reply's id
    std::string detail;
    codec::Json reply;  // Reply
    // The memory budget's count of the reply's text and tree, held with it.
    std::unique_ptr<ReplyMemory> memory;
};
ReplyLine classify_reply_line(std::string_view line, std::string_view expected_id);

// The exchange's result for the reply it waited for: the reply when its
// `ok` is true, else its error text.
[[nodiscard]] base::Result<codec::Json> reply_result(std::string_view extension_id, codec::Json reply);

// The caller has the runtime to itself (its lock, or a record not yet
// registered). Without a time-out the reading waits as long as it takes;
// the time-out counts from after the request was written. Never kills or
// unregisters the runtime.
[[nodiscard]] base::Result<codec::Json> send_extension_runtime_request(
    PersistentExtensionRuntime& runtime, codec::Json request,
    std::optional<std::chrono::steady_clock::duration> timeout);

}  // namespace quorvane::extensions
