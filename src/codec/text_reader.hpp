#pragma once
// Pull reader over one JSON text. It walks the bytes itself so that records
// are read in one pass without a generic value, and so that every fault has
// the system's own text and position. The first fault is kept; every method
// that can fail returns false once it is set.
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/json.hpp"

namespace quorvane::codec {

// A JSON number as the generic value holds it.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view token;  // the number's text, when read from text
};

class TextReader {
public:
    static constexpr int kEnd = -1;
    static constexpr int kNestingBudget = 128;

    explicit TextReader(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    // Skips whitespace and gives the next byte without taking it, or kEnd.
    int peek() {
        // Compact text has no whitespace: one test for the usual case.
        if (cur_ != end_ && static_cast<unsigned char>(*cur_) > ' ') return static_cast<unsigned char>(*cur_);
        while (cur_ != end_) {
            const char c = *cur_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++cur_;
        }
        return kEnd;
    }
    void bump() { ++cur_; }
    // The byte the reader stands at.
    const char* at() const { return cur_; }

    // Takes an opening bracket that peek() showed and spends one unit of the
    // nesting budget; the bracket that would spend the last unit is refused.
    bool enter() {
        ++cur_;
        if (--budget_ == 0) return fail("recursion limit exceeded");
        return true;
    }
    void leave() { ++budget_; }

    // Array steps after enter(): 1 = an element follows, 0 = the closing
    // bracket was taken (leave() done), -1 = fault.
    int array_next(bool first);
    // Object steps after enter(): 1 = a key was read into `key`, 0 = the
    // closing brace was taken (leave() done), -1 = fault. The view points into
    // the text or into `scratch`. The colon is taken apart, so that a fault of
    // the key itself stands right after the key.
    int object_next(bool first, std::string_view& key, std::string& scratch);
    bool object_colon();
    // After a record's last positional field: the closing bracket, or
    // "trailing comma" / "trailing characters".
    bool array_end_of_record();

    // Value readers; each expects peek() to have shown the first byte.
    bool read_string(std::string& out);  // at '"', replaces out
    bool read_string_view(std::string_view& out, std::string& scratch);
    bool read_number(Number& out);             // at '-' or a digit
    bool read_literal(std::string_view word);  // "true", "false" or "null"
    bool skip_value();
    bool parse_value(Json& out);

    // Reads the value that stands where `expected` was wanted and fails with
    // "invalid type: {found}, expected {expected}", or with the syntax fault
    // met on the way. Always returns false.
    bool invalid_type(std::string_view expected);
    // "invalid type: {found}, expected {expected}" for an already described value.
    bool fail_found(std::string_view found, std::string_view expected);
    // Describes the next value as the "found" part of an error text, taking it.
    bool describe_next(std::string& found);

    // Sets the fault at the bytes taken so far.
    bool fail(std::string_view message);
    // Sets the fault at the byte shown by peek(), counted in.
    bool fail_peeked(std::string_view message);
    // Whitespace, then the end of the text, or "trailing characters".
    bool finish();

    bool failed() const { return failed_; }
    const CodecError& error() const { return error_; }
    CodecError take_error() { return std::move(error_); }

private:
    template <bool Store>
    bool scan_string(std::string* out);
    bool read_escape(std::string* out);
    bool read_hex4(std::uint32_t& out);
    bool fail_at(const char* stop, std::string_view message);
    bool utf8_sequence(std::string* out);
    bool parse_array(Json& out);
    bool parse_object(Json& out);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int budget_ = kNestingBudget;
    bool failed_ = false;
    bool saw_escape_ = false;
    CodecError error_;
};

// "integer `5`", "integer `-1`" or "floating point `1.0`".
std::string describe_number(const Number& n);

}  // namespace quorvane::codec
