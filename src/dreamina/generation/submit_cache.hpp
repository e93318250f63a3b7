#pragma once
// The submit id of each video request kept under the page's tracking id, so
// the page finds a running job again after a reload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dreamina/generation/submit_cache_records.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

// Letters, digits, "-" and "_" kept, every other character one "-", then the
// "-" at both ends removed.
std::string sanitize_dreamina_tracking_id(std::string_view tracking_id);
// None when the key is empty; the runtime folder is then not resolved.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> dreamina_submit_cache_path(
    const DreaminaContext& context, std::string_view kind, std::string_view tracking_id);
// The pretty layout of the file, without a final line break.
std::string write_dreamina_submit_cache_record(const DreaminaSubmitIdCacheRecord& record);
[[nodiscard]] base::Status write_dreamina_submit_cache(const DreaminaContext& context, std::string_view kind,
                                                       const std::optional<std::string>& tracking_id,
                                                       std::string_view submit_id);
// Keeps under the tracking id that its submission may have been taken with
// no submit id known, so the same request is not sent again blindly.
[[nodiscard]] base::Status write_dreamina_submission_unknown(const DreaminaContext& context, std::string_view kind,
                                                             const std::optional<std::string>& tracking_id);
// Whether the cache says so of the tracking id (an unreadable file says nothing).
bool dreamina_submission_left_unknown(const DreaminaContext& context, std::string_view kind,
                                      const std::optional<std::string>& tracking_id);
[[nodiscard]] base::Result<std::optional<std::string>> resolve_jimeng_dreamina_video_submit_id_cache(
    const DreaminaContext& context, const ResolveJimengDreaminaVideoSubmitIdCachePayload& payload);

}  // namespace quorvane::dreamina
