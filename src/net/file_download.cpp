#include "net/file_download.hpp"

#include <utility>

#include "net/body_limit.hpp"
#include "net/short_body.hpp"

namespace quorvane::net {
namespace {

namespace fs = std::filesystem;

using Stored = base::Expected<std::uint64_t, FileDownloadError>;

FileDownloadError failed(FileDownloadFailure failure, HttpError http = {}) {
    FileDownloadError error;
    error.failure = failure;
    error.http = std::move(http);
    return error;
}

bool status_refused(const HttpResponseHead& head, RefusedStatuses rule) {
    return rule == RefusedStatuses::Errors ? head.is_error() : !head.is_success();
}

// The checks on the head, then the body streamed through `replace`: the
// body's own failure comes first, since it is why the file was given up.
Stored download(HttpStream& response, const FileDownloadOptions& options, const DownloadWriter& replace) {
    const HttpResponseHead& head = response.head();
    if (status_refused(head, options.refused)) {
        FileDownloadError error = failed(FileDownloadFailure::Status);
        error.status = head.status;
        return std::unexpected(error);
    }
    const std::optional<std::uint64_t> declared = declared_content_length(head);
    if (options.refuse_declared_over_limit && declared && *declared > options.max_bytes)
        return std::unexpected(failed(FileDownloadFailure::TooLarge, body_over_limit(options.max_bytes)));
    if (options.require_whole_body && declared == 0) return std::unexpected(failed(FileDownloadFailure::Incomplete));

    std::optional<FileDownloadError> body_error;
    std::uint64_t received = 0;
    const file::ByteProducer produce = [&](const file::ByteSink& sink) {
        // The limit is checked before each piece is written.
        const BodySink store = [&](std::string_view piece) {
            if (piece.size() > options.max_bytes - received) {
                body_error = failed(FileDownloadFailure::TooLarge, body_over_limit(options.max_bytes));
                return false;
            }
            if (!sink(piece)) return false;
            received += piece.size();
            if (options.progress) options.progress(received, declared);
            return true;
        };
        auto read = response.read_into(store, options.piece_timeout);
        // A body cut short of its declared length is a wrong body, not a
        // broken connection, for a caller that wants the whole body. A
        // chunked body declares none: its cut is a broken connection.
        if (!read && !(options.require_whole_body && declared && is_body_cut_short(read.error()))) {
            body_error = failed(FileDownloadFailure::Transfer, std::move(read.error()));
            return false;
        }
        if (read && !*read) return false;  // the limit or a write stopped it
        if (options.require_whole_body && (!read || received == 0 || (declared && *declared != received))) {
            body_error = failed(FileDownloadFailure::Incomplete);
            return false;
        }
        return true;
    };
    auto written = replace(produce);
    if (body_error) return std::unexpected(std::move(*body_error));
    if (!written) {
        FileDownloadError error = failed(FileDownloadFailure::File);
        error.file = written.error();
        return std::unexpected(error);
    }
    return received;
}

}  // namespace

Stored download_to_file(HttpStream& response, const fs::path& target, const FileDownloadOptions& options) {
    return download(response, options, [&](const file::ByteProducer& produce) {
        return file::replace_file_durably(target, options.file, produce);
    });
}

Stored download_to_file_at(HttpStream& response, int dir_fd, const std::string& name,
                           const FileDownloadOptions& options) {
    return download(response, options, [&](const file::ByteProducer& produce) {
        return file::replace_file_durably_at(dir_fd, name, options.file, produce);
    });
}

Stored download_through(HttpStream& response, const FileDownloadOptions& options, const DownloadWriter& write) {
    return download(response, options, write);
}

}  // namespace quorvane::net
