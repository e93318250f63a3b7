#include "system/remote_downloads.hpp"

#include <fcntl.h>

#include <chrono>
#include <optional>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "net/body_limit.hpp"
#include "net/body_text.hpp"
#include "net/exchange.hpp"
#include "net/file_download.hpp"
#include "net/http_client.hpp"
#include "net/shutdown_token.hpp"
#include "net/status_reason.hpp"
#include "storage/path_text.hpp"
#include "system/file_saves.hpp"
#include "system/remote_resources.hpp"
#include "system/remote_target_walk.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;

// The trimmed address when it is http or https, compared byte for byte.
std::optional<std::string> checked_address(std::string_view url) {
    const std::string_view trimmed = base::trim_unicode_white_space(url);
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return std::nullopt;
    return std::string(trimmed);
}

// The caller's cancel or the start of the core's stop, whichever comes first: a
// fetch or download loses nothing it could keep by ending then. The
// subscriptions live as long as the transfer.
struct TransferCancel {
    net::CancelToken either;
    net::CancelToken::Subscription on_stop;
    net::CancelToken::Subscription on_cancel;

    explicit TransferCancel(const net::CancelToken& cancel) {
        on_stop = net::process_stop_token().on_cancel([token = either]() mutable { token.cancel(); });
        on_cancel = cancel.on_cancel([token = either]() mutable { token.cancel(); });
    }
};

// A transfer that ran into its deadline says so, with the deadline; a
// cancel says that; anything else keeps the client's own words. The client
// times the whole transfer on its own clock, in whole milliseconds, and may
// end it a hair before ours says the deadline passed: a time-out that close
// to the deadline is the deadline.
constexpr std::chrono::milliseconds kDeadlineClockSlack{100};

std::string transfer_failure(const net::HttpError& error, std::chrono::steady_clock::time_point started,
                             std::chrono::milliseconds deadline) {
    if (error.kind == net::HttpErrorKind::Cancelled) return "the transfer was cancelled";
    if (error.is_timeout() && std::chrono::steady_clock::now() - started + kDeadlineClockSlack >= deadline)
        return "no complete answer within the deadline of " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s";
    return error.message;
}

// One GET of an address the page named: a plain client, outside the network
// policy (up to 10 redirects, the default; http and https only), with a
// connect limit, a stall limit, a deadline for the whole transfer and a cancel.
struct RemoteTransfer {
    TransferCancel cancel;
    net::HttpStream stream;
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds deadline;

    std::string failure(const net::HttpError& error) const { return transfer_failure(error, started, deadline); }
};

base::Result<RemoteTransfer> open_remote(const std::string& address, const RemoteFetchLimits& limits,
                                         std::chrono::milliseconds deadline, std::string_view failure_prefix) {
    net::HttpClientSettings settings;
    settings.connect_timeout = limits.connect_timeout;
    settings.idle_timeout = limits.idle_timeout;
    settings.total_timeout = deadline;
    auto client = net::build_policy_free_http_client(settings);
    RETURN_IF_ERROR_WITH(client, base::prefixed(std::string(failure_prefix)));
    TransferCancel cancel(limits.cancel);
    const auto started = std::chrono::steady_clock::now();
    net::HttpRequest request;
    request.url = address;
    auto stream = client->open(request, cancel.either);
    if (!stream) return base::fail(std::string(failure_prefix) + transfer_failure(stream.error(), started, deadline));
    return RemoteTransfer{std::move(cancel), std::move(*stream), started, deadline};
}

std::string body_failure(const RemoteTransfer& transfer, const net::HttpError& error, std::uint64_t limit) {
    // The memory budget's refusal keeps its own words.
    if (error.kind == net::HttpErrorKind::TooLarge && error.message == net::body_over_limit(limit).message)
        return "response larger than " + std::to_string(limit) + " bytes";
    if (error.kind == net::HttpErrorKind::TooLarge) return error.message;
    return transfer.failure(error);
}

std::string download_failure_text(const RemoteTransfer& transfer, const net::FileDownloadError& error,
                                  const std::string& address, std::uint64_t limit) {
    switch (error.failure) {
        case net::FileDownloadFailure::Status:
            return "Remote file download failed: HTTP status " + net::status_with_reason(error.status) + " for " +
                   address;
        case net::FileDownloadFailure::File: return "Failed to write remote file: " + write_failure_text(error.file);
        default: return "Failed to read remote file body: " + body_failure(transfer, error.http, limit);
    }
}

}  // namespace

base::Result<shell::CountedText> fetch_remote_text(std::string_view url, const RemoteFetchLimits& limits) {
    const std::optional<std::string> address = checked_address(url);
    if (!address) return base::fail("Remote URL must start with http:// or https://.");
    ASSIGN_OR_RETURN(RemoteTransfer transfer,
                     open_remote(*address, limits, limits.text_deadline, "Failed to fetch remote resource: "));
    net::HttpStream& stream = transfer.stream;
    if (!stream.head().is_success())
        return base::fail("Remote resource returned HTTP " + net::status_with_reason(stream.status()) + ".");
    // Counted as it arrives, for the body and the text decoded from it.
    const net::CancelStop stop(transfer.cancel.either);
    base::MemoryShare share;
    auto body = net::read_counted(stream, limits.text_bytes, 2, nullptr, share, stop.token(), "a remote text");
    if (!body)
        return base::fail("Failed to read remote resource body: " +
                          body_failure(transfer, body.error(), limits.text_bytes));
    std::string text = net::decode_body_text(*body, stream.head().header("Content-Type"));
    std::string().swap(*body);
    // The share goes on with the text, to be held by its answer.
    return shell::CountedText{std::move(text), std::move(share)};
}

base::Result<std::string> download_remote_file(const shell::AppHandle& app, std::string_view url,
                                               std::string_view relative_target, const RemoteFetchLimits& limits) {
    const std::optional<std::string> address = checked_address(url);
    if (!address) return base::fail("Remote file URL must start with http:// or https://.");
    ASSIGN_OR_RETURN(const fs::path relative, resolve_remote_resource_target(relative_target));
    ASSIGN_OR_RETURN(const fs::path root, remote_resources_root_dir(app));
    ASSIGN_OR_RETURN(OpenedTarget target,
                     create_download_target(root, relative, "Failed to create remote file target dir: "));
    // A folder by that name cannot be replaced: said before the transfer.
    if (const auto st = file::stat_at(target.parent.get(), target.name.c_str(), /*follow_link=*/false);
        st && S_ISDIR(st->st_mode))
        return base::fail("Failed to write remote file: " + base::os_error_text(EISDIR));

    ASSIGN_OR_RETURN(RemoteTransfer transfer,
                     open_remote(*address, limits, limits.file_deadline, "Failed to download remote file: "));
    // The body streams into a temporary file beside the target that replaces
    // it only once complete: a cut-off transfer leaves the old file whole.
    // Every status outside 400-599 counts: the body of a redirect not
    // followed is stored.
    net::FileDownloadOptions download;
    download.max_bytes = limits.file_bytes;
    download.file = {.keep_target_mode = true, .in_place_when_no_temp = true};
    auto stored = net::download_to_file_at(transfer.stream, target.parent.get(), target.name, download);
    if (!stored) return base::fail(download_failure_text(transfer, stored.error(), *address, limits.file_bytes));
    return storage::path_text(root / "downloads" / relative);
}

}  // namespace quorvane::system
