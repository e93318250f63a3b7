#include "image/remote_fetch.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/result.hpp"
#include "image/source_names.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"

namespace quorvane::image {
namespace {

using Reason = std::pair<std::uint16_t, std::string_view>;

constexpr std::array<Reason, 63> kReasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {999, ""},
}};

bool visible_ascii_or_tab(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
    for (const auto& [code, phrase] : kReasons) {
        if (code == status && !phrase.empty()) return std::to_string(status) + " " + std::string(phrase);
    }
    return std::to_string(status) + " <unknown status code>";
}

std::expected<FetchedImage, FetchFailure> fetch_image(const net::HttpClient& client, std::string_view url,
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
    auto body = stream->read_capped(kMaxSourceBytes);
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
    std::lock_guard lock(mutex);
    if (cached && cached->policy == policy && cached->services == services) return cached->client;
    using std::chrono::seconds;
    auto client =
        net::build_http_client_with_timeouts(net::NetworkTrafficClass::General, seconds(10), seconds(45), false);
    RETURN_IF_ERROR_WITH(client, base::prefixed("failed to build runtime image source http client: "));
    cached.emplace(Cached{policy, std::move(services), *client});
    return *client;
}

}  // namespace quorvane::image
