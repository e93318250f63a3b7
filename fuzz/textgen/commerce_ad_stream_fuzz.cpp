// The commerce-ad agent's answer-line reader and segment splitter fed
// arbitrary bytes: no crash; no segment is empty or longer than 36
// characters; and, for a text in UTF-8 (as every answer is), with all white
// space removed, the joined segments are the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "textgen/commerce_ad_token_stream.hpp"
#include "textgen/text_segments.hpp"

namespace {

// The text without its White_Space characters (the splitter's own trim decides).
std::string without_white_space(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        if (std::size_t blank = quorvane::base::leading_white_space_length(text)) {
            text.remove_prefix(blank);
            continue;
        }
        out += text.front();
        text.remove_prefix(1);
    }
    return out;
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorvane::textgen::parse_agent_sse_line(text);

    std::string joined;
    for (const std::string& segment : quorvane::textgen::split_text_segments(text)) {
        if (segment.empty() || characters(segment) > quorvane::textgen::kMaxSegmentCharacters) std::abort();
        joined += segment;
    }
    // Stray bytes of invalid input can join into a blank across a cut.
    if (!quorvane::codec::is_valid_utf8(text)) return 0;
    if (without_white_space(joined) != without_white_space(text)) std::abort();
    return 0;
}
