#pragma once
// The JSON lines the stdio and HTTP transports send to the page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "shell/invocation.hpp"

namespace quorvane::app {

// The largest request a transport reads (an HTTP body, a stdio line): room
// for the largest argument the page sends, a media file's bytes, and no more.
inline constexpr std::size_t kMaxRequestBytes = 128 * 1024 * 1024;

// The part of the memory budget that calls taken in through the doors hold
// together, from their first byte until their answer is out: the text as it
// is read, then the tree of their arguments while they wait on a lane and
// run. Calls queued behind a held lane leave the rest to the work they wait
// for.
base::MemoryPool& call_input_memory();
// What a call's share is named in a refusal.
inline constexpr std::string_view kCallInput = "a call";

// Room in `share` (of call_input_memory(), or empty) for `bytes` of a call:
// grown by half again at least, so a long text asks seldom, into room there
// is now; nothing when there was none (the share unchanged). A call that
// could never fit is refused: the error names its size and the budget.
base::Result<bool> grow_call_share(base::MemoryShare& share, std::uint64_t bytes);

// One hold for both: a call's share and its answer's.
std::shared_ptr<void> held_together(std::shared_ptr<void> call, std::shared_ptr<const void> answer);

// One more copy of an event's payload text that a reader keeps, counted in
// the payload's share (see shell::Payload::share) before it is made, into
// room the budget has now: false when there is none (that reader then misses
// the event). A payload without a share is sized by our own code: true.
bool count_event_copy(const std::shared_ptr<base::MemoryShare>& share, std::uint64_t bytes);
// Room for an event's line beyond its payload (our own event and window
// names and the members around them).
inline constexpr std::uint64_t kEventLineRoom = 4096;

// {"event":"...","payload":...} (with "window" for an event to one window);
// the payload is JSON text, copied as it is.
std::string event_line(std::string_view window, std::string_view event, std::string_view payload_json);
// {"channel":N,"message":...}
std::string channel_line(std::uint32_t channel, std::string_view message_json);

}  // namespace quorvane::app
