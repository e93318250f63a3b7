#pragma once
// File-name rules shared by the style and script project packages.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::packages {

// One safe path component: white space trimmed, the nine characters
// " * / : < > ? \ | and the control characters U+0000..U+001F, U+007F..U+009F
// made "_", leading and trailing dots dropped, trimmed again; "asset" when
// nothing is left. The result never holds a separator and is never "." or "..".
std::string sanitize_package_file_name(std::string_view name);

// The last component of a path with "/" and "\" both separators, trailing
// separators and "." steps ignored; none for a path ending in "..", one of a
// root or drive only, an empty one, or one that is not UTF-8.
std::optional<std::string> final_path_component(std::string_view path);

// The lower-case text after the last dot of the final component, trimmed;
// none when the component has no dot after its first character, is "..", or
// nothing is left.
std::optional<std::string> normalized_file_extension(std::string_view file_name);

}  // namespace quorvane::packages
