/*
 * Builds the set of URLs the Midjourney commands call from a provider id, and tests other URLs
 * against that set. The origins come from a small fixed table; after that the set travels as plain
 * strings, so both URL tests recover the origin by cutting the task URL back. The image test
 * compares text and also accepts a path marker on other hosts, while the origin test compares
 * parsed scheme, host and port and is the stricter of the two.
 */
#include "midjourney/endpoints.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "net/service_origins.hpp"
#include "net/service_overrides.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

struct ProviderRow {
    const net::FixedServiceOrigin* origin;
    bool upload_first;  // "/v1/upload" before "/v1/files"
};

constexpr std::array<ProviderRow, 3> kProviders{{
    {&net::service_origin::comfly, false},
    {&net::service_origin::zhenzhen, false},
    {&net::service_origin::bltcy, true},
}};

std::string origin_of(const MidjourneyEndpoints& endpoints) {
    std::string_view task = endpoints.task_url;
    while (task.ends_with("/mj/task")) task.remove_suffix(std::string_view("/mj/task").size());
    return std::string(task);
}

}  // namespace

base::Result<MidjourneyEndpoints> midjourney_provider_endpoints(std::string_view provider_id) {
    const std::string id = base::trimmed_copy(provider_id);
    auto row = std::ranges::find_if(kProviders, [&](const ProviderRow& r) { return r.origin->service == id; });
    if (row == kProviders.end()) return base::fail("unsupported Midjourney provider: " + id);
    const std::string host(row->origin->origin);
    MidjourneyEndpoints endpoints{id,
                                  host + "/mj/submit/imagine",
                                  host + "/mj/submit/action",
                                  host + "/mj/submit/modal",
                                  host + "/mj/task",
                                  host + "/mj/submit/upload-discord-images",
                                  {host + "/v1/files", host + "/v1/upload"}};
    // The list above starts with files, then upload; reversing it puts upload first for bltcy. The
    // style reference upload tries the URLs in this order.
    if (row->upload_first) std::ranges::reverse(endpoints.file_upload_urls);
    return endpoints;
}

bool is_midjourney_provider_image_url(std::string_view url, const MidjourneyEndpoints& endpoints) {
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(url));
    if (lowered.empty()) return false;
    if (lowered.find("/mj/image/") != std::string::npos) return true;
    const std::string prefix = base::ascii_lower(origin_of(endpoints));
    if (prefix.empty() || !lowered.starts_with(prefix)) return false;
    // Safety: the prefix must end at a boundary, or "https://api.comfly.example.evil"
    // would pass for the provider.
    if (lowered.size() == prefix.size()) return true;
    const char next = lowered[prefix.size()];
    return next == '/' || next == '?' || next == '#';
}

bool is_midjourney_provider_origin(std::string_view url, const MidjourneyEndpoints& endpoints) {
    // origin_key lower-cases scheme and host and writes the port, so
    // "HTTPS://API.COMFLY.EXAMPLE:443" equals the provider's origin.
    std::string_view text = base::trim_unicode_white_space(url);
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::size_t authority_end = text.find_first_of("/?#", scheme_end + 3);
    const std::optional<std::string> given = net::origin_key(text.substr(0, authority_end));
    const std::optional<std::string> provider = net::origin_key(origin_of(endpoints));
    // Two origins that cannot be parsed are both empty optionals and would compare equal, so each
    // must hold a value first.
    return given && provider && *given == *provider;
}

std::string midjourney_task_fetch_url(const MidjourneyEndpoints& endpoints, std::string_view task_id) {
    return endpoints.task_url + "/" + base::percent_encode_path_segment(task_id) + "/fetch";
}

}  // namespace quorvane::midjourney
