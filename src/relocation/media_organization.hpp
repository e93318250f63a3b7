#pragma once
// Gathering the media a project uses out of the shared images folders of
// every storage root into the project's own media folder, by copies written
// through the media writer; the project is then pointed at the copies.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "storage/media.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

struct ProjectMediaOrganizeResult {
    std::string project_id;
    bool rewritten = false;
    std::uint64_t copied_count = 0;
};

[[nodiscard]] base::Result<ProjectMediaOrganizeResult> organize_project_media(
    const shell::AppHandle& app, std::string_view project_id, const std::optional<std::string>& window_label,
    const storage::MediaWriteOptions& write = {});

// The file extension for the media writer; "bin" without a usable one.
std::string media_file_extension(const std::filesystem::path& path);

}  // namespace quorvane::relocation

namespace quorvane::codec {

template <>
struct Declaration<relocation::ProjectMediaOrganizeResult> {
    using R = relocation::ProjectMediaOrganizeResult;
    static constexpr auto value = record<R>("ProjectMediaOrganizeResult", req("projectId", &R::project_id),
                                            req("rewritten", &R::rewritten), req("copiedCount", &R::copied_count));
};

}  // namespace quorvane::codec
