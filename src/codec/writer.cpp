#include "codec/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "codec/byte_scan.hpp"

namespace quorvane::codec {

namespace {

// What each byte becomes inside a quoted string: 0 = itself, 'u' = \u00XX,
// any other = a backslash and that letter.
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Writes std::to_chars' scientific form ("1.5e-07", "1e+16") as "1.5e-7", "1e16".
template <class Float>
char* write_scientific(char* out, Float x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    const auto mantissa = static_cast<std::size_t>(e + 1 - buf);
    std::memcpy(out, buf, mantissa);
    out += mantissa;
    const char* p = e + 1;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    while (p + 1 < r.ptr && *p == '0') ++p;
    const auto digits = static_cast<std::size_t>(r.ptr - p);
    std::memcpy(out, p, digits);
    return out + digits;
}

// Room for any float in the system's form: 17 digits, sign, point, exponent.
constexpr std::size_t kFloatRoom = kScalarTextRoom;

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};

// Fixed form of a double that is a short decimal (1920, 0.25, 7.5). For
// n / 10^k that divides back to exactly x, with |n| below 2^51 so that the
// spacing of doubles near x is below 10^-k, no other decimal with k digits
// after the point, and none with fewer, reads back to x: it is the shortest
// form, the one std::to_chars gives, found without its general search.
// Returns nullptr for every other value.
char* write_short_decimal(char* out, double x) {
    constexpr double kLimit = 2251799813685248.0;  // 2^51
    for (std::size_t k = 0; k < std::size(kPowersOfTen); ++k) {
        const double scaled = x * kPowersOfTen[k];
        if (!(std::fabs(scaled) < kLimit)) return nullptr;
        // Any nearby integer will do: the division below decides.
        auto n = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
        if (static_cast<double>(n) / kPowersOfTen[k] != x) continue;
        std::size_t decimals = k;
        for (; decimals > 0 && n % 10 == 0; --decimals) n /= 10;
        if (n < 0) *out++ = '-';
        char digits[24];
        const auto magnitude = static_cast<std::uint64_t>(n < 0 ? -n : n);
        const auto count =
            static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
        if (count > decimals) {
            const std::size_t whole = count - decimals;
            std::memcpy(out, digits, whole);
            out += whole;
            *out++ = '.';
            if (decimals == 0) {
                *out++ = '0';
                return out;
            }
            std::memcpy(out, digits + whole, decimals);
            return out + decimals;
        }
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', decimals - count);
        out += decimals - count;
        std::memcpy(out, digits, count);
        return out + count;
    }
    return nullptr;
}

template <class Float>
char* write_float(char* out, Float x) {
    if (!std::isfinite(x)) return static_cast<char*>(std::memcpy(out, "null", 4)) + 4;
    const Float magnitude = std::fabs(x);
    if (magnitude != 0 && (magnitude < Float(1e-5) || magnitude >= Float(1e16))) return write_scientific(out, x);
    if constexpr (std::is_same_v<Float, double>) {
        if (magnitude != 0) {
            if (char* end = write_short_decimal(out, x)) return end;
        }
    }
    const auto r = std::to_chars(out, out + kFloatRoom - 2, x, std::chars_format::fixed);
    if (std::memchr(out, '.', static_cast<std::size_t>(r.ptr - out))) return r.ptr;
    r.ptr[0] = '.';
    r.ptr[1] = '0';
    return r.ptr + 2;
}

}  // namespace

void append_float(std::string& out, double x) {
    detail::TextOut(out).floating(x);
}
void append_float(std::string& out, float x) {
    detail::TextOut(out).floating(x);
}

void append_quoted(std::string& out, std::string_view s) {
    detail::TextOut(out).quoted(s);
}

