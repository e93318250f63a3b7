/*
 * Converts C++ values to and from JSON, with the rules for each type held in a Kind specialisation
 * that the compiler picks. A Kind has two read forms, one from a Json value and one from a
 * TextReader, and two output forms, write to a Writer and to_json. Optionals, lists and maps hand
 * their contents to the Kind of the inner type, so nested types recurse through the same four
 * functions. A read gives false on a fault, with the error left in the CodecError or the reader,
 * and the caller has to stop there: out may then be partly filled.
 */
#pragma once
// How each value kind is read from the two sources (a generic value, without
// positions; a JSON text, with positions) and written. Every kind keeps one
// expected text, so both sources fail with the same words.
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "codec/json.hpp"
#include "codec/text_reader.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

// Specialised next to a record type: `static constexpr auto value = record<T>(...)`.
template <class T>
struct Declaration;
// Specialised next to a unit enum: `static constexpr std::array<std::pair<E, std::string_view>, N> values`.
template <class E>
struct EnumDeclaration;
// Escape hatch for a type that fits no kind: `static Result<T> read(const Json&)`
// and `static Json write(const T&)`.
template <class T>
struct Custom;

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map": what stood where something else was wanted.
std::string describe_found(const Json& v);
// The writer's float form ("1920.0", "1e16", "1.5e-7"; "null" when not finite).
std::string format_float(double x);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string format_names(std::span<const std::string_view> names);

namespace detail {

// Declared without a body, so a type that matches no specialisation stops the build instead of
// getting some default form.
template <class T>
struct Kind;

// Callers return this result as their own, so that a fault can be recorded and reported in one
// statement.
bool fail_value(CodecError& err, std::string message);
// "invalid type: {found}, expected {expected}" for a generic value.
bool invalid_type(CodecError& err, const Json& found, std::string_view expected);
// The number a generic value holds, if it holds one.
std::optional<Number> number_of(const Json& v);

template <class T>
struct IsOptionalT : std::false_type {};
template <class X>
struct IsOptionalT<std::optional<X>> : std::true_type {};
template <class T>
concept IsOptional = IsOptionalT<T>::value;

// True once Declaration has a specialisation with a value for T. That specialisation must come
// before the first place the concept is checked for T: the answer for one type may not change
// later in the program.
template <class T>
concept DeclaredRecord = requires {
    Declaration<T>::value;
};
template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
    EnumDeclaration<E>::values;
};
// Both functions are required, and read must give exactly Result<T>; a Custom with only one
// direction does not count. An enum that has both a Custom and an EnumDeclaration would match two
// Kind specialisations, neither more special than the other, and fail to compile.
template <class T>
concept HasCustom = requires(const Json& j, const T& t) {
    { Custom<T>::read(j) } -> std::same_as<Result<T>>;
    { Custom<T>::write(t) } -> std::convertible_to<Json>;
};

// std::integral also covers bool and the character types, which are shut out here so that a char
// is not taken for a small number. Signed char and unsigned char stay in, since std::int8_t and
// std::uint8_t are usually those types.
template <class I>
concept PlainInteger =
    std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
    !std::same_as<I, char16_t> && !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>;

// The name comes from size and sign, not from the C++ type, so long and long long give the same
// error text wherever both have 64 bits.
template <PlainInteger I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// The range check shared by both sources; fills `message` on a fault.
template <PlainInteger I>
bool integer_from(const Number& n, I& out, std::string& message) {
    // A fault leaves out untouched and fills message. For a std::uint8_t, 255 is stored while 300
    // and -1 leave the switch and become "invalid value"; a number of kind Float is an "invalid
    // type" even when it is whole, such as 5.0.
    constexpr std::string_view name = integer_name<I>();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // The limit is widened to 64 bits rather than the number narrowed: 300 cast to
            // std::uint8_t first would be 44 and pass.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(n.u);
                return true;
            }
            break;
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(n.i);
                    return true;
                }
            }
            break;
        case Number::Kind::Float:
            message = "invalid type: " + describe_number(n) + ", expected " + std::string(name);
            return false;
    }
    message = "invalid value: " + describe_number(n) + ", expected " + std::string(name);
    return false;
}

