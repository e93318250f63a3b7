#pragma once
// The manifest of a pipeline profile ("quorvane.pipeline.json") and the two
// commands that serve it and the resources it declares.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "packages/pipeline_archive.hpp"
#include "packages/pipeline_manifest_records.hpp"

namespace quorvane::packages {

inline constexpr std::string_view kDefaultPipelineProfile = "seedance-storyboard-2";
inline constexpr std::string_view kPipelineManifestName = "quorvane.pipeline.json";

// The archive folder of a profile id.
[[nodiscard]] base::Result<std::string_view> pipeline_profile_folder(std::string_view profile_id);

// Reads the manifest text (one JSON value, whitespace around it) and checks
// that it belongs to `profile_id` and that its declarations are sound.
[[nodiscard]] base::Result<QuorvanePipelineManifestDto> parse_pipeline_manifest(std::string_view bytes,
                                                                                std::string_view profile_id);

[[nodiscard]] base::Status ensure_pipeline_resource_declared(std::string_view resource_id,
                                                             const std::set<std::string, std::less<>>& declared);

// The declared resource's text, once its bytes match the declared digest and
// are UTF-8.
[[nodiscard]] base::Result<std::string> read_pipeline_resource_text(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                                    std::string_view folder,
                                                                    std::string_view profile_id,
                                                                    std::string_view resource_id);

// The two commands over a loaded archive; no profile means the default one.
[[nodiscard]] base::Result<QuorvanePipelineManifestDto> get_pipeline_manifest(
    const base::Result<EmbeddedPipelineArchive>& loaded, const std::optional<std::string>& profile_id);
[[nodiscard]] base::Result<std::string> read_pipeline_resource(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                               std::string_view resource_id,
                                                               const std::optional<std::string>& profile_id);

}  // namespace quorvane::packages
