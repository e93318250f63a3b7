#pragma once
// A response body stored as a file. The body goes to a temporary file beside
// the target that is synced and renamed over it only once the body is whole,
// so a failed download never leaves a file cut short; the limit, the texts
// and the progress reports stay the caller's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "file/file_ops.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

// The answers refused before any byte is stored.
enum class RefusedStatuses {
    Errors,         // 400-599: anything else, a redirect not followed included, is stored
    AllButSuccess,  // everything outside 200-299
};

// Bytes stored so far, and the length the answer declared.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)>;

struct FileDownloadOptions {
    std::uint64_t max_bytes = 0;
    RefusedStatuses refused = RefusedStatuses::Errors;
    // A declared Content-Length over `max_bytes` is refused before any byte
    // is read; otherwise only the bytes that arrive count.
    bool refuse_declared_over_limit = true;
    // An empty body, or one other than its declared length (a connection
    // that ended early included), is refused as Incomplete.
    bool require_whole_body = false;
    // The longest wait for the next piece; without it the client's limits.
    std::optional<std::chrono::milliseconds> piece_timeout;
    // How the file is made: its mode, the in-place fallback.
    file::ReplaceOptions file;
    // Called after each piece is written.
    DownloadProgress progress;
};

enum class FileDownloadFailure {
    Status,      // a refused status, in `status`
    TooLarge,    // over `max_bytes`, declared or counted; `http` is body_over_limit
    Incomplete,  // require_whole_body: empty, or not the declared length
    Transfer,    // the connection failed, stalled or was cancelled: `http`
    File,        // the file could not be made, written, synced or renamed: `file`
};

struct FileDownloadError {
    FileDownloadFailure failure = FileDownloadFailure::Transfer;
    std::uint16_t status = 0;
    HttpError http;
    file::FileError file{file::FileStep::Write};
};

// Stores the rest of `response` at `target` (its folder made when missing) and
// answers the number of bytes stored.
base::Expected<std::uint64_t, FileDownloadError> download_to_file(HttpStream& response,
                                                                  const std::filesystem::path& target,
                                                                  const FileDownloadOptions& options);
// The same inside an open folder: `name` is one entry of `dir_fd`, and a link
// of that name is never followed.
base::Expected<std::uint64_t, FileDownloadError> download_to_file_at(HttpStream& response, int dir_fd,
                                                                     const std::string& name,
                                                                     const FileDownloadOptions& options);

// Makes the caller's own file from the body's pieces (`produce`, as
// file::replace_file_durably takes it) and answers whether it was made.
using DownloadWriter = std::function<std::expected<void, file::FileError>(const file::ByteProducer& produce)>;
// The same checks with the body handed to `write`; `options.file` unused.
base::Expected<std::uint64_t, FileDownloadError> download_through(HttpStream& response,
                                                                  const FileDownloadOptions& options,
                                                                  const DownloadWriter& write);

}  // namespace quorvane::net
