#pragma once
// Trimming by the Unicode White_Space property (U+3000 and the other
// non-ASCII blanks included), which is what the policy and the AI texts use.
#include "base/text.hpp"

namespace quorvane::net {

using base::is_blank;
using base::leading_white_space_length;
using base::trailing_white_space_length;
using base::trim_unicode_white_space;
using base::trimmed_copy;

}  // namespace quorvane::net
