#include "codec/tree_bound.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::codec {

TextShape scan_text_shape(std::string_view text) {
    TextShape shape;
    const char* const data = text.data();
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size; ++at) {
        const char c = data[at];
        if (c == '{' || c == '[' || c == ',' || c == ':') {
            ++shape.tokens;
        } else if (c == '"') {
            // To the closing quote: the first one after an even run of
            // backslashes. memchr keeps a text of Base64 quick to scan; an
            // unclosed string runs to the end (the parse refuses it).
            std::size_t end = at + 1;
            for (;;) {
                const void* quote = std::memchr(data + end, '"', size - end);
                if (quote == nullptr) {
                    end = size;
                    break;
                }
                end = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
                std::size_t run = end;
                while (run > at + 1 && data[run - 1] == '\\') --run;
                if ((end - run) % 2 == 0) break;
                ++end;
            }
            const std::uint64_t length = end - at - 1;
            const bool escaped = std::memchr(data + at + 1, '\\', length) != nullptr;
            shape.string_bytes += escaped ? 2 * length : length;
            shape.longest_string = std::max(shape.longest_string, length);
            at = end;
        }
    }
    return shape;
}

}  // namespace quorvane::codec
