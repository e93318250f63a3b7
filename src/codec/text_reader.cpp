#include "codec/text_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/text.hpp"
#include "codec/byte_scan.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

namespace {

// Whether a number that std::from_chars found out of range is too large (as
// opposed to too small, which reads as zero): the decimal magnitude of its
// first significant digit decides.
bool overflows(const char* first, const char* last) {
    const char* p = first;
    if (*p == '-') ++p;
    long long magnitude = 0;
    bool significant = false;
    for (; p != last && base::is_ascii_digit(*p); ++p) {
        if (*p != '0') significant = true;
        if (significant) ++magnitude;
    }
    if (p != last && *p == '.') {
        for (++p; p != last && base::is_ascii_digit(*p); ++p) {
            if (significant) continue;
            --magnitude;
            if (*p != '0') significant = true;
        }
    }
    if (!significant) return false;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        long long exponent = 0;
        for (; p != last && base::is_ascii_digit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1LL << 40);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
}

// How many of the eight bytes at `p` are digits before the first that is not,
// and the value of those digits.
unsigned leading_digits(const char* p, std::uint64_t& value) {
    std::uint64_t t;
    std::memcpy(&t, p, 8);
    t ^= 0x3030303030303030ULL;  // digits become 0..9
    // A byte above 9 gets its high bit here; a carry out of such a byte only
    // reaches bytes after it, which do not count.
    const std::uint64_t stops = ((t + 0x7676767676767676ULL) | t) & 0x8080808080808080ULL;
    const unsigned n = stops != 0 ? static_cast<unsigned>(__builtin_ctzll(stops)) / 8 : 8;
    if (n == 0) return 0;
    t <<= 8 * (8 - n);  // the digits move up; the bytes below read as leading zeros
    t = t * 10 + (t >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FFULL;
    value = ((t & pairs) * (100 + (1000000ULL << 32)) + ((t >> 16) & pairs) * (1 + (10000ULL << 32))) >> 32;
    return n;
}

// Takes the digits from `p`; `value` gathers the first nineteen of them (so
// it never overflows) and `count` counts them all.
inline const char* gather_digits(const char* p, const char* end, std::uint64_t& value, std::size_t& count) {
    static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t block = 0;
            const unsigned n = leading_digits(p, block);
            if (n == 0 || count + n > 19) break;
            value = value * kScale[n] + block;
            count += n;
            p += n;
            if (n < 8) return p;
        }
    }
    for (; p != end && base::is_ascii_digit(*p); ++p) {
        if (count < 19) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        ++count;
    }
    return p;
}

// The length of a string's text that is plain ASCII and closes within the
// sixteen bytes at `p` (most keys and many values), or -1.
[[gnu::always_inline]] inline int short_plain_length(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        if (const unsigned mask = detail::run_stops(p)) {
            const int at = __builtin_ctz(mask);
            if (p[at] == '"') return at;
        }
    }
#endif
    return -1;
}

}  // namespace

std::string describe_number(const Number& n) {
    std::string out;
    switch (n.kind) {
        case Number::Kind::Unsigned: out = "integer `" + std::to_string(n.u) + "`"; break;
        case Number::Kind::Signed: out = "integer `" + std::to_string(n.i) + "`"; break;
        case Number::Kind::Float:
            out = "floating point `";
            append_float(out, n.f);
            out.push_back('`');
            break;
    }
    return out;
}

bool TextReader::fail_at(const char* stop, std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p != stop; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    error_.message.assign(message);
    error_.position = Position{line, static_cast<std::size_t>(stop - line_start)};
    return false;
}

bool TextReader::fail(std::string_view message) {
    return fail_at(cur_, message);
}

bool TextReader::fail_peeked(std::string_view message) {
    return fail_at(cur_ == end_ ? cur_ : cur_ + 1, message);
}

bool TextReader::finish() {
    if (peek() == kEnd) return true;
    return fail_peeked("trailing characters");
}

int TextReader::array_next(bool first) {
    int c = peek();
    if (c == ']') {
        ++cur_;
        leave();
        return 0;
    }
    if (c == kEnd) {
        fail("EOF while parsing a list");
        return -1;
    }
    if (first) return 1;
    if (c != ',') {
        fail_peeked("expected `,` or `]`");
        return -1;
    }
    ++cur_;
    c = peek();
    if (c == ']') {
        fail_peeked("trailing comma");
        return -1;
    }
    return 1;
}

