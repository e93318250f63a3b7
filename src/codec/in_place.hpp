#pragma once
// Parse and write forms that take their text over instead of copying it. An
// answer of hundreds of megabytes that is one Base64 image is then held once,
// not as text and value side by side.
#include <string>

#include "codec/error.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"

namespace quorvane::codec {

// What parse_json gives, with the same rules and the same error texts. On
// success the text is used up: the one string of the document that fills at
// least half of it, written without escapes, takes over the text's buffer,
// and the text is left empty. The tree is counted as parse_json_kept counts
// it, the string that takes the buffer over aside. On failure the text is left as it was, for the
// caller's own error text.
Result<Json> parse_json_in_place(std::string&& text, base::MemoryShare* tree = nullptr);

// parse_json_kept's values, with the text taken over as above: an answer of
// many small values beside one large image costs the text alone.
Result<Json> parse_json_kept_in_place(std::string&& text, const KeptValues& kept, base::MemoryShare* tree = nullptr);

// The JSON text of a string, as the writer gives it: a text that needs no
// escape (printable ASCII without quote or backslash) gets its quotes in its
// own buffer.
std::string quoted_in_place(std::string text);

}  // namespace quorvane::codec
