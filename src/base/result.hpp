#pragma once
#include <expected>
#include <string>
#include <utility>

#include "base/expected.hpp"

// The error vocabulary of operations that fail with a text: the text is what
// the caller (in the end, the page) reads.
namespace quorvane::base {

template <class T>
using Result = Expected<T, std::string>;
using Status = Expected<void, std::string>;

// An error value for any `std::expected<T, std::string>`.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// For RETURN_IF_ERROR_WITH: an error text with `prefix` put before it.
inline auto prefixed(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& text) { return prefix + text; };
}

}  // namespace quorvane::base

#define QUORVANE_CONCAT_INNER(a, b) a##b
#define QUORVANE_CONCAT(a, b) QUORVANE_CONCAT_INNER(a, b)

// Returns the error of `expr` (any std::expected) from the enclosing function,
// whose error type must be constructible from it. `expr` is evaluated once; a
// named result is read in place (its error copied), a temporary's error is
// moved. Each use names its own variable, so a use inside a lambda within
// `expr` shadows nothing.
#define RETURN_IF_ERROR(expr) RETURN_IF_ERROR_IMPL(QUORVANE_CONCAT(quorvane_status_, __COUNTER__), expr)
#define RETURN_IF_ERROR_IMPL(tmp, expr)                                                                  \
    do {                                                                                                 \
        if (auto&& tmp = (expr); !tmp) return std::unexpected(std::forward<decltype(tmp)>(tmp).error()); \
    } while (false)

// As RETURN_IF_ERROR, but returns `convert(error)`: for a caller whose error
// type wraps the callee's, e.g. `RETURN_IF_ERROR_WITH(answer, AiError::network)`.
#define RETURN_IF_ERROR_WITH(expr, convert) \
    RETURN_IF_ERROR_WITH_IMPL(QUORVANE_CONCAT(quorvane_status_, __COUNTER__), expr, convert)
#define RETURN_IF_ERROR_WITH_IMPL(tmp, expr, convert)                                                             \
    do {                                                                                                          \
        if (auto&& tmp = (expr); !tmp) return std::unexpected(convert(std::forward<decltype(tmp)>(tmp).error())); \
    } while (false)

// `ASSIGN_OR_RETURN(auto value, read())`: declares or assigns `lhs` from the
// value of `expr`, or returns its error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(QUORVANE_CONCAT(quorvane_result_, __COUNTER__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    lhs = std::move(*tmp)
