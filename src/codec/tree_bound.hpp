#pragma once
// A bound on the memory a parse of JSON text builds, found by one quick scan
// before the parse, so that a reader counts the tree in the memory budget
// before it exists: each '{', '[', ',' or ':' outside strings stands for at
// most one value or member, and a string costs its bytes (twice when it has
// escapes, which grow it piece by piece).
#include <cstdint>
#include <string_view>

namespace quorvane::codec {

// What a parse of a generic value builds per structural token at most.
// Measured: a member with a short key and a string value under 90 bytes, an
// array element 20 to 70; the rest is room for an array that has just doubled.
inline constexpr std::uint64_t kTreeBytesPerToken = 128;

struct TextShape {
    std::uint64_t tokens = 1;  // the root
    std::uint64_t string_bytes = 0;
    std::uint64_t longest_string = 0;

    // The tree a parse builds, beside the text.
    std::uint64_t tree_bytes() const { return string_bytes + tokens * kTreeBytesPerToken; }
};

// The scan of a text that arrives in pieces, so a reader can refuse one
// whose tree could never fit before it has all of it. The shape of the text
// so far only grows as more comes: a string still open counts as if it
// ended where the text does.
class TextShapeScan {
public:
    void add(std::string_view piece);
    // The shape of every piece added, joined.
    TextShape shape() const;
    std::uint64_t size() const { return size_; }

private:
    TextShape closed_;  // of the strings closed so far
    std::uint64_t size_ = 0;
    // The string the last piece ended in: its bytes so far, whether they
    // hold an escape, and whether they end in an odd run of backslashes
    // (which escapes a quote the next piece begins with).
    bool in_string_ = false;
    std::uint64_t open_length_ = 0;
    bool open_escaped_ = false;
    bool open_ends_escaping_ = false;
};

TextShape scan_text_shape(std::string_view text);

}  // namespace quorvane::codec
