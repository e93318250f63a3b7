// The bltcy Markdown and bare-URL scans fed arbitrary bytes: no crash, no
// read past the text wherever "[", "](" and ")" fall, and every URL found is
// a piece of the text itself. Bytes that parse as JSON go through the whole
// answer reading too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers/bltcy/bltcy_answers.hpp"
#include "codec/value.hpp"

namespace {

using quorvane::ai::bltcy::MarkdownLinkMode;

void check_inside(std::string_view text, const std::optional<std::string>& url) {
    if (url && (url->empty() || text.find(*url) == std::string_view::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_inside(text, quorvane::ai::bltcy::find_bltcy_image_url_in_text(text));
    check_inside(text, quorvane::ai::bltcy::find_bltcy_markdown_link_url(text, MarkdownLinkMode::Image));
    check_inside(text, quorvane::ai::bltcy::find_bltcy_markdown_link_url(text, MarkdownLinkMode::Link));
    if (auto answer = quorvane::codec::parse_json(text)) {
        (void)quorvane::ai::bltcy::interpret_bltcy_answer(*answer);
        (void)quorvane::ai::bltcy::read_bltcy_poll_answer(*answer);
    }
    return 0;
}
