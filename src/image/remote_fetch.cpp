/*
 * Fetches an image over HTTP and keeps one client for that work. fetch_image opens the request,
 * judges the status, takes an extension from the Content-Type and then reads the body, and a
 * failure names the stage it happened in. image_source_http_client supplies a client from a
 * mutex-guarded cache that is keyed by the network policy and the service environment.
 */
#include "image/remote_fetch.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/result.hpp"
#include "image/source_names.hpp"
#include "net/exchange.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"

namespace quorvane::image {
namespace {

// Space passes, while DEL, other control characters and bytes above 0x7E fail. The cast keeps high
// bytes from comparing as negative where char is signed.
bool visible_ascii_or_tab(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

}  // namespace

base::Expected<FetchedImage, FetchFailure> fetch_image(const net::HttpClient& client, std::string_view url,
                                                       net::CancelToken cancel) {
    net::HttpRequest request;
    request.url = std::string(url);
    auto stream = client.open(request, cancel);
    if (!stream) return std::unexpected(FetchFailure{FetchFailure::Stage::Send, 0, stream.error()});
    const auto& head = stream->head();
    if (!head.is_success()) return std::unexpected(FetchFailure{FetchFailure::Stage::Status, head.status, {}});
    FetchedImage out;
    if (const std::string* type = head.header("content-type"); type != nullptr && visible_ascii_or_tab(*type)) {
        out.content_type_extension = image_extension_for_mime(*type);
    }
    // Counted as it arrives, for the text and the copy made of it.
    const net::CancelStop stop(cancel);
    auto body = net::read_counted(*stream, kMaxSourceBytes, 2, nullptr, out.share, stop.token());
    if (!body) return std::unexpected(FetchFailure{FetchFailure::Stage::Body, 0, std::move(body.error())});
    out.body.assign(body->begin(), body->end());
    return out;
}

base::Result<net::HttpClient> image_source_http_client() {
    static std::mutex mutex;
    struct Cached {
        net::RuntimeNetworkPolicy policy;
        std::shared_ptr<const net::ServiceEnvironment> services;
        net::HttpClient client;
    };
    static std::optional<Cached> cached;
    const net::RuntimeNetworkPolicy policy = net::current_runtime_network_policy();
    auto services = net::current_service_environment();
    // Held while building too, so callers that arrive together wait for one client instead of each
    // building their own.
    std::lock_guard lock(mutex);
    // The environments are compared by pointer, not content. The cached shared_ptr keeps the old
    // object alive, so its address cannot be reused by a new one.
    if (cached && cached->policy == policy && cached->services == services) return cached->client;
    using std::chrono::seconds;
    auto client =
        net::build_http_client_with_timeouts(net::NetworkTrafficClass::General, seconds(10), seconds(45), false);
    // A failed build leaves the earlier cache entry in place, and the next call under the new
    // policy tries again.
    RETURN_IF_ERROR_WITH(client, base::prefixed("failed to build runtime image source http client: "));
    cached.emplace(Cached{policy, std::move(services), *client});
    return *client;
}

}  // namespace quorvane::image
