#pragma once
// Shrinking reference images to a side and byte budget before upload: opaque
// images become JPEG down a quality ladder, transparent ones stay PNG.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/codecs.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"

namespace quorvane::image {

struct ReferenceLimits {
    std::uint32_t max_dimension = 2048;
    std::uint64_t max_bytes = 3'145'728;
};

ReferenceLimits resolve_reference_limits(const std::optional<OptimizeReferenceImagesForApiOptions>& options);

[[nodiscard]] base::Result<ReferenceImageOptimization> optimize_reference_image(
    std::string_view source, const EncodedImage& input, std::uint64_t original_bytes, std::string_view extension,
    ReferenceLimits limits, const PersistMedia& persist);

// The command's work: every source in order; the first failure ends it.
[[nodiscard]] base::Result<std::vector<ReferenceImageOptimization>> optimize_reference_images_for_api(
    const std::vector<std::string>& sources, const std::optional<OptimizeReferenceImagesForApiOptions>& options,
    const PersistMedia& persist);

}  // namespace quorvane::image
