#pragma once
// Asking the tool about submitted tasks: it downloads finished files into a
// folder the bridge chooses and reports their paths, which become the page's
// result records.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "dreamina/generation/submission.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

struct DreaminaQueryFinished {
    codec::Json answer;
};
struct DreaminaQueryPending {};
struct DreaminaQueryFailed {
    std::string text;
};
using DreaminaQueryOutcome = std::variant<DreaminaQueryFinished, DreaminaQueryPending, DreaminaQueryFailed>;

struct DreaminaResultFile {
    std::string path;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> duration;
    std::optional<std::string> file_name;
};

// A file with the task it came from and its place in that task's answer.
struct CollectedDreaminaFile {
    std::size_t task_index = 0;
    std::size_t position = 0;
    DreaminaResultFile file;
};

struct DreaminaImageResultItem {
    std::uint64_t index = 0;
    std::string source_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> file_name;
};

struct GenerateJimengDreaminaImagesResponse {
    std::vector<DreaminaImageResultItem> results;
    std::vector<std::string> submit_ids;
};

struct QueryJimengDreaminaImageResultsPayload {
    std::vector<std::string> submit_ids;
};

struct QueryJimengDreaminaImageResultsResponse {
    std::vector<std::string> submit_ids;
    std::vector<std::string> pending_submit_ids;
    std::vector<std::string> failed_submit_ids;
    std::vector<DreaminaImageResultItem> results;
    std::vector<std::string> warnings;
};

struct DreaminaImageWait {
    std::vector<CollectedDreaminaFile> files;
    std::vector<std::string> warnings;
};

inline constexpr std::chrono::milliseconds kDreaminaImageWaitDefault{720'000};
inline constexpr std::chrono::milliseconds kDreaminaPollPause{2'500};

// "failed", "pending" or "finished"; a task the tool does not know yet fails
// to be found, which only means it is still pending.
DreaminaQueryOutcome query_dreamina_result(const DreaminaContext& context, const std::filesystem::path& workspace,
                                           std::string_view submit_id, const std::filesystem::path& download_dir);
// <runtime>/query/<kind>/<id>, created.
[[nodiscard]] base::Result<std::filesystem::path> dreamina_query_dir(const DreaminaContext& context,
                                                                     std::string_view kind, std::string_view submit_id);
std::optional<DreaminaResultFile> parse_dreamina_image_file(const codec::Json& entry);
std::optional<DreaminaResultFile> parse_dreamina_video_file(const codec::Json& entry);
// The files of a finished answer's result_json.<list>, in order.
std::vector<DreaminaResultFile> finished_answer_files(const codec::Json& answer, std::string_view list);
// Sorted by task, then position, and numbered from 0.
std::vector<CollectedDreaminaFile> order_collected_files(std::vector<CollectedDreaminaFile> files);
std::vector<DreaminaImageResultItem> number_image_results(std::vector<CollectedDreaminaFile> files);
// A deadline `timeout` after `start`, the clock's end when that overflows.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::uint64_t timeout_ms);

DreaminaImageWait wait_for_dreamina_image_results(const DreaminaContext& context,
                                                  const std::filesystem::path& workspace,
                                                  std::span<const DreaminaSubmittedTask> tasks,
                                                  std::chrono::steady_clock::time_point deadline);
[[nodiscard]] base::Result<GenerateJimengDreaminaImagesResponse> generate_jimeng_dreamina_images(
    const DreaminaContext& context, const GenerateJimengDreaminaImagesPayload& payload);
[[nodiscard]] base::Result<QueryJimengDreaminaImageResultsResponse> query_jimeng_dreamina_image_results(
    const DreaminaContext& context, const QueryJimengDreaminaImageResultsPayload& payload);

}  // namespace quorvane::dreamina
