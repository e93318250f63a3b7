// grsai answer bodies (JSON or event lines) and the gpt-image size rules, fed
// arbitrary bytes: no crash, and every size that comes back has sides that
// are multiples of 16 inside the grid (or is "auto", or an explicit size the
// caller asked for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ai/providers/grsai/grsai_answers.hpp"
#include "ai/providers/kit/gpt_image_rules.hpp"

namespace {

void check_grid(const std::optional<quorvane::ai::kit::PixelSize>& size) {
    if (!size) return;
    auto [width, height] = *size;
    bool ok = width % 16 == 0 && height % 16 == 0 && width >= 16 && height >= 16 && width <= 3840 && height <= 3840 &&
              std::uint64_t{width} * height <= 8294400;
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto answer = quorvane::ai::grsai::parse_grsai_response_body(text)) {
        (void)quorvane::ai::grsai::unwrap_grsai_envelope(*answer);
        (void)quorvane::ai::grsai::extract_grsai_image_url(*answer);
        (void)quorvane::ai::grsai::grsai_failure_reason(*answer);
    }

    if (size >= 8) {
        float width = 0;
        float height = 0;
        std::memcpy(&width, data, 4);
        std::memcpy(&height, data + 4, 4);
        check_grid(quorvane::ai::kit::fit_pixel_size(width, height));
    }
    // "tier|ratio": a size from a tier is always on the grid.
    std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) return 0;
    std::string_view tier = text.substr(0, bar);
    auto resolved = quorvane::ai::kit::resolve_gpt_image_size(tier, text.substr(bar + 1));
    bool explicit_size = tier.find_first_of("xX") != std::string_view::npos;
    if (resolved && *resolved != "auto" && !explicit_size) check_grid(quorvane::ai::kit::parse_pixel_size(*resolved));
    return 0;
}
