/*
 * Turns JSON text into generic values and back, and words the errors that codec reads give.
 * Parsing runs a TextReader over the whole text and returns the value or the reader's own error;
 * writing runs a Writer into a new string. The error helpers build on each other: invalid_type
 * words the value it found through describe_found, which sorts numbers with number_of, and stores
 * the text through fail_value.
 */
#include "codec/codec.hpp"

#include <cmath>

namespace quorvane::codec {

std::string CodecError::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

Result<Json> parse_json(std::string_view text) {
    TextReader reader(text);
    Json out;
    // finish runs only once a value was read, so text left over after a good value fails as well;
    // in both cases the reader holds the error.
    if (!reader.parse_value(out) || !reader.finish()) return std::unexpected(reader.take_error());
    return out;
}

std::string write_json(const Json& v) {
    std::string out;
    Writer(out).value(v);
    return out;
}

std::string write_json_indented(const Json& v) {
    std::string out;
    Writer(out, true).value(v);
    return out;
}

std::string format_float(double x) {
    std::string out;
    append_float(out, x);
    return out;
}

std::string describe_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "null";
        case Json::value_t::boolean: return v.get_ref<const Json::boolean_t&>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
        case Json::value_t::number_float: break;
        case Json::value_t::string: {
            std::string out = "string ";
            append_quoted(out, v.get_ref<const Json::string_t&>());
            return out;
        }
        case Json::value_t::array:
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
    }
    // Only the three number types break out of the switch, and number_of gives a value for each of
    // them, so the dereference holds. A new case that breaks must keep to that.
    const Number n = *detail::number_of(v);
    if (n.kind == Number::Kind::Float && !std::isfinite(n.f)) {
        // Only a value built in memory can hold these; the writer's "null" would mislead.
        return std::string("floating point `") + (std::isnan(n.f) ? "NaN" : n.f > 0 ? "inf" : "-inf") + "`";
    }
    return describe_number(n);
}

// Three names a, b and c give "one of `a`, `b`, `c`", two give "`a` or `b`". An empty list would
// leave a bare "one of ", so unknown_field_message answers that case before it calls this.
std::string format_names(std::span<const std::string_view> names) {
    std::string out;
    const auto quoted = [&](std::string_view name) {
        out.push_back('`');
        out.append(name);
        out.push_back('`');
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out.append(" or ");
        quoted(names[1]);
    } else {
        out.append("one of ");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out.append(", ");
            quoted(names[i]);
        }
    }
    return out;
}

namespace detail {

// Returns false so that a read can record its error and fail in one statement. The position is
// cleared because `err` may still hold one, and a generic value has no place in a text.
bool fail_value(CodecError& err, std::string message) {
    err.message = std::move(message);
    err.position.reset();
    return false;
}

bool invalid_type(CodecError& err, const Json& found, std::string_view expected) {
    std::string message = "invalid type: " + describe_found(found) + ", expected ";
    message.append(expected);
    return fail_value(err, std::move(message));
}

std::optional<Number> number_of(const Json& v) {
    Number n;
    switch (v.type()) {
        case Json::value_t::number_unsigned:
            n.kind = Number::Kind::Unsigned;
            n.u = v.get_ref<const Json::number_unsigned_t&>();
            return n;
        case Json::value_t::number_integer: {
            // Values built in memory may hold a non-negative integer as signed.
            const std::int64_t i = v.get_ref<const Json::number_integer_t&>();
            // A 5 stored as signed comes out as Unsigned 5 and a -5 as Signed, so Signed here
            // means a negative number and equal integers give the same Number however they were
            // stored.
            if (i >= 0) {
                n.kind = Number::Kind::Unsigned;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
            return n;
        }
        case Json::value_t::number_float:
            n.kind = Number::Kind::Float;
            n.f = v.get_ref<const Json::number_float_t&>();
            return n;
        default: return std::nullopt;
    }
}

std::string invalid_length_message(std::size_t position, std::string_view name, std::size_t count) {
    return "invalid length " + std::to_string(position) + ", expected struct " + std::string(name) + " with " +
           std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (keys.empty()) return out + "there are no fields";
    return out + "expected " + format_names(keys);
}

std::string struct_text(std::string_view name) {
    return "struct " + std::string(name);
}

}  // namespace detail
}  // namespace quorvane::codec
