#pragma once
// Readable test failures for stream events: their JSON form.
#include <ostream>

#include "ai/text_stream/events.hpp"

namespace quorvane::ai {
inline void PrintTo(const TextStreamEvent& event, std::ostream* out) {
    *out << text_stream_event_to_json(event);
}
}  // namespace quorvane::ai
