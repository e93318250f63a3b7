#pragma once
// The one JSON writer: compact, or indented by two blanks per level. It
// appends to one growing text and builds no generic value first.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace quorvane::codec {

// Shortest text that reads back to the same value, in the system's form:
// plain with at least one decimal ("1920.0") from 1e-5 up to below 1e16 and
// for zero, otherwise with an exponent without plus sign ("1e16", "1.5e-7").
// Not finite: "null".
void append_float(std::string& out, double x);
void append_float(std::string& out, float x);
// The string between double quotes, with the minimal escaping.
void append_quoted(std::string& out, std::string_view s);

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
        append_quoted(out_, k);
        if (indented_) {
            out_.append(": ", 2);
        } else {
            out_.push_back(':');
        }
    }
    // Starts an array element; its value follows.
    void element_start() { separate(); }

    void null() { out_.append("null", 4); }
    void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    void floating(double v) { append_float(out_, v); }
    void floating(float v) { append_float(out_, v); }
    void string(std::string_view s) { append_quoted(out_, s); }
    void value(const Json& v);

private:
    void open(char bracket) {
        out_.push_back(bracket);
        if (indented_) levels_.push_back(false);
    }
    void close(char bracket) {
        if (indented_) {
            const bool had_members = levels_.back();
            levels_.pop_back();
            if (had_members) newline();
        }
        out_.push_back(bracket);
    }
    void separate() {
        if (indented_) {
            if (levels_.back()) out_.push_back(',');
            levels_.back() = true;
            newline();
            return;
        }
        // Only an opening bracket ends with '{' or '['; every value ends otherwise.
        if (out_.back() != '{' && out_.back() != '[') out_.push_back(',');
    }
    void newline() {
        out_.push_back('\n');
        out_.append(levels_.size() * 2, ' ');
    }

    std::string& out_;
    bool indented_;
    std::vector<bool> levels_;  // per open bracket: a member was written
};

}  // namespace quorvane::codec
