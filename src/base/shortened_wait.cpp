/*
 * Reads a wait from the environment and falls back to the given one unless the value passes every
 * check.
 */
#include "base/shortened_wait.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quorvane::base {

std::chrono::seconds shortened_wait(const char* name, std::chrono::seconds product) {
    const char* text = std::getenv(name);
    if (text == nullptr) return product;
    const std::string_view value(text);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The end check refuses trailing characters: with a product of 30, "5" gives 5, while "5s",
    // "0" and "31" give 30.
    if (error != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > product.count())
        return product;
    return std::chrono::seconds(seconds);
}

}  // namespace quorvane::base
