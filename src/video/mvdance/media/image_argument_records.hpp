#pragma once
// Two optional command arguments of the image commands, declared here with
// the other record readers of the video-task family. A present but empty
// record differs from an absent argument: callers hold them as std::optional.
#include <cstdint>
#include <optional>

#include "codec/json.hpp"
#include "codec/record.hpp"
#include "codec/unsigned_size.hpp"

namespace quorvane::video::mvdance {

// An unsigned byte count whose failure texts name "usize".
using UnsignedSize = codec::UnsignedSize;

// The "options" argument of `optimize_reference_images_for_api`.
struct OptimizeReferenceImagesForApiOptions {
    std::optional<std::uint32_t> max_dimension;
    std::optional<UnsignedSize> max_bytes;
    friend bool operator==(const OptimizeReferenceImagesForApiOptions&,
                           const OptimizeReferenceImagesForApiOptions&) = default;
};

// The "generationResultContext" argument of `prepare_node_image_source`.
struct GenerationResultContext {
    std::optional<std::uint64_t> timeout_ms;
    friend bool operator==(const GenerationResultContext&, const GenerationResultContext&) = default;
};

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

template <>
struct Declaration<video::mvdance::OptimizeReferenceImagesForApiOptions> {
    using R = video::mvdance::OptimizeReferenceImagesForApiOptions;
    static constexpr auto value = record<R>("OptimizeReferenceImagesForApiOptions",
                                            opt("maxDimension", &R::max_dimension), opt("maxBytes", &R::max_bytes));
};

template <>
struct Declaration<video::mvdance::GenerationResultContext> {
    using R = video::mvdance::GenerationResultContext;
    static constexpr auto value = record<R>("GenerationResultContext", opt("timeoutMs", &R::timeout_ms));
};

}  // namespace quorvane::codec
