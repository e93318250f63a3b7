#pragma once
// Web addresses the page names, fetched as text or stored as files below the
// remote resource folder. These requests bypass the network policy and carry
// no headers of their own.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/cancel_token.hpp"
#include "shell/answer.hpp"
#include "shell/shell.hpp"

namespace quorvane::system {

// What a fetch or a download may take: a page naming an address must not
// hold a worker forever or fill the memory or the disk. A server that sends
// a byte now and then passes the idle limit: the deadline ends it all the same.
struct RemoteFetchLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::seconds idle_timeout{60};                              // no byte for this long ends it
    std::chrono::milliseconds text_deadline{std::chrono::minutes(2)};   // the whole fetch of a text
    std::chrono::milliseconds file_deadline{std::chrono::minutes(30)};  // the whole download of a file
    std::uint64_t text_bytes = std::uint64_t{32} << 20;
    std::uint64_t file_bytes = std::uint64_t{1} << 30;
    // Ends the transfer when cancelled; the process's stop ends it too.
    net::CancelToken cancel{};
};

// The body as text, decoded by the response's charset (UTF-8 when none),
// with the share of the memory budget that counted the body.
[[nodiscard]] base::Result<shell::CountedText> fetch_remote_text(std::string_view url,
                                                                 const RemoteFetchLimits& limits = {});

// Stores the body at remote-resources/downloads/<relative target> and
// answers the file's full path. The old file stays whole until the new one
// is complete.
[[nodiscard]] base::Result<std::string> download_remote_file(const shell::AppHandle& app, std::string_view url,
                                                             std::string_view relative_target,
                                                             const RemoteFetchLimits& limits = {});

}  // namespace quorvane::system
