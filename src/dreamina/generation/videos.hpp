#pragma once
// Video generation through the tool: one task per request, its submit id
// kept under the page's tracking id, and the result queried until it is
// downloaded or the deadline passes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dreamina/generation/results.hpp"
#include "dreamina/generation/video_args.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

struct DreaminaVideoResultItem {
    std::uint64_t index = 0;
    std::string source_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> duration_seconds;
    std::optional<std::string> file_name;
};

struct DreaminaVideoSubmission {
    std::filesystem::path workspace;
    std::string submit_id;
    std::filesystem::path download_dir;
};

struct GenerateJimengDreaminaVideosResponse {
    std::vector<DreaminaVideoResultItem> results;
    std::string submit_id;
};

struct SubmitJimengDreaminaVideosResponse {
    std::string submit_id;
};

struct QueryJimengDreaminaVideoResultPayload {
    std::string submit_id;
};

struct QueryJimengDreaminaVideoResultResponse {
    std::string submit_id;
    bool pending = false;
    std::string status;
    std::vector<DreaminaVideoResultItem> results;
    std::vector<std::string> warnings;
    std::optional<std::string> failure_message;
};

inline constexpr std::chrono::milliseconds kDreaminaVideoWaitDefault{600'000};

// The videos of a finished answer, numbered from 0 in the answer's order.
std::vector<DreaminaVideoResultItem> dreamina_video_items(const codec::Json& answer);
[[nodiscard]] base::Result<DreaminaVideoSubmission> submit_dreamina_video_task(
    const DreaminaContext& context, const GenerateJimengDreaminaVideosPayload& payload);
[[nodiscard]] base::Result<GenerateJimengDreaminaVideosResponse> generate_jimeng_dreamina_videos(
    const DreaminaContext& context, const GenerateJimengDreaminaVideosPayload& payload);
[[nodiscard]] base::Result<QueryJimengDreaminaVideoResultResponse> query_jimeng_dreamina_video_result(
    const DreaminaContext& context, const QueryJimengDreaminaVideoResultPayload& payload);

}  // namespace quorvane::dreamina
