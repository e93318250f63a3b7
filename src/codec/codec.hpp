#pragma once
// The JSON codec every boundary of the system goes through: generic values,
// declared records and enums, read from a generic value (no positions) or
// straight from text (with positions), and written compact or indented.
//
// T may be std::string, bool, the integer widths, double, float,
// std::vector<X>, std::map<std::string, X>, std::optional<X>, Json, a record
// declared with codec/record.hpp, an enum declared with EnumDeclaration, or a
// type with a Custom<T> specialisation.
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"
#include "codec/text_reader.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

// Any JSON value. Non-negative integers are u64, negative ones i64, and every
// number with a fraction or exponent, or beyond both ranges, f64. A repeated
// key keeps its last value. Nesting is limited to 127 levels.
Result<Json> parse_json(std::string_view text);
// Compact; floats as "1920.0", "1e16", "1.5e-7"; NaN and infinities as null.
std::string write_json(const Json& v);
// Two blanks per level, no line feed at the end.
std::string write_json_indented(const Json& v);

template <class T>
Result<T> from_value(const Json& v) {
    T out{};
    CodecError err;
    if (!detail::Kind<T>::read(v, out, err)) return std::unexpected(std::move(err));
    return out;
}

// The text holds exactly one value; only whitespace may follow it.
template <class T>
Result<T> from_text(std::string_view text) {
    TextReader reader(text);
    T out{};
    if (!detail::Kind<T>::read(reader, out) || !reader.finish()) return std::unexpected(reader.take_error());
    return out;
}

template <class T>
Json to_value(const T& v) {
    return detail::Kind<T>::to_json(v);
}

template <class T>
void append_text(std::string& out, const T& v, bool indented = false) {
    Writer w(out, indented);
    detail::Kind<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    append_text(out, v);
    return out;
}

template <class T>
std::string to_text_indented(const T& v) {
    std::string out;
    append_text(out, v, true);
    return out;
}

}  // namespace quorvane::codec
