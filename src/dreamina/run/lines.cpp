/*
 * Cuts text into views of the caller's buffer, which must outlive them; "a\r\nb\n" gives "a" and
 * "b", with no empty line after the final feed.
 */
#include "dreamina/run/lines.hpp"

namespace quorvane::dreamina {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        // A carriage return not followed by a feed stays in the line.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace quorvane::dreamina
