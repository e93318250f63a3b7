/*
 * Reads the channel number out of the prefixed text a page passes as a command argument.
 */
#include "ipc/channel.hpp"

#include <charconv>

namespace quorvane::ipc {

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    const std::string_view digits = text.substr(kChannelPrefix.size());
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Digits must fill the rest: "12a" stops at the 'a', and 4294967296 overflows the id.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

}  // namespace quorvane::ipc
