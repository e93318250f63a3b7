#pragma once
#include <concepts>
#include <expected>
#include <utility>

namespace quorvane::base {

// std::expected that the compiler will not let a caller drop: a discarded
// result is a warning, and so under -Werror a build error. Where dropping one
// is meant (a best-effort clean-up), the call says so with `(void)` and a
// comment why. Everything else is std::expected's own, so a result still
// converts to and from the plain std::expected of the same types.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;
    constexpr Expected() = default;
    constexpr Expected(const Base& other) : Base(other) {}
    constexpr Expected(Base&& other) : Base(std::move(other)) {}

    // std::expected's own comparisons take a derived type for a plain value
    // and recurse; these compare as the std::expected it is. `Self` is
    // deduced, so neither side is converted into a result to match.
    template <std::same_as<Expected> Self, class T2, class E2>
    friend constexpr bool operator==(const Self& x, const std::expected<T2, E2>& y) {
        return static_cast<const Base&>(x) == y;
    }
    template <std::same_as<Expected> Self, class T2, class E2>
    friend constexpr bool operator==(const Self& x, const Expected<T2, E2>& y) {
        return static_cast<const Base&>(x) == static_cast<const std::expected<T2, E2>&>(y);
    }
    template <std::same_as<Expected> Self, class E2>
    friend constexpr bool operator==(const Self& x, const std::unexpected<E2>& y) {
        return static_cast<const Base&>(x) == y;
    }
};

}  // namespace quorvane::base
