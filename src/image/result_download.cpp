/*
 * Turns a generation result, a remote URL or a local source, into a prepared node image, with
 * failures reported as JSON text. Remote bytes come from a small in-memory cache or a fresh fetch,
 * local ones from an opened source, and both go through prepare_node_image.
 * download_generation_result does this on the calling thread, while prepare_generation_result runs
 * it on a detached thread and stops waiting at a deadline. Detached workers are counted, so
 * shutdown can wait for them.
 */
#include "image/result_download.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/blocking.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/wait_condition.hpp"
#include "codec/codec.hpp"
#include "image/node_image.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_names.hpp"
#include "image/source_reader.hpp"
#include "net/network_policy.hpp"

namespace quorvane::codec {
// The specialisation has to be declared before codec::to_text is first used on the type further
// down.
template <>
struct Declaration<image::ResultDownloadError> {
    using R = image::ResultDownloadError;
    static constexpr auto value =
        record<R>("ResultDownloadError", req("stage", &R::stage), req("code", &R::code),
                  req("retryable", &R::retryable), opt("status", &R::status), req("networkMode", &R::network_mode));
};
}  // namespace quorvane::codec

namespace quorvane::image {
namespace {

struct CacheEntry {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string extension;
};

// Entries stand in the order they were stored, oldest at the front; a lookup does not move them.
// The mutex guards the deque and must be held for every access.
struct ResultCache {
    std::mutex mutex;
    std::deque<CacheEntry> entries;
};

ResultCache& cache() {
    static ResultCache instance;
    return instance;
}

// Returns a copy, so the lock is released before the caller uses the bytes and may move them out
// without touching the cache.
std::optional<CacheEntry> cache_lookup(const std::string& key) {
    std::lock_guard lock(cache().mutex);
    for (const auto& entry : cache().entries) {
        if (entry.key == key) return entry;
    }
    return std::nullopt;
}

void cache_store(std::string key, const std::vector<std::uint8_t>& body, const std::string& extension) {
    // A body over the whole cap could never fit, and would empty the cache for nothing.
    if (body.size() > kResultCacheBytes) return;
    std::lock_guard lock(cache().mutex);
    auto& entries = cache().entries;
    // Summed afresh on each call and reads the entries, so it is valid only under the lock taken
    // above.
    auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto& e : entries) sum += e.bytes.size();
        return sum;
    };
    // Drops the oldest entries until there is a free slot and the new body fits in the byte cap.
    // The count test uses one less than the maximum to leave room for the entry about to be added.
    while (entries.size() > kResultCacheEntries - 1 ||
           (!entries.empty() && total() + body.size() > kResultCacheBytes)) {
        entries.pop_front();
    }
    entries.push_back({std::move(key), body, extension});
}

std::string error_json(std::string_view stage, std::string_view code, bool retryable,
                       std::optional<std::uint16_t> status = std::nullopt) {
    return result_download_error_json(make_result_download_error(stage, code, retryable, status));
}

// Sorts a status by whether asking again can help. Refused and gone results are final, time-outs
// and rate limits may be retried, and among the rest only 500 to 599 may: 502 is retryable, 400 is
// not.
std::string status_error(std::uint16_t status) {
    switch (status) {
        case 401:
        case 403: return error_json("download", "permission_denied", false, status);
        case 404:
        case 410: return error_json("download", "result_expired", false, status);
        case 408:
        case 504: return error_json("download", "download_timeout", true, status);
        case 429: return error_json("download", "rate_limited", true, status);
        default: return error_json("download", "http_error", status >= 500 && status <= 599, status);
    }
}

std::string transport_error(const net::HttpError& error) {
    return error.is_timeout() ? error_json("download", "download_timeout", true)
                              : error_json("download", "network_error", true);
}

// The prefix test is case-sensitive. A URL that local_image_source_path maps to a local file
// counts as local, and is opened instead of fetched.
bool is_remote(std::string_view text) {
    const bool scheme =
        (text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"));
    return scheme && !local_image_source_path(text);
}

using base::ascii_lower;

}  // namespace

std::string result_download_error_json(const ResultDownloadError& error) {
    return codec::to_text(error);
}

