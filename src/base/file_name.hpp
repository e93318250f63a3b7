#pragma once
// Characters of file names.

namespace quorvane::base {

// The characters a file name may not hold on the desktop systems that share
// files with us: " * / : < > ? \ | and the controls U+0000..U+001F, U+007F..U+009F.
bool is_file_name_refused_char(char32_t c);

}  // namespace quorvane::base