// Takes an int because peek can also give TextReader::kEnd. A "+" or "." does not start a JSON
// number, so such text is reported as a wrong type before read_number is tried.
inline bool is_number_start(int c) {
    return c == '-' || (c >= '0' && c <= '9');
}

// ---- strings, booleans, numbers ----

template <>
struct Kind<std::string> {
    static bool read(const Json& v, std::string& out, CodecError& err) {
        if (!v.is_string()) return invalid_type(err, v, "a string");
        out = v.get_ref<const Json::string_t&>();
        return true;
    }
    static bool read(TextReader& r, std::string& out) {
        if (r.peek() != '"') return r.invalid_type("a string");
        return r.read_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Json to_json(const std::string& v) { return Json(v); }
};

template <>
struct Kind<bool> {
    static bool read(const Json& v, bool& out, CodecError& err) {
        if (!v.is_boolean()) return invalid_type(err, v, "a boolean");
        out = v.get_ref<const Json::boolean_t&>();
        return true;
    }
    static bool read(TextReader& r, bool& out) {
        const int c = r.peek();
        // The first character only selects the literal; read_literal has to confirm the rest.
        // Since out is set before that, a misspelt "trve" fails with out already changed.
        if (c == 't') {
            out = true;
            return r.read_literal("true");
        }
        if (c == 'f') {
            out = false;
            return r.read_literal("false");
        }
        return r.invalid_type("a boolean");
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Json to_json(bool v) { return Json(v); }
};

template <PlainInteger I>
struct Kind<I> {
    static bool read(const Json& v, I& out, CodecError& err) {
        const auto n = number_of(v);
        if (!n) return invalid_type(err, v, integer_name<I>());
        std::string message;
        if (integer_from(*n, out, message)) return true;
        return fail_value(err, std::move(message));
    }
    static bool read(TextReader& r, I& out) {
        if (!is_number_start(r.peek())) return r.invalid_type(integer_name<I>());
        Number n;
        if (!r.read_number(n)) return false;
        std::string message;
        if (integer_from(n, out, message)) return true;
        return r.fail(message);
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.signed_integer(v);
        } else {
            w.unsigned_integer(v);
        }
    }
    // A parsed document holds 3 as unsigned and -3 as signed, so a value built here has the same
    // number type as one read from text.
    static Json to_json(I v) {
        if constexpr (std::is_signed_v<I>) {
            // Non-negative integers are unsigned in the generic value.
            if (v >= 0) return Json(static_cast<std::uint64_t>(v));
            return Json(static_cast<std::int64_t>(v));
        } else {
            return Json(static_cast<std::uint64_t>(v));
        }
    }
};

template <std::floating_point F>
requires(std::same_as<F, double> || std::same_as<F, float>) struct Kind<F> {
    static constexpr std::string_view name = std::same_as<F, double> ? "f64" : "f32";
    static F from(const Number& n) {
        switch (n.kind) {
            case Number::Kind::Unsigned: return static_cast<F>(n.u);
            case Number::Kind::Signed: return static_cast<F>(n.i);
            case Number::Kind::Float: break;
        }
        if constexpr (std::same_as<F, float>) {
            // Rounded once from the digits: through double first, a number
            // close to the midpoint of two floats could round the wrong way.
            float direct = 0;
            // The token holds the number's digits when there are any to hand. Without them, or
            // when from_chars reports an error, the 64-bit value is narrowed below instead.
            const char* end = n.token.data() + n.token.size();
            if (!n.token.empty() && std::from_chars(n.token.data(), end, direct).ec == std::errc{}) return direct;
        }
        return static_cast<F>(n.f);
    }
    static bool read(const Json& v, F& out, CodecError& err) {
        const auto n = number_of(v);
        if (!n) return invalid_type(err, v, name);
        out = from(*n);
        return true;
    }
    static bool read(TextReader& r, F& out) {
        if (!is_number_start(r.peek())) return r.invalid_type(name);
        Number n;
        if (!r.read_number(n)) return false;
        out = from(n);
        return true;
    }
    static void write(Writer& w, F v) { w.floating(v); }
    static Json to_json(F v) {
        // The generic value has no float other than 64 bits; a 32-bit value
        // goes through its own shortest text so 0.1f stays 0.1.
        if constexpr (std::same_as<F, float>) {
            std::string text;
            append_float(text, v);
            // Widening 0.1f directly gives about 0.10000000149, while its text "0.1" reads back as
            // the nearest double to 0.1. The widened value is the starting point because
            // from_chars leaves d alone when the text is not a number.
            double d = static_cast<double>(v);
            std::from_chars(text.data(), text.data() + text.size(), d);
            return Json(d);
        } else {
            return Json(v);
        }
    }
};

// ---- generic value ----

template <>
struct Kind<Json> {
    // Any value is taken, null included, so this read has no way to fail and leaves the error
    // unused.
    static bool read(const Json& v, Json& out, CodecError&) {
        out = v;
        return true;
    }
    static bool read(TextReader& r, Json& out) { return r.parse_value(out); }
    static void write(Writer& w, const Json& v) { w.value(v); }
    static Json to_json(const Json& v) { return v; }
};

// ---- optional, lists, maps ----

template <class X>
struct Kind<std::optional<X>> {
    static bool read(const Json& v, std::optional<X>& out, CodecError& err) {
        // Null is settled here, before the inner kind sees it. An optional<Json> therefore reads
        // null as no value, not as a Json that holds null, and a nested optional comes back empty
        // at its outer level.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        // Read into a fresh value and moved over only on success, so a fault inside keeps what out
        // held before. X needs a default constructor for this, as do the elements of lists and
        // maps.
        X x{};
        if (!Kind<X>::read(v, x, err)) return false;
        out = std::move(x);
        return true;
    }
    static bool read(TextReader& r, std::optional<X>& out) {
        if (r.peek() == 'n') {
            out.reset();
            return r.read_literal("null");
        }
        X x{};
        if (!Kind<X>::read(r, x)) return false;
        out = std::move(x);
        return true;
    }
    static void write(Writer& w, const std::optional<X>& v) {
        if (!v) {
            w.null();
            return;
        }
        Kind<X>::write(w, *v);
    }
    static Json to_json(const std::optional<X>& v) { return v ? Kind<X>::to_json(*v) : Json(); }
};

template <class X, class A>
struct Kind<std::vector<X, A>> {
    using List = std::vector<X, A>;
    static bool read(const Json& v, List& out, CodecError& err) {
        // The type test comes before clear, so a value that is no array leaves the list as it was.
        // A fault in a later element does not: with integers, [1, 2, "x"] fails with 1 and 2
        // already in the list.
        if (!v.is_array()) return invalid_type(err, v, "a sequence");
        const auto& elements = v.get_ref<const Json::array_t&>();
        out.clear();
        out.reserve(elements.size());
        for (const auto& element : elements) {
            X x{};
            if (!Kind<X>::read(element, x, err)) return false;
            out.push_back(std::move(x));
        }
        return true;
    }
    static bool read(TextReader& r, List& out) {
        if (r.peek() != '[') return r.invalid_type("a sequence");
        if (!r.enter()) return false;
        out.clear();
        for (bool first = true;; first = false) {
            const int step = r.array_next(first);
            // array_next answers in three ways: above zero an element follows, zero means the
            // array has ended, below zero is a fault. The comparison turns the last two into true
            // and false.
            if (step <= 0) return step == 0;
            X x{};
            if (!Kind<X>::read(r, x)) return false;
            out.push_back(std::move(x));
        }
    }
    static void write(Writer& w, const List& v) {
        w.begin_array();
        for (const auto& x : v) {
            w.element_start();
            Kind<X>::write(w, x);
        }
        w.end_array();
    }
    static Json to_json(const List& v) {
        Json j = Json::array();
        auto& elements = j.get_ref<Json::array_t&>();
        elements.reserve(v.size());
        for (const auto& x : v) elements.push_back(Kind<X>::to_json(x));
        return j;
    }
};

template <class MapType>
struct MapKind {
    using X = typename MapType::mapped_type;
    static bool read(const Json& v, MapType& out, CodecError& err) {
        if (!v.is_object()) return invalid_type(err, v, "a map");
        out.clear();
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
            X x{};
            if (!Kind<X>::read(member, x, err)) return false;
            out.insert_or_assign(key, std::move(x));
        }
        return true;
    }
    static bool read(TextReader& r, MapType& out) {
        if (r.peek() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        out.clear();
        std::string_view key;
        std::string scratch;
        for (bool first = true;; first = false) {
            const int step = r.object_next(first, key, scratch);
            if (step <= 0) return step == 0;
            // The key is a view that may lie in scratch. Copying it now gives the map a string of
            // its own, and nothing depends on the view while the value is read.
            std::string k(key);
            if (!r.object_colon()) return false;
            X x{};
            // Every value passes through its kind, even one that a repeated key replaces later.
            // For a map of integers, {"a":"x","a":1} fails here, whereas a generic value built
            // from that text holds only the 1.
            if (!Kind<X>::read(r, x)) return false;
            // As in the generic value, a repeated key keeps the value read last.
            out.insert_or_assign(std::move(k), std::move(x));
        }
    }
    static void write(Writer& w, const MapType& v) {
        w.begin_object();
        // Members go out in the map's own order, which for std::unordered_map is unspecified.
        // to_json fills an object sorted by key, so its order does not depend on the source map.
        for (const auto& [key, x] : v) {
            w.key(key);
            Kind<X>::write(w, x);
        }
        w.end_object();
    }
    static Json to_json(const MapType& v) {
        Json j = Json::object();
        auto& members = j.get_ref<Json::object_t&>();
        for (const auto& [key, x] : v) members.insert_or_assign(key, Kind<X>::to_json(x));
        return j;
    }
};

// Any comparator, hash or allocator will do, but the key must be std::string.
template <class X, class C, class A>
struct Kind<std::map<std::string, X, C, A>> : MapKind<std::map<std::string, X, C, A>> {};
template <class X, class H, class E, class A>
struct Kind<std::unordered_map<std::string, X, H, E, A>> : MapKind<std::unordered_map<std::string, X, H, E, A>> {};

// ---- unit enums ----

template <DeclaredEnum E>
struct Kind<E> {
    static constexpr auto& values = EnumDeclaration<E>::values;
    // Collected at compile time from the second halves of the pairs, so an error can list the
    // accepted names in declared order.
    static constexpr auto names = [] {
        std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(values)>>> n{};
        for (std::size_t i = 0; i < n.size(); ++i) n[i] = values[i].second;
        return n;
    }();

