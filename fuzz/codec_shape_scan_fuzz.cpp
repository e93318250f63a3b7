// Feeds arbitrary bytes to the scan that bounds a parse's tree, cut into
// pieces where the input says. The pieces must give the shape the whole text
// gives (a string, an escape or a run of backslashes cut anywhere), and the
// shape of the text so far must never shrink as more comes: a reader refuses
// a text on the bound of what it has read so far.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/tree_bound.hpp"

namespace {

bool same(const quorvane::codec::TextShape& a, const quorvane::codec::TextShape& b) {
    return a.tokens == b.tokens && a.string_bytes == b.string_bytes && a.longest_string == b.longest_string;
}

bool within(const quorvane::codec::TextShape& before, const quorvane::codec::TextShape& after) {
    return before.tokens <= after.tokens && before.string_bytes <= after.string_bytes &&
           before.longest_string <= after.longest_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte sets the pieces' lengths: 1 to 16 bytes, varied by the
    // text itself so that cuts fall inside strings and backslash runs.
    const unsigned step = data[0] % 16u + 1u;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const quorvane::codec::TextShape whole = quorvane::codec::scan_text_shape(text);
    quorvane::codec::TextShapeScan scan;
    quorvane::codec::TextShape last = scan.shape();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length =
            std::min<std::size_t>(text.size() - at, (step + static_cast<unsigned char>(text[at])) % 16u + 1u);
        scan.add(text.substr(at, length));
        at += length;
        const quorvane::codec::TextShape now = scan.shape();
        if (!within(last, now)) std::abort();
        last = now;
    }
    if (scan.size() != text.size() || !same(scan.shape(), whole)) std::abort();
    return 0;
}
