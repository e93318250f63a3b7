#pragma once
// The answer of the bridge's /asset to a file the scope opened: the body is
// pulled from the open descriptor piece by piece, one byte range of it when
// the request asks for one, with the validators and preconditions a
// browser's cache and media player use (ETag, Last-Modified, If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file/regular_file_read.hpp"
#include "http_server/server.hpp"
#include "shell/asset_scope.hpp"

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

// The answer for a file the scope opened (GET or HEAD); `content_type` goes
// on its file answers.
http_server::Response answer_asset(file::RegularFile file, std::string_view content_type,
                                   const http_server::Request& request);

// The answer for a path the scope gave no file for: 403 outside it or not
// ours to read, 404 only when nothing (or no file) is there, 503 with
// Retry-After when descriptors ran short.
http_server::Response asset_refusal_answer(const shell::AssetRefusal& refusal);

}  // namespace quorvane::app
