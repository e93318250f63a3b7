/*
 * Turns version texts into lists of numbers and compares those, so that text order never decides.
 * Parsing does not fail, which means that any two texts can be compared.
 */
#include "dreamina/runtime/versions.hpp"

#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace quorvane::dreamina {
namespace {

std::string_view without_leading_v(std::string_view text) {
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

std::uint32_t version_piece(std::string_view piece) {
    // One plus sign is tolerated: +5 reads as 5, ++5 as 0.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (!base::is_ascii_digit(c)) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, which also keeps the 64-bit value from overflowing:
        // 4294967295 is kept, 4294967296 counts as 0.
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> version_numbers(std::string_view text) {
    text = without_leading_v(base::trim_unicode_white_space(text));
    // Without a dash, find gives npos and the whole text stays. 1.2.0-beta.1 becomes 1.2.0 and so
    // equals the plain 1.2.0.
    text = text.substr(0, text.find('-'));
    std::vector<std::uint32_t> numbers;
    for (;;) {
        const std::size_t dot = text.find('.');
        // An empty piece still takes its place: 1..2 gives 1, 0, 2.
        numbers.push_back(version_piece(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

}  // namespace

std::optional<std::string> normalize_dreamina_version(const std::optional<std::string>& version) {
    if (!version) return std::nullopt;
    const std::string_view text = without_leading_v(base::trim_unicode_white_space(*version));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::strong_ordering compare_dreamina_versions(std::string_view first, std::string_view second) {
    const auto a = version_numbers(first);
    const auto b = version_numbers(second);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter list is padded with zeros, making 1.2 equal to 1.2.0.
        const std::uint32_t x = i < a.size() ? a[i] : 0;
        const std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

}  // namespace quorvane::dreamina
