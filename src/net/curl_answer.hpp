#pragma once
// Reading what a curl run left behind: the status it printed with
// "-w %{http_code}" and the response file it wrote with "-o".
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "process/runner.hpp"

namespace quorvane::net {

// Standard output read as an unsigned 16-bit decimal number (a leading '+'
// allowed), with the integer parser's error texts ("cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type").
[[nodiscard]] base::Result<std::uint16_t> parse_curl_status(std::string_view text);

// The response file, refused ("response larger than N bytes") when it holds
// more than `limit` bytes; the operating system's text when unreadable.
[[nodiscard]] base::Result<std::string> read_curl_response_file(const std::filesystem::path& path, std::uint64_t limit);

// As read_curl_response_file, with the file counted against `pool` (the whole
// memory budget when null) at `per_byte` times its size before a byte of it
// is read: curl has written
// it whole, so its share is known first and waits for room beside the others
// (ended by `stop` or the memory wait's deadline); a file that could never fit is refused with its size and
// the budget named. The share is left in `share`.
[[nodiscard]] base::Result<std::string> read_curl_response_file_counted(const std::filesystem::path& path,
                                                                        std::uint64_t limit, std::uint64_t per_byte,
                                                                        base::MemoryPool* pool,
                                                                        base::MemoryShare& share, std::stop_token stop);

// Whether a curl run ended before its request can have left, as
// HttpError::is_connect() says for the in-process road: curl named a failure
// to resolve the host or the proxy, to connect, or to pass the proxy or the
// TLS handshake. Any other end (an empty reply, a reset, a time-out) may
// follow the request's first bytes.
bool curl_request_never_left(const process::RunResult& result);

}  // namespace quorvane::net