bool TextReader::array_end_of_record() {
    int c = peek();
    if (c == ']') {
        ++cur_;
        leave();
        return true;
    }
    if (c == kEnd) return fail("EOF while parsing a list");
    if (c == ',') {
        ++cur_;
        if (peek() == ']') return fail_peeked("trailing comma");
    }
    return fail_peeked("trailing characters");
}

int TextReader::object_next(bool first, std::string_view& key, std::string& scratch) {
    int c = peek();
    if (c == '}') {
        ++cur_;
        leave();
        return 0;
    }
    if (c == kEnd) {
        fail("EOF while parsing an object");
        return -1;
    }
    if (!first) {
        if (c != ',') {
            fail_peeked("expected `,` or `}`");
            return -1;
        }
        ++cur_;
        c = peek();
        if (c == '}') {
            fail_peeked("trailing comma");
            return -1;
        }
        if (c == kEnd) {
            fail("EOF while parsing a value");
            return -1;
        }
    }
    if (c != '"') {
        fail_peeked("key must be a string");
        return -1;
    }
    if (const int n = short_plain_length(cur_ + 1, end_); n >= 0) {
        key = std::string_view(cur_ + 1, static_cast<std::size_t>(n));
        cur_ += n + 2;
        return 1;
    }
    return read_string_view(key, scratch) ? 1 : -1;
}

bool TextReader::object_colon() {
    const int c = peek();
    if (c == ':') {
        ++cur_;
        return true;
    }
    if (c == kEnd) return fail("EOF while parsing an object");
    return fail_peeked("expected `:`");
}

bool TextReader::read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (cur_ == end_) return fail("EOF while parsing a string");
        const int h = base::hex_digit_value(*cur_++);
        if (h < 0) return fail("invalid escape");
        out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
}

bool TextReader::read_escape(std::string* out) {
    // cur_ stands after the backslash.
    if (cur_ == end_) return fail("EOF while parsing a string");
    const char e = *cur_++;
    const char plain = detail::simple_escape_char(e);
    if (plain == 0 && e != 'u') return fail("invalid escape");
    if (e != 'u') {
        if (out) out->push_back(plain);
        return true;
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        if (cur_ == end_) return fail("EOF while parsing a string");
        if (*cur_ != '\\') {
            ++cur_;
            return fail("unexpected end of hex escape");
        }
        ++cur_;
        if (cur_ == end_) return fail("EOF while parsing a string");
        if (*cur_ != 'u') {
            ++cur_;
            return fail("unexpected end of hex escape");
        }
        ++cur_;
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) base::append_utf8(*out, cp);
    return true;
}

bool TextReader::utf8_sequence(std::string* out) {
    // cur_ stands on a byte of 0x80 or more. Only well-formed UTF-8 is text.
    const auto left = static_cast<std::size_t>(end_ - cur_);
    std::size_t bad_at = 0;
    const std::size_t n = base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(cur_), left, bad_at);
    if (n == 0) {
        if (bad_at >= left) {
            cur_ = end_;
            return fail("EOF while parsing a string");
        }
        cur_ += bad_at;
        return fail_peeked("invalid unicode code point");
    }
    if (out) out->append(cur_, n);
    cur_ += n;
    return true;
}

template <bool Store>
bool TextReader::scan_string(std::string* out) {
    // cur_ stands after the opening quote.
    for (;;) {
        const char* run = cur_;
        cur_ = detail::skip_string_run(cur_, end_);
        if constexpr (Store) out->append(run, cur_);
        if (cur_ == end_) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            ++cur_;
            return true;
        }
        if (c == '\\') {
            ++cur_;
            saw_escape_ = true;
            if (!read_escape(Store ? out : nullptr)) return false;
            continue;
        }
        if (c < 0x20) {
            ++cur_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // The run stopped at a malformed UTF-8 sequence; this sets its fault.
        if (!utf8_sequence(Store ? out : nullptr)) return false;
    }
}

bool TextReader::read_string(std::string& out) {
    out.clear();
    ++cur_;
    return scan_string<true>(&out);
}

bool TextReader::read_string_view(std::string_view& out, std::string& scratch) {
    const char* quote = cur_;
    ++cur_;
    saw_escape_ = false;
    if (!scan_string<false>(nullptr)) return false;
    if (!saw_escape_) {
        out = std::string_view(quote + 1, static_cast<std::size_t>(cur_ - quote - 2));
        return true;
    }
    // Escapes need decoding: read the same bytes again into the scratch text.
    cur_ = quote + 1;
    scratch.clear();
    if (!scan_string<true>(&scratch)) return false;
    out = scratch;
    return true;
}