std::uint64_t quoted_size(std::string_view s) {
    // The same steps as TextOut::quoted, counting instead of writing.
    const char* p = s.data();
    const char* end = p + s.size();
    std::uint64_t size = 2;
    for (;;) {
        const char* run = p;
        p = detail::skip_string_run(p, end);
        size += static_cast<std::uint64_t>(p - run);
        if (p == end) return size;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            std::size_t bad_at = 0;
            const auto left = static_cast<std::size_t>(end - p);
            base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), left, bad_at);
            size += 3;
            p += std::min(std::max<std::size_t>(bad_at, 1), left);
            continue;
        }
        ++p;
        size += kEscape[c] == 'u' ? 6 : 2;
    }
}

namespace detail {

void TextOut::floating(double x) {
    put(kFloatRoom, [x](char* p) { return write_float(p, x); });
}
void TextOut::floating(float x) {
    put(kFloatRoom, [x](char* p) { return write_float(p, x); });
}

void TextOut::unsigned_integer(std::uint64_t v) {
    put(20, [v](char* p) { return std::to_chars(p, p + 20, v).ptr; });
}

void TextOut::signed_integer(std::int64_t v) {
    put(20, [v](char* p) { return std::to_chars(p, p + 20, v).ptr; });
}

void TextOut::quoted(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    char opening = '"';
    for (;;) {
        // Plain bytes and well-formed UTF-8 go out in one piece, with the
        // quotes around them when nothing needs escaping.
        bool closed = false;
        const auto close = [&](char* out) {
            if (p == end) {
                *out++ = '"';
                closed = true;
            }
            return out;
        };
        put(static_cast<std::size_t>(end - p) + 2, [&](char* out) {
            if (opening != 0) *out++ = opening;
            if (end - p < 16) {
                // Short texts (most keys): copy while scanning, no call.
                while (p != end && !kRunStop[static_cast<unsigned char>(*p)]) *out++ = *p++;
                if (p == end || static_cast<unsigned char>(*p) < 0x80) return close(out);
            }
            const char* run = p;
            p = skip_string_run(p, end);
            std::memcpy(out, run, static_cast<std::size_t>(p - run));
            out += p - run;
            return close(out);
        });
        if (closed) return;
        opening = 0;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Texts in memory may hold bytes that are no UTF-8 (file names);
            // written raw they would make a document no reader accepts.
            std::size_t bad_at = 0;
            const auto left = static_cast<std::size_t>(end - p);
            base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), left, bad_at);
            put("\xEF\xBF\xBD", 3);
            p += std::min(std::max<std::size_t>(bad_at, 1), left);
            continue;
        }
        ++p;
        const char e = kEscape[c];
        if (e != 'u') {
            const char pair[2] = {'\\', e};
            put(pair, 2);
            continue;
        }
        constexpr char kHex[] = "0123456789abcdef";
        const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(code, 6);
    }
}

}  // namespace detail

void Writer::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: null(); return;
        case Json::value_t::boolean: boolean(v.get_ref<const Json::boolean_t&>()); return;
        case Json::value_t::number_unsigned: unsigned_integer(v.get_ref<const Json::number_unsigned_t&>()); return;
        case Json::value_t::number_integer: signed_integer(v.get_ref<const Json::number_integer_t&>()); return;
        case Json::value_t::number_float: floating(v.get_ref<const Json::number_float_t&>()); return;
        case Json::value_t::string: string(v.get_ref<const Json::string_t&>()); return;
        case Json::value_t::array:
            begin_array();
            for (const auto& element : v.get_ref<const Json::array_t&>()) {
                element_start();
                value(element);
            }
            end_array();
            return;
        case Json::value_t::object:
            begin_object();
            for (const auto& [k, member] : v.get_ref<const Json::object_t&>()) {
                key(k);
                value(member);
            }
            end_object();
            return;
        case Json::value_t::binary:
            // Raw bytes have no JSON form of their own; they go out as a list of numbers.
            begin_array();
            for (const auto byte : v.get_ref<const Json::binary_t&>()) {
                element_start();
                unsigned_integer(byte);
            }
            end_array();
            return;
    }
}

}  // namespace quorvane::codec
