#include "codec/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

// Bytes copied as they are: everything but the escaped ones and 0x80 and up,
// which are checked as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x80; ++c) t[c] = kEscape[c] == 0;
    return t;
}();

// Rewrites std::to_chars' scientific form ("1.5e-07", "1e+16") as "1.5e-7", "1e16".
template <class Float>
void append_scientific(std::string& out, Float x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    out.append(buf, static_cast<std::size_t>(e + 1 - buf));
    const char* p = e + 1;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    while (p + 1 < r.ptr && *p == '0') ++p;
    out.append(p, static_cast<std::size_t>(r.ptr - p));
}

template <class Float>
void append_float_impl(std::string& out, Float x) {
    if (!std::isfinite(x)) {
        out.append("null", 4);
        return;
    }
    const Float magnitude = std::fabs(x);
    if (magnitude != 0 && (magnitude < Float(1e-5) || magnitude >= Float(1e16))) {
        append_scientific(out, x);
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, r.ptr);
    if (!std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf))) out.append(".0", 2);
}

}  // namespace

void append_float(std::string& out, double x) {
    append_float_impl(out, x);
}
void append_float(std::string& out, float x) {
    append_float_impl(out, x);
}

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    for (;;) {
        const char* run = p;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (detail::word_has_string_stop(word)) break;
            p += 8;
        }
        while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Texts in memory may hold bytes that are no UTF-8 (file names);
            // written raw they would make a document no reader accepts.
            std::size_t bad_at = 0;
            const auto left = static_cast<std::size_t>(end - p);
            const std::size_t n = base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), left, bad_at);
            if (n > 0) {
                out.append(p, n);
                p += n;
            } else {
                out.append("\xEF\xBF\xBD", 3);
                p += std::min(std::max<std::size_t>(bad_at, 1), left);
            }
            continue;
        }
        ++p;
        const char e = kEscape[c];
        if (e != 'u') {
            const char pair[2] = {'\\', e};
            out.append(pair, 2);
            continue;
        }
        constexpr char kHex[] = "0123456789abcdef";
        const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(code, 6);
    }
    out.push_back('"');
}

void Writer::unsigned_integer(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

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
