#pragma once
// The answer of the bridge's /asset to a file already resolved inside the
// scope: the body is pulled from the open descriptor piece by piece, one
// byte range of it when the request asks for one, with the validators and
// preconditions a browser's cache and media player use (ETag, Last-Modified,
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/server.hpp"

namespace quorvane::app {

// The bytes [first, last] of a file of `size` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
    enum class Kind {
        Whole,          // no header, several ranges, another unit or bad syntax: the whole file
        One,            // a single satisfiable range
        Unsatisfiable,  // a single range that starts at or past the end
    } kind = Kind::Whole;
    ByteRange range;
};
RangeAsk read_range_header(std::optional<std::string_view> header, std::uint64_t size);

// The answer for `real` (GET or HEAD); `content_type` goes on its file answers.
http_server::Response answer_asset(const std::filesystem::path& real, std::string_view content_type,
                                   const http_server::Request& request);

}  // namespace quorvane::app
