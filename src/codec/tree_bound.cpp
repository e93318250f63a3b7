#include "codec/tree_bound.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::codec {

void TextShapeScan::add(std::string_view piece) {
    const char* const data = piece.data();
    const std::size_t size = piece.size();
    size_ += size;
    std::size_t at = 0;
    while (at < size) {
        if (!in_string_) {
            for (; at < size; ++at) {
                const char c = data[at];
                if (c == '{' || c == '[' || c == ',' || c == ':') {
                    ++closed_.tokens;
                } else if (c == '"') {
                    in_string_ = true;
                    open_length_ = 0;
                    open_escaped_ = false;
                    open_ends_escaping_ = false;
                    ++at;
                    break;
                }
            }
            continue;
        }
        // To the closing quote: the first one after an even run of
        // backslashes (a run that reaches back into the last piece counts
        // with its end there). memchr keeps a text of Base64 quick to scan;
        // an unclosed string runs to the end (the parse refuses it).
        std::size_t end = at;
        for (;;) {
            const void* quote = std::memchr(data + end, '"', size - end);
            if (quote == nullptr) {
                end = size;
                break;
            }
            end = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
            std::size_t run = end;
            while (run > at && data[run - 1] == '\\') --run;
            const bool escaping = ((end - run) % 2 == 1) != (run == at && open_ends_escaping_);
            if (!escaping) break;
            ++end;
        }
        open_length_ += end - at;
        if (std::memchr(data + at, '\\', end - at) != nullptr) open_escaped_ = true;
        if (end == size) {
            std::size_t run = end;
            while (run > at && data[run - 1] == '\\') --run;
            const bool odd = (end - run) % 2 == 1;
            open_ends_escaping_ = run == at ? odd != open_ends_escaping_ : odd;
            at = size;
            continue;
        }
        closed_.string_bytes += open_escaped_ ? 2 * open_length_ : open_length_;
        closed_.longest_string = std::max(closed_.longest_string, open_length_);
        in_string_ = false;
        at = end + 1;
    }
}

TextShape TextShapeScan::shape() const {
    TextShape shape = closed_;
    if (in_string_) {
        shape.string_bytes += open_escaped_ ? 2 * open_length_ : open_length_;
        shape.longest_string = std::max(shape.longest_string, open_length_);
    }
    return shape;
}

TextShape scan_text_shape(std::string_view text) {
    TextShapeScan scan;
    scan.add(text);
    return scan.shape();
}

}  // namespace quorvane::codec
