// Arbitrary bytes as a compatible endpoint's answer and as free chat text:
// the interpretation and the Markdown and bare-URL finders never crash, and
// what they find is always a piece of the text they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/providers/compatible/compatible_response.hpp"
#include "codec/value.hpp"

namespace {

void check_inside(std::string_view text, const std::optional<std::string>& found) {
    if (found && text.find(*found) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::ai::compatible;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_inside(text, find_image_reference_in_text(text));
    check_inside(text, find_markdown_link_target(text, true));
    check_inside(text, find_markdown_link_target(text, false));
    if (auto answer = quorvane::codec::parse_json(text)) (void)interpret_compatible_response(*answer);
    return 0;
}
