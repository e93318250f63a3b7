#pragma once
// The one JSON writer: compact, or indented by two blanks per level. It
// appends to one growing text and builds no generic value first.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace quorvane::codec {

// Room the writer asks for at the end of the text before it writes one
// number or literal. A caller that reserves a text ahead counts this much
// for each, or the whole text is grown and copied at that number.
inline constexpr std::size_t kScalarTextRoom = 64;

// Shortest text that reads back to the same value, in the system's form:
// plain with at least one decimal ("1920.0") from 1e-5 up to below 1e16 and
// for zero, otherwise with an exponent without plus sign ("1e16", "1.5e-7").
// Not finite: "null".
void append_float(std::string& out, double x);
void append_float(std::string& out, float x);
// The string between double quotes, with the minimal escaping.
void append_quoted(std::string& out, std::string_view s);
// The size of what append_quoted writes for `s`, quotes and escapes included.
std::uint64_t quoted_size(std::string_view s);

namespace detail {

// Appends to a text through resize_and_overwrite, which the compiler inlines
// (std::string's own append and push_back are calls into the library), and
// grows it geometrically like they do.
class TextOut {
public:
    explicit TextOut(std::string& text) : text_(text) {}

    // `fill` writes at most `most` bytes from the pointer it is given and
    // returns the pointer past the last one it wrote.
    template <class Fill>
    void put(std::size_t most, Fill fill) {
        const std::size_t used = text_.size();
        text_.resize_and_overwrite(used + most,
                                   [&](char* p, std::size_t) { return static_cast<std::size_t>(fill(p + used) - p); });
    }
    void put(char c) {
        put(1, [c](char* p) {
            *p = c;
            return p + 1;
        });
    }
    void put(const char* bytes, std::size_t n) {
        put(n, [&](char* p) { return static_cast<char*>(std::memcpy(p, bytes, n)) + n; });
    }
    void put(std::string_view bytes) { put(bytes.data(), bytes.size()); }
    void put_repeated(std::size_t n, char c) {
        put(n, [&](char* p) { return static_cast<char*>(std::memset(p, c, n)) + n; });
    }
    void quoted(std::string_view s);
    void floating(double x);
    void floating(float x);
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);

    char back() const { return text_.back(); }

private:
    std::string& text_;
};

}  // namespace detail

class Writer {
public:
    explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Starts an object member; its value follows.
    void key(std::string_view k) {
        separate();
        out_.quoted(k);
        if (indented_) {
            out_.put(": ", 2);
        } else {
            out_.put(':');
        }
    }
    // Starts an array element; its value follows.
    void element_start() { separate(); }

    void null() { out_.put("null", 4); }
    void boolean(bool b) { b ? out_.put("true", 4) : out_.put("false", 5); }
    void unsigned_integer(std::uint64_t v) { out_.unsigned_integer(v); }
    void signed_integer(std::int64_t v) { out_.signed_integer(v); }
    void floating(double v) { out_.floating(v); }
    void floating(float v) { out_.floating(v); }
    void string(std::string_view s) { out_.quoted(s); }
    void value(const Json& v);

private:
    void open(char bracket) {
        out_.put(bracket);
        if (indented_) levels_.push_back(false);
    }
    void close(char bracket) {
        if (indented_) {
            const bool had_members = levels_.back();
            levels_.pop_back();
            if (had_members) newline();
        }
        out_.put(bracket);
    }
    void separate() {
        if (indented_) {
            if (levels_.back()) out_.put(',');
            levels_.back() = true;
            newline();
            return;
        }
        // Only an opening bracket ends with '{' or '['; every value ends otherwise.
        if (out_.back() != '{' && out_.back() != '[') out_.put(',');
    }
    void newline() {
        out_.put('\n');
        out_.put_repeated(levels_.size() * 2, ' ');
    }

    detail::TextOut out_;
    bool indented_;
    std::vector<bool> levels_;  // per open bracket: a member was written
};

}  // namespace quorvane::codec
