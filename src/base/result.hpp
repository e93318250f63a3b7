#pragma once
#include <expected>
#include <string>
#include <utility>

// The error vocabulary of operations that fail with a text: the text is what
// the caller (in the end, the page) reads.
namespace quorvane::base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// An error value for any `std::expected<T, std::string>`.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace quorvane::base

#define QUORVANE_CONCAT_INNER(a, b) a##b
#define QUORVANE_CONCAT(a, b) QUORVANE_CONCAT_INNER(a, b)

// Returns the error of `expr` (any std::expected) from the enclosing function,
// whose error type must be constructible from it.
#define RETURN_IF_ERROR(expr)                                            \
    do {                                                                 \
        if (auto quorvane_status_ = (expr); !quorvane_status_)           \
            return std::unexpected(std::move(quorvane_status_).error()); \
    } while (false)

// `ASSIGN_OR_RETURN(auto value, read())`: declares or assigns `lhs` from the
// value of `expr`, or returns its error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(QUORVANE_CONCAT(quorvane_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    lhs = std::move(*tmp)
