#pragma once
// The one failure every codec read gives: a fixed English text and, when the
// source was JSON text, where in it reading stopped.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvane::codec {

struct Position {
    std::size_t line;    // from 1
    std::size_t column;  // bytes of the line up to the byte where reading stopped
    friend bool operator==(const Position&, const Position&) = default;
};

struct CodecError {
    std::string message;
    std::optional<Position> position;

    // The message, followed by " at line L column C" when there is a position.
    std::string text() const;
};

template <class T>
using Result = base::Expected<T, CodecError>;

}  // namespace quorvane::codec