ResultDownloadError make_result_download_error(std::string_view stage, std::string_view code, bool retryable,
                                               std::optional<std::uint16_t> status) {
    // Read when the error is made, so the mode reported is the one in force at that moment, not
    // the one at the start of the download.
    const auto policy = net::current_runtime_network_policy();
    return {std::string(stage), std::string(code), retryable, status,
            std::string(net::effective_ai_network_mode_name(policy))};
}

// No limit means 180 seconds, which is also the ceiling: 500000 becomes 180000. Zero becomes 1 ms,
// so the limit is always positive.
std::chrono::milliseconds generation_result_time_limit(const GenerationResultContext& context) {
    constexpr std::uint64_t kMax = 180'000;
    if (!context.timeout_ms) return std::chrono::milliseconds(kMax);
    if (*context.timeout_ms == 0) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(std::min<std::uint64_t>(*context.timeout_ms, kMax));
}

void clear_generation_result_cache() {
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
}

namespace {

// `time_limit` shapes the time-out of the HTTP client and nothing else; decoding and storing are
// not bounded by it. `cancel` likewise reaches only the fetch.
base::Result<PreparedNodeImage> download_with_cancel(std::string text, std::optional<std::uint32_t> max_preview,
                                                     std::optional<std::uint32_t> max_thumbnail,
                                                     std::chrono::milliseconds time_limit, const PersistMedia& persist,
                                                     net::CancelToken cancel) {
    std::vector<std::uint8_t> bytes;
    std::string extension;
    // A local file is decoded from its descriptor and copied in pieces.
    std::optional<OpenedImageSource> local;
    if (!is_remote(text)) {
        auto opened = open_image_source(text);
        if (!opened) return std::unexpected(error_json("parse", "source_read_failed", false));
        // Copied out before the opened source is moved on the next line.
        extension = opened->read.extension;
        local = std::move(*opened);
    } else if (auto hit = cache_lookup(base::md5_hex(text))) {
        bytes = std::move(hit->bytes);
        extension = std::move(hit->extension);
    } else {
        using namespace std::chrono;
        // The second time-out is the smaller of the caller's limit and 45 seconds: 180 seconds
        // gives 45, 20 seconds gives 20.
        auto client = net::build_http_client_with_timeouts(net::NetworkTrafficClass::Ai, seconds(10),
                                                           std::min<milliseconds>(time_limit, seconds(45)), false);
        if (!client) return std::unexpected(error_json("download", "network_configuration", false));
        auto fetched = fetch_image(*client, text, cancel);
        if (!fetched) {
            const FetchFailure& f = fetched.error();
            // Status failures are sorted by their code; send and body failures carry an HttpError
            // and are told apart only as time-out or network error.
            if (f.stage == FetchFailure::Stage::Status) return std::unexpected(status_error(f.status));
            return std::unexpected(transport_error(f.error));
        }
        bytes = std::move(fetched->body);
        // The Content-Type wins over the extension in the URL, and png is assumed when neither
        // names one.
        extension = fetched->content_type_extension ? *fetched->content_type_extension
                                                    : image_extension_from_url(text).value_or("png");
        // Cached before preparing: a body that then fails to decode stays.
        cache_store(base::md5_hex(text), bytes, extension);
    }
    // `local` and `bytes` are declared outside the branches so that whichever was filled still
    // exists while the image is prepared.
    const EncodedImage input = local ? local->encoded() : EncodedImage(bytes);
    auto prepared =
        prepare_node_image(input, extension, resolve_preview_dimension(max_preview),
                           resolve_thumbnail_dimension(max_thumbnail), NodeImageOrigin::GenerationResult, persist);
    if (prepared) return prepared;
    // The cause is recognised by words in the error text, so rewording the messages of
    // prepare_node_image can change the code reported here. Text with none of these words counts
    // as a failure to save.
    const std::string message = ascii_lower(prepared.error());
    for (std::string_view word : {"decode", "dimensions", "format", "encode"}) {
        if (message.find(word) != std::string::npos)
            return std::unexpected(error_json("parse", "invalid_image", false));
    }
    return std::unexpected(error_json("save", "local_save_failed", false));
}

// Downloads still running on their own threads. A preparation that gives up
// at its limit leaves its worker to finish; shutdown waits for them here.
struct RunningWorkers {
    std::mutex mutex;
    base::WaitCondition idle;
    int count = 0;
};

// A function-local static, which lets the detached threads hold a reference to it after the call
// that started them has returned.
RunningWorkers& running_workers() {
    static RunningWorkers workers;
    return workers;
}

}  // namespace

