/*
 * Turns the cursors into JSON text and back through the header's codec declarations.
 */
#include "history/cursors.hpp"

#include "codec/codec.hpp"

namespace quorvane::history {
namespace {

template <class Cursor>
std::optional<Cursor> read_cursor(std::string_view text) {
    auto read = codec::from_text<Cursor>(text);
    // The codec's error is dropped, so the caller learns only that the text did not read. Matching
    // a cursor to its query is left to the caller.
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace

std::string write_cursor(const recent::Cursor& cursor) {
    return codec::to_text(cursor);
}
std::string write_cursor(const grouped::Cursor& cursor) {
    return codec::to_text(cursor);
}
std::optional<recent::Cursor> read_recent_cursor(std::string_view text) {
    return read_cursor<recent::Cursor>(text);
}
std::optional<grouped::Cursor> read_grouped_cursor(std::string_view text) {
    return read_cursor<grouped::Cursor>(text);
}

}  // namespace quorvane::history
