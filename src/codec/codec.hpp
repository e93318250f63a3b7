#pragma once
// The JSON codec every boundary of the system goes through: generic values
// (codec/value.hpp, included here), declared records and enums, read from a
// generic value (no positions) or straight from text (with positions), and
// written compact or indented.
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
#include "codec/value.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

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
