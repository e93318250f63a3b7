#pragma once
// What every Midjourney request ends in: the HTTP status (not judged here)
// and the answer parsed as JSON.
#include <cstddef>
#include <cstdint>

#include "codec/json.hpp"

namespace quorvane::midjourney {

struct MidjourneyReply {
    std::uint16_t status = 0;
    codec::Json body;
};

// Answers read into memory are capped: JSON answers and images.
inline constexpr std::size_t kMaxJsonAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxImageBytes = std::size_t{100} << 20;

}  // namespace quorvane::midjourney