// Waits for the count of all running workers to reach zero, so a download whose caller is still
// waiting holds it up as well as an abandoned one.
bool wait_for_abandoned_result_downloads(std::chrono::milliseconds limit) {
    auto& workers = running_workers();
    std::unique_lock lock(workers.mutex);
    return workers.idle.wait_for(lock, limit, [&] { return workers.count == 0; });
}

base::Result<PreparedNodeImage> download_generation_result(std::string_view source,
                                                           std::optional<std::uint32_t> max_preview,
                                                           std::optional<std::uint32_t> max_thumbnail,
                                                           std::chrono::milliseconds time_limit,
                                                           const PersistMedia& persist) {
    return download_with_cancel(std::string(base::trim_unicode_white_space(source)), max_preview, max_thumbnail,
                                time_limit, persist, net::CancelToken{});
}

// Starts a worker, waits for its outcome until the deadline, and returns either the result or a
// processing_timeout error. The worker is never joined, so whatever it uses must be owned by it,
// shared with it or static.
base::Result<PreparedNodeImage> prepare_generation_result(std::string_view source,
                                                          std::optional<std::uint32_t> max_preview,
                                                          std::optional<std::uint32_t> max_thumbnail,
                                                          const GenerationResultContext& context,
                                                          const PersistMedia& persist) {
    const auto limit = generation_result_time_limit(context);
    // Fixed before the thread starts, so the time taken to start it counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    net::CancelToken cancel;
    // The caller may be a fiber: it waits through the fiber-aware condition.
    struct Outcome {
        std::mutex mutex;
        base::WaitCondition done;
        std::optional<base::Result<PreparedNodeImage>> result;
        void set(base::Result<PreparedNodeImage> value) {
            {
                // The lock ends with this block, so a waiter woken by the notification does not
                // find the mutex still held.
                std::lock_guard lock(mutex);
                result.emplace(std::move(value));
            }
            done.notify_all();
        }
    };
    // Shared with the worker, which may store its result after this call has given up and
    // returned.
    auto outcome = std::make_shared<Outcome>();
    // The work runs on a thread of its own so that the wait can give up at
    // the limit: a request in flight is then cancelled, and a preparation
    // already running finishes with its result discarded.
    auto& workers = running_workers();
    {
        // Counted before the thread exists; counting inside it would let shutdown see zero while a
        // worker was about to start.
        std::lock_guard lock(workers.mutex);
        ++workers.count;
    }
    // The text is copied into a string because the caller's view may be gone once the wait is
    // given up, and `persist` is captured by value for the same reason.
    std::thread([outcome, text = std::string(base::trim_unicode_white_space(source)), max_preview, max_thumbnail, limit,
                 persist, cancel, &workers]() mutable {
        try {
            outcome->set(download_with_cancel(std::move(text), max_preview, max_thumbnail, limit, persist, cancel));
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it becomes an
            // ordinary failure and the waiter is still answered.
            outcome->set(std::unexpected(error_json("processing", "processing_failed", false)));
        }
        // Counted down after the outcome is set, so a count of zero means that no worker still has
        // a download or a store under way.
        std::lock_guard lock(workers.mutex);
        if (--workers.count == 0) workers.idle.notify_all();
    }).detach();
    // A result that comes only as the limit passes (the request's own
    // time-out is the limit too) did not come in time.
    {
        std::unique_lock lock(outcome->mutex);
        const bool came = outcome->done.wait(
            lock, std::stop_token(), [&] { return outcome->result.has_value(); }, deadline);
        // The clock is read again after the wait, and the result is moved out under the lock that
        // guards it.
        if (came && std::chrono::steady_clock::now() < deadline) return std::move(*outcome->result);
    }
    // Reached by a late result as well as by none. The outcome's lock has been released by now, so
    // a worker still running can store its result and finish.
    cancel.cancel();
    return std::unexpected(error_json("processing", "processing_timeout", false));
}

}  // namespace quorvane::image
