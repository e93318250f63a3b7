#include "net/curl_answer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/worker_pool.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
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
    // A file that grows past the limit while it is read is refused too.
    // Read on a service call's fiber: off its carrier, on the store's lane
    // (curl wrote it for the core).
    auto bytes =
        base::run_blocking_off_fiber([&] { return file::read_file_bytes(path, limit); }, base::WaitLane::Store);
    if (!bytes && bytes.error().step == file::FileStep::TooLarge) return base::fail(too_large);
    if (!bytes) return base::fail(bytes.error().text());
    return std::move(*bytes);
}

base::Result<std::string> read_curl_response_file_counted(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::uint64_t per_byte, base::MemoryPool* pool,
                                                          base::MemoryShare& share, std::stop_token stop) {
    std::error_code failed;
    const std::uint64_t size = file::file_size(path, failed);
    if (failed) return base::fail(base::os_error_text(failed));
    if (size > limit) return base::fail("response larger than " + std::to_string(limit) + " bytes");
    constexpr std::string_view what = "a service's answer";
    // An answer as any other: it waits its turn behind the lengths other
    // answers declared, and takes what it reads whole at once.
    auto taken = base::reserve_promised(pool, size * per_byte, size * per_byte, what, std::move(stop),
                                        base::memory_wait_deadline());
    if (!taken) return base::fail(std::move(taken).error());
    share = std::move(*taken);
    // Nobody else writes the file: read no more of it than its share holds.
    auto bytes = read_curl_response_file(path, size);
    if (!bytes) share = base::MemoryShare();
    return bytes;
}

bool curl_request_never_left(const process::RunResult& result) {
    // curl's exit codes: 2 failed to start, 5 no proxy name, 6 no host name,
    // 7 no connection, 35 TLS handshake failed, 60 the peer's certificate
    // refused, 97 the proxy's handshake failed.
    constexpr std::array<int, 7> kNeverLeft{2, 5, 6, 7, 35, 60, 97};
    return result.end == process::RunResult::End::Exited &&
           std::ranges::find(kNeverLeft, result.code) != kNeverLeft.end();
}

}  // namespace quorvane::net
