/*
 * Fetches the model list for one connection and files it in the process-wide discovery cache. The
 * address and key are prepared first, then a discovery is begun, and one GET request is sent. The
 * body is read under a size cap, parsed, and stored with the ticket from the start. Any failure
 * returns at once, so the store step is reached only with a well-formed list.
 */
#include "video/mvdance/catalog/model_list_command.hpp"

#include "base/time.hpp"
#include "net/body_limit.hpp"
#include "net/http_date.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/client/upstream_error.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kTimeoutMessage = "The model catalog request timed out.";
constexpr std::string_view kNetworkMessage = "Unable to retrieve the model catalog over the network.";
constexpr std::string_view kTooLargeMessage = "The model catalog response exceeds the size limit.";

MvdanceError transport_error(bool timeout) {
    return mvdance_error_new("transport_error", timeout ? kTimeoutMessage : kNetworkMessage);
}

MvdanceError with_status(MvdanceError error, std::uint16_t status) {
    error.status = status;
    return error;
}

MvdanceError rejected(const net::HttpResponseHead& head) {
    MvdanceError error = with_status(mvdance_error_new("http_error", kUpstreamFallbackMessage), head.status);
    // Retry-After is read for these two statuses, where it tells the client how long to wait; for
    // others the error carries no retry time.
    if (head.status != 429 && head.status != 503) return error;
    const std::string* retry_after = head.header("retry-after");
    if (!retry_after) return error;
    // A value with bytes other than tab and printable ASCII is ignored, and the error is still
    // returned.
    const bool visible = std::all_of(retry_after->begin(), retry_after->end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (visible) {
        // A clock set before 1970 gives a negative time, which would become a huge number when
        // cast to unsigned, so it is raised to 0 first.
        const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::current_time_millis()));
        error.retry_at = net::parse_retry_after_header(*retry_after, now);
    }
    return error;
}

}  // namespace

MvdanceResult<MvdanceModelList> list_mvdance_models(const ListMvdanceModelsPayload& payload,
                                                    const MvdanceClientBuilder& builder) {
    ASSIGN_OR_RETURN(net::WebUrl site_root, normalize_mvdance_base_url(payload.base_url));
    ASSIGN_OR_RETURN(const std::string api_key, build_mvdance_bearer_header(payload.api_key));
    std::optional<std::string_view> connection_id;
    if (payload.connection_id) connection_id = *payload.connection_id;
    // Taken before the request goes out: if another listing of the same connection starts while
    // this one waits, this ticket is no longer the latest and its older answer cannot replace the
    // newer one.
    ASSIGN_OR_RETURN(const MvdanceDiscoveryTicket ticket,
                     begin_mvdance_model_discovery(connection_id, site_root.text(), api_key));
    ASSIGN_OR_RETURN(const net::HttpClient client, build_mvdance_catalog_http_client(builder));

    net::WebUrl url = site_root;
    url.set_path("/v1/models");
    net::HttpRequest request;
    request.url = url.text();
    request.header("Authorization", "Bearer " + api_key)
        .header("Accept", "application/json")
        .header("Cache-Control", "no-cache");
    auto response = client.open(request);
    if (!response) return std::unexpected(transport_error(response.error().is_timeout()));
    const net::HttpResponseHead& head = response->head();
    if (!head.is_success()) return std::unexpected(rejected(head));
    // Refused before a byte of the body is taken.
    if (auto declared = net::declared_content_length(head); declared && *declared > kMvdanceMaxBodyBytes)
        return std::unexpected(with_status(mvdance_error_new("response_too_large", kTooLargeMessage), head.status));
    // The declared length can be absent, so the cap is applied again while reading.
    auto body = read_capped_body(*response);
    if (!body) {
        if (body.error() == BodyReadFault::TooLarge)
            return std::unexpected(with_status(mvdance_error_new("response_too_large", kTooLargeMessage), head.status));
        return std::unexpected(transport_error(body.error() == BodyReadFault::Timeout));
    }
    ASSIGN_OR_RETURN(MvdanceModelList list, parse_mvdance_model_list(*body));
    return store_discovered_mvdance_models(ticket, std::move(list));
}

}  // namespace quorvane::video::mvdance
