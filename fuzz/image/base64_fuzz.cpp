// Base64 over arbitrary input: whatever the decoder accepts encodes back to
// the same text (one text, one meaning), whatever is encoded decodes back,
// and an invalid byte is reported at the first byte outside the alphabet.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/base64.hpp"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "base64 fuzz: %s\n", what);
    std::abort();
}

void check_invalid_byte(std::string_view text, const std::string& error) {
    unsigned value = 0;
    std::size_t offset = 0;
    if (std::sscanf(error.c_str(), "Invalid byte %u, offset %zu.", &value, &offset) != 2) return;
    if (offset >= text.size() || static_cast<unsigned char>(text[offset]) != value) fail("offset names another byte");
    if (kAlphabet.find(text[offset]) != std::string_view::npos) fail("reported byte is in the alphabet");
    for (std::size_t i = 0; i < offset; ++i)
        if (kAlphabet.find(text[i]) == std::string_view::npos) fail("an earlier invalid byte was skipped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = quorvane::image::base64_decode(text);
    if (decoded) {
        if (quorvane::image::base64_encode(*decoded) != text) fail("accepted a text that is not canonical");
    } else {
        if (decoded.error().empty()) fail("empty error");
        check_invalid_byte(text, decoded.error());
    }

    const std::span<const std::uint8_t> bytes(data, size);
    const std::string encoded = quorvane::image::base64_encode(bytes);
    if (encoded.size() != (size + 2) / 3 * 4) fail("encoded length");
    auto back = quorvane::image::base64_decode(encoded);
    if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) fail("round trip");
    return 0;
}