    // A linear search in which the first match wins. The entry it returns lies in the static
    // table, so it stays usable after the name's own buffer is gone.
    static const std::pair<E, std::string_view>* find(std::string_view name) {
        for (const auto& entry : values) {
            if (entry.second == name) return &entry;
        }
        return nullptr;
    }
    static std::string unknown(std::string_view name) {
        return "unknown variant `" + std::string(name) + "`, expected " + format_names(names);
    }
    // Two forms are accepted: the name alone, "fast", or an object with that name as its single
    // key and null as its value, {"fast":null}. The name is checked before the value, so with both
    // wrong the unknown name is the one reported.
    static bool read(const Json& v, E& out, CodecError& err) {
        if (v.is_string()) {
            const auto* entry = find(v.get_ref<const Json::string_t&>());
            if (!entry) return fail_value(err, unknown(v.get_ref<const Json::string_t&>()));
            out = entry->first;
            return true;
        }
        if (!v.is_object()) return invalid_type(err, v, "string or map");
        const auto& members = v.get_ref<const Json::object_t&>();
        if (members.size() != 1) return fail_value(err, "invalid value: map, expected map with a single key");
        const auto& [name, unit] = *members.begin();
        const auto* entry = find(name);
        if (!entry) return fail_value(err, unknown(name));
        if (!unit.is_null()) return invalid_type(err, unit, "unit");
        out = entry->first;
        return true;
    }
    static bool read(TextReader& r, E& out) {
        std::string_view name;
        std::string scratch;
        const int c = r.peek();
        if (c == '"') {
            if (!r.read_string_view(name, scratch)) return false;
            const auto* entry = find(name);
            if (!entry) return r.fail(unknown(name));
            out = entry->first;
            return true;
        }
        if (c == TextReader::kEnd) return r.fail("EOF while parsing a value");
        if (c != '{') return r.fail_peeked("expected value");
        // The object form is stepped through by hand, as exactly one member is allowed. After the
        // null only "}" is accepted, so a comma and a second member fail there.
        if (!r.enter()) return false;
        const int k = r.peek();
        if (k == TextReader::kEnd) return r.fail("EOF while parsing an object");
        if (k != '"') return r.fail_peeked("expected `\"`");
        if (!r.read_string_view(name, scratch)) return false;
        const auto* entry = find(name);
        if (!entry) return r.fail(unknown(name));
        if (!r.object_colon()) return false;
        if (r.peek() != 'n') {
            std::string found;
            // describe_next has to get through the value to name it, so when the value itself is
            // faulty, that fault is reported instead of the wrong type.
            if (!r.describe_next(found)) return false;
            return r.fail_found(found, "unit");
        }
        if (!r.read_literal("null")) return false;
        const int end = r.peek();
        if (end == TextReader::kEnd) return r.fail("EOF while parsing an object");
        if (end != '}') return r.fail_peeked("expected value");
        r.bump();
        // Balances the enter above once the closing brace has been consumed. out is set only after
        // this point, so a failed read leaves it unchanged.
        r.leave();
        out = entry->first;
        return true;
    }
    // The first entry with the value wins. If a table lists one value as "a" and then as "b", both
    // names read as that value and "a" is written. A value not in the table gives an empty name.
    static std::string_view name_of(E v) {
        for (const auto& entry : values) {
            if (entry.first == v) return entry.second;
        }
        return {};
    }
    static void write(Writer& w, E v) { w.string(name_of(v)); }
    static Json to_json(E v) { return Json(std::string(name_of(v))); }
};

// ---- escape hatch ----

template <HasCustom T>
struct Kind<T> {
    static bool read(const Json& v, T& out, CodecError& err) {
        auto result = Custom<T>::read(v);
        if (!result) {
            err = std::move(result.error());
            // A generic value has no place in a text, so a position that Custom may have set is
            // dropped.
            err.position.reset();
            return false;
        }
        out = std::move(*result);
        return true;
    }
    static bool read(TextReader& r, T& out) {
        // Custom reads only generic values, so the text is first parsed into one. By the time
        // Custom can refuse it, the reader has passed the whole value, and only the message is
        // handed on.
        Json v;
        if (!r.parse_value(v)) return false;
        CodecError err;
        if (!read(v, out, err)) return r.fail(err.message);
        return true;
    }
    static void write(Writer& w, const T& v) { w.value(Custom<T>::write(v)); }
    static Json to_json(const T& v) { return Custom<T>::write(v); }
};

}  // namespace detail
}  // namespace quorvane::codec
