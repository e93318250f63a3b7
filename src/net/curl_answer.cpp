#include "net/curl_answer.hpp"

#include <cerrno>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "process/runner.hpp"

namespace quorvane::net {

base::Result<std::uint16_t> parse_curl_status(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return base::fail("cannot parse integer from empty string");
    std::uint32_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return base::fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            overflow = true;
            value = 65536;
        }
    }
    if (overflow) return base::fail("number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

base::Result<std::string> read_curl_response_file(const std::filesystem::path& path, std::uint64_t limit) {
    const std::string too_large = "response larger than " + std::to_string(limit) + " bytes";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return base::fail(base::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit) return base::fail(too_large);
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail(base::os_error_text(errno ? errno : EIO));
    // Read up to one byte past the limit: a file that grew since stat is refused too.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char piece[64 * 1024];
    while (bytes.size() <= limit && in.read(piece, sizeof piece).gcount() > 0) {
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (bytes.size() > limit) return base::fail(too_large);
    return bytes;
}

}  // namespace quorvane::net
