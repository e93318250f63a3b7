#pragma once
// Generated results reach nodes through a download with classified failures,
// a small in-memory cache and a time limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"

namespace quorvane::image {

struct ResultDownloadError {
    std::string stage;
    std::string code;
    bool retryable = false;
    std::optional<std::uint16_t> status;
    std::string network_mode;
};

// {"stage":…,"code":…,"retryable":…,"status":…|null,"networkMode":…}
std::string result_download_error_json(const ResultDownloadError& error);
// The error with the network mode that applies to AI traffic right now.
ResultDownloadError make_result_download_error(std::string_view stage, std::string_view code, bool retryable,
                                               std::optional<std::uint16_t> status = std::nullopt);

// 180 s when absent; 0 gives 1 ms; capped at 180 s.
std::chrono::milliseconds generation_result_time_limit(const GenerationResultContext& context);

// Downloads (or takes from the cache) and prepares one result. The error text
// is the JSON of a ResultDownloadError.
[[nodiscard]] base::Result<PreparedNodeImage> download_generation_result(std::string_view source,
                                                                         std::optional<std::uint32_t> max_preview,
                                                                         std::optional<std::uint32_t> max_thumbnail,
                                                                         std::chrono::milliseconds time_limit,
                                                                         const PersistMedia& persist);

// The generation-result road of prepare_node_image_source: the download run
// under its time limit; past it, "processing_timeout".
[[nodiscard]] base::Result<PreparedNodeImage> prepare_generation_result(std::string_view source,
                                                                        std::optional<std::uint32_t> max_preview,
                                                                        std::optional<std::uint32_t> max_thumbnail,
                                                                        const GenerationResultContext& context,
                                                                        const PersistMedia& persist);

// Waits (at most `limit`) until every download that a timed-out preparation
// left running has ended; true when none is left. Used before shutting down.
bool wait_for_abandoned_result_downloads(std::chrono::milliseconds limit);

inline constexpr std::size_t kResultCacheEntries = 3;
inline constexpr std::uint64_t kResultCacheBytes = std::uint64_t{128} << 20;
// Empties the result cache (tests start from an empty cache).
void clear_generation_result_cache();

}  // namespace quorvane::image
