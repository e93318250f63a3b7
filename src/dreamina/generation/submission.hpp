#pragma once
// Submitting generation tasks: one tool run per task with "--poll" "0", so
// the tool answers at once with the task's submit id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/unsigned_size.hpp"
#include "dreamina/generation/references.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

struct GenerateJimengDreaminaImagesPayload {
    std::string prompt;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> resolution_type;
    std::optional<std::string> model_version;
    std::optional<std::vector<DreaminaReferenceAssetPayload>> reference_images;
    std::optional<codec::UnsignedSize> image_count;
    std::optional<std::uint64_t> timeout_ms;
};

struct SubmitJimengDreaminaImagesResponse {
    std::vector<std::string> submit_ids;
};

struct DreaminaSubmittedTask {
    std::string submit_id;
    std::filesystem::path download_dir;
    std::size_t index = 0;
};

struct DreaminaImageSubmission {
    std::filesystem::path workspace;
    std::vector<DreaminaSubmittedTask> tasks;
    std::vector<std::string> submit_ids;
};

// A submit id that may name a folder: not empty, not "." and free of "/",
// "\", ":", "..", NUL and other control characters.
bool is_safe_dreamina_submit_id(std::string_view id);
// The folder named after a submit id: the id itself, or for a long id its
// head and digest, so every id the tool may give still names a folder.
std::string dreamina_submit_folder_name(std::string_view id);
// "\n\nAlready submitted Dreamina tasks: a, b" for a failure after the tool
// accepted tasks, so the user does not submit (and pay) again.
std::string with_submitted_tasks(std::string failure, std::span<const std::string> submitted);

std::optional<std::string> match_allowed_cli_value(const std::optional<std::string>& text,
                                                   std::span<const std::string_view> allowed);
std::vector<std::string> build_dreamina_image_args(const GenerateJimengDreaminaImagesPayload& payload,
                                                   std::span<const std::filesystem::path> staged);
[[nodiscard]] base::Result<std::string> read_dreamina_submit_id(const codec::Json& answer);
[[nodiscard]] base::Result<std::string> submit_dreamina_generation(const DreaminaContext& context,
                                                                   const std::filesystem::path& workspace,
                                                                   std::span<const std::string> args);
[[nodiscard]] base::Result<DreaminaImageSubmission> submit_dreamina_image_tasks(
    const DreaminaContext& context, const GenerateJimengDreaminaImagesPayload& payload);

}  // namespace quorvane::dreamina
