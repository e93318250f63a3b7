#pragma once
// Percent coding: "%XY" with upper-case hex for each byte outside a kept set,
// and its reverse.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::base {

// A set of bytes, built at compile time.
class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr explicit ByteSet(std::string_view bytes) {
        for (char c : bytes) add(static_cast<unsigned char>(c));
    }
    // Every byte from `first` to `last`, both included.
    static constexpr ByteSet range(unsigned char first, unsigned char last) {
        ByteSet set;
        for (unsigned c = first; c <= last; ++c) set.add(static_cast<unsigned char>(c));
        return set;
    }
    constexpr ByteSet with(std::string_view bytes) const {
        ByteSet set = *this;
        for (char c : bytes) set.add(static_cast<unsigned char>(c));
        return set;
    }
    constexpr ByteSet without(std::string_view bytes) const {
        ByteSet set = *this;
        for (char c : bytes) set.bits_[static_cast<unsigned char>(c) >> 6] &= ~bit(static_cast<unsigned char>(c));
        return set;
    }
    constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] & bit(c)) != 0; }

private:
    static constexpr std::uint64_t bit(unsigned char c) { return std::uint64_t{1} << (c & 63); }
    constexpr void add(unsigned char c) { bits_[c >> 6] |= bit(c); }
    std::array<std::uint64_t, 4> bits_{};
};

// RFC 3986's unreserved characters: ASCII letters, digits and "-._~".
inline constexpr ByteSet kUnreservedBytes = ByteSet::range('A', 'Z').with("abcdefghijklmnopqrstuvwxyz0123456789-._~");

// The unreserved bytes and "/": a relative path whose slashes stay steps.
inline constexpr ByteSet kPathBytes = kUnreservedBytes.with("/");

// Appends `text` to `out`, each byte outside `kept` as "%XY".
void append_percent_encoded(std::string& out, std::string_view text, const ByteSet& kept);
inline std::string percent_encode(std::string_view text, const ByteSet& kept) {
    std::string out;
    append_percent_encoded(out, text, kept);
    return out;
}

// One path segment of unreserved bytes; a segment of dots alone has its dots
// escaped too, so that it cannot climb the path.
std::string percent_encode_path_segment(std::string_view text);

enum class PlusSign { Kept, Space };

// "%XY" (either case) becomes its byte; a '%' that does not start one stays
// as it is. The result is not checked for UTF-8: callers that need it decide.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Kept);

}  // namespace quorvane::base
