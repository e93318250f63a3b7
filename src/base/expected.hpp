#pragma once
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
};

}  // namespace quorvane::base