bool TextReader::read_number(Number& out) {
    const char* start = cur_;
    const bool negative = *cur_ == '-';
    if (negative) ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a value");
    // The digits, fraction included, gathered while they fit: short decimals
    // are then exact without the general conversion.
    std::uint64_t value = 0;
    std::size_t count = 0;
    bool too_large = false;
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && base::is_ascii_digit(*cur_)) return fail_peeked("invalid number");
    } else if (base::is_ascii_digit(*cur_)) {
        const char* first = cur_;
        cur_ = gather_digits(cur_, end_, value, count);
        if (count == 20) {
            too_large = __builtin_mul_overflow(value, 10, &value) ||
                        __builtin_add_overflow(value, static_cast<std::uint64_t>(first[19] - '0'), &value);
        } else if (count > 20) {
            too_large = true;
        }
    } else {
        return fail_peeked("invalid number");
    }
    if ((cur_ == end_ || (*cur_ != '.' && *cur_ != 'e' && *cur_ != 'E')) && !too_large) {
        if (!negative || value == 0) {
            out.kind = Number::Kind::Unsigned;
            out.u = value;
            return true;
        }
        if (value <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - value);
            return true;
        }
    }
    long long scale = 0;  // the power of ten `value` is to be multiplied by
    if (cur_ != end_ && *cur_ == '.') {
        ++cur_;
        if (cur_ == end_) return fail("EOF while parsing a value");
        if (!base::is_ascii_digit(*cur_)) return fail_peeked("invalid number");
        const std::size_t before = count;
        cur_ = gather_digits(cur_, end_, value, count);
        scale -= static_cast<long long>(count - before);
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        ++cur_;
        bool exponent_negative = false;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) exponent_negative = *cur_++ == '-';
        if (cur_ == end_) return fail("EOF while parsing a value");
        if (!base::is_ascii_digit(*cur_)) return fail_peeked("invalid number");
        long long exponent = 0;
        for (; cur_ != end_ && base::is_ascii_digit(*cur_); ++cur_)
            exponent = std::min(exponent * 10 + (*cur_ - '0'), 100'000LL);
        scale += exponent_negative ? -exponent : exponent;
    }
    // Fractions, exponents and integers beyond both 64-bit ranges are floats.
    out.kind = Number::Kind::Float;
    out.token = std::string_view(start, static_cast<std::size_t>(cur_ - start));
    // A mantissa of at most 53 bits and a power of ten up to 1e22 are both
    // exact doubles, so one multiplication or division rounds once, the way
    // the general conversion does.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (count <= 19 && value <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        const auto m = static_cast<double>(value);
        const double f = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
        out.f = negative ? -f : f;
        return true;
    }
    const auto [ptr, ec] = std::from_chars(start, cur_, out.f);
    if (ec == std::errc::result_out_of_range) {
        if (overflows(start, cur_)) return fail("number out of range");
        out.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != cur_) {
        return fail("invalid number");
    }
    return true;
}

bool TextReader::read_literal(std::string_view word) {
    for (const char expected : word) {
        if (cur_ == end_) return fail("EOF while parsing a value");
        if (*cur_ != expected) return fail_peeked("expected ident");
        ++cur_;
    }
    return true;
}

bool TextReader::skip_value() {
    const int c = peek();
    switch (c) {
        case '"': ++cur_; return scan_string<false>(nullptr);
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case 'n': return read_literal("null");
        case '[': {
            if (!enter()) return false;
            for (bool first = true;; first = false) {
                const int step = array_next(first);
                if (step <= 0) return step == 0;
                if (!skip_value()) return false;
            }
        }
        case '{': {
            if (!enter()) return false;
            std::string_view key;
            std::string scratch;
            for (bool first = true;; first = false) {
                const int step = object_next(first, key, scratch);
                if (step <= 0) return step == 0;
                if (!object_colon() || !skip_value()) return false;
            }
        }
        case kEnd: return fail("EOF while parsing a value");
        default:
            if (c == '-' || base::is_ascii_digit(c)) {
                Number n;
                return read_number(n);
            }
            return fail_peeked("expected value");
    }
}

