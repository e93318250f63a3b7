// The gateway's answer readers, fed arbitrary bytes: the image search over
// the JSON the bytes parse to, the text scans over the bytes themselves, and
// the host rewrite with the bytes split into an image URL and an endpoint.
// No crash, no read outside the text, a result found in a text is part of it,
// and reading a whole answer finds the image the search finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/image_result.hpp"
#include "codec/in_place.hpp"

namespace {

namespace newapi = quorvane::ai::newapi;

void check_inside(const std::optional<std::string>& found, std::string_view text) {
    if (found && (found->empty() || text.find(*found) == std::string_view::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Parsed in place, as the gateway parses: a large string keeps the text's buffer.
    if (auto parsed = quorvane::codec::parse_json_in_place(std::string(text))) {
        const auto image = newapi::extract_newapi_image_result(*parsed);
        (void)newapi::extract_newapi_response_text(*parsed);
        // Reading the whole answer takes its image apart: the same image comes out.
        if (image && !quorvane::ai::kit::extract_newapi_error_message(*parsed)) {
            auto read = newapi::read_newapi_generation_answer(std::move(*parsed), newapi::NewApiConfig{}, "");
            if (!read || *read != *image) std::abort();
        }
    }
    check_inside(newapi::extract_image_reference_from_text(text), text);
    check_inside(newapi::extract_markdown_link_target(text, true), text);
    check_inside(newapi::extract_markdown_link_target(text, false), text);
    std::size_t split = text.find('\n');
    std::string_view image = text.substr(0, split);
    std::string_view endpoint = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    (void)newapi::rewrite_internal_image_host(std::string(image), endpoint);
    return 0;
}