// An element or member value is read whole before the memory that holds it
// is taken (a grown array, a member's tree node), so a value's own memory
// lies before its container's. The generic value frees containers before
// their contents; this order makes freeing a large value markedly cheaper.
bool TextReader::parse_array(Json& out) {
    if (!enter()) return false;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    for (bool first = true;; first = false) {
        const int step = array_next(first);
        if (step <= 0) return step == 0;
        if (elements.size() < elements.capacity()) {
            // The slot takes no memory: read straight into it.
            elements.emplace_back();
            if (!parse_value(elements.back())) return false;
            continue;
        }
        Json element;
        if (!parse_value(element)) return false;
        elements.push_back(std::move(element));
    }
}

bool TextReader::parse_object(Json& out) {
    if (!enter()) return false;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::string_view key;
    std::string scratch;
    for (bool first = true;; first = false) {
        const int step = object_next(first, key, scratch);
        if (step <= 0) return step == 0;
        // Compact text has the colon right after the key.
        if (cur_ != end_ && *cur_ == ':') {
            ++cur_;
        } else if (!object_colon()) {
            return false;
        }
        // Texts this system writes hold their keys in order, so the end is the
        // usual place; a repeated key keeps the value read last.
        const std::size_t before = members.size();
        const auto place = [&](auto value) {
            const auto it = members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                                 std::forward_as_tuple(value));
            if (members.size() == before) it->second = Json(value);
            return it;
        };
        // A number owns no memory, so it is read first and built in place.
        if (const int c = peek(); c == '-' || base::is_ascii_digit(c)) {
            Number n;
            if (!read_number(n)) return false;
            switch (n.kind) {
                case Number::Kind::Unsigned: place(n.u); break;
                case Number::Kind::Signed: place(n.i); break;
                case Number::Kind::Float: place(n.f); break;
            }
            continue;
        }
        Json value;
        if (!parse_value(value)) return false;
        place(nullptr)->second.swap(value);
    }
}

bool TextReader::parse_value(Json& out) {
    const int c = peek();
    switch (c) {
        case '"': {
            if (const int n = short_plain_length(cur_ + 1, end_); n >= 0) {
                // Fits the string's own storage: built in one step.
                out = Json::string_t(cur_ + 1, static_cast<std::size_t>(n));
                cur_ += n + 2;
                return true;
            }
            out = Json::string_t();
            return read_string(out.get_ref<Json::string_t&>());
        }
        case 't': out = true; return read_literal("true");
        case 'f': out = false; return read_literal("false");
        case 'n': out = nullptr; return read_literal("null");
        case '[': return parse_array(out);
        case '{': return parse_object(out);
        case kEnd: return fail("EOF while parsing a value");
        default:
            if (c == '-' || base::is_ascii_digit(c)) {
                Number n;
                if (!read_number(n)) return false;
                switch (n.kind) {
                    case Number::Kind::Unsigned: out = n.u; break;
                    case Number::Kind::Signed: out = n.i; break;
                    case Number::Kind::Float: out = n.f; break;
                }
                return true;
            }
            return fail_peeked("expected value");
    }
}

bool TextReader::describe_next(std::string& found) {
    const int c = peek();
    switch (c) {
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            found = "string ";
            append_quoted(found, s);
            return true;
        }
        case 't': found = "boolean `true`"; return read_literal("true");
        case 'f': found = "boolean `false`"; return read_literal("false");
        case 'n': found = "null"; return read_literal("null");
        case '[': found = "sequence"; return true;
        case '{': found = "map"; return true;
        case kEnd: return fail("EOF while parsing a value");
        default:
            if (c == '-' || base::is_ascii_digit(c)) {
                Number n;
                if (!read_number(n)) return false;
                found = describe_number(n);
                return true;
            }
            return fail_peeked("expected value");
    }
}

bool TextReader::fail_found(std::string_view found, std::string_view expected) {
    std::string message = "invalid type: ";
    message.append(found);
    message.append(", expected ");
    message.append(expected);
    return fail(message);
}

bool TextReader::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    if (!describe_next(found)) return false;
    // A container is not taken: the fault stands at its opening bracket.
    if (c == '[' || c == '{') {
        std::string message = "invalid type: " + found + ", expected ";
        message.append(expected);
        return fail_peeked(message);
    }
    return fail_found(found, expected);
}

}  // namespace quorvane::codec
