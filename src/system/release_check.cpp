/*
 * Finds the newest release's version text over HTTP, asking the JSON API first and the web page's
 * redirect second. The API step has three outcomes: a tag, which is the answer; an empty optional,
 * which passes control to the web step; and an error, which ends the check. Both steps normalise
 * the tag in the same way, so the caller sees one form whichever answered. Each builds its own
 * client because they need opposite redirect rules.
 */
#include "system/release_check.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/record.hpp"
#include "net/service_origins.hpp"
#include "net/status_reason.hpp"
#include "system/release_check_client.hpp"

namespace quorvane::system {

// The only member of the API's answer that is read.
struct GithubLatestReleaseResponse {
    // Optional so that an answer without a tag still decodes and leads to the web page instead of
    // a decoding error.
    std::optional<std::string> tag_name;
};

}  // namespace quorvane::system

namespace quorvane::codec {

template <>
struct Declaration<system::GithubLatestReleaseResponse> {
    using R = system::GithubLatestReleaseResponse;
    static constexpr auto value = record<R>("GithubLatestReleaseResponse", opt("tag_name", &R::tag_name));
};

}  // namespace quorvane::codec

namespace quorvane::system {
namespace {

constexpr std::string_view kUserAgent = "Nimbrella-Updater";
// A release answer is a few KiB; more than this is no release answer.
constexpr std::uint64_t kApiBodyLimit = std::uint64_t{1} << 20;

std::string api_endpoint() {
    return std::string(net::service_origin::release_check.origin) + "/repos/" + std::string(kReleaseOwner) + "/" +
           std::string(kReleaseRepository) + "/releases/latest";
}

std::string web_endpoint() {
    return std::string(net::service_origin::release_check_web.origin) + "/" + std::string(kReleaseOwner) + "/" +
           std::string(kReleaseRepository) + "/releases/latest";
}

// A header value of tabs and visible ASCII only; anything else counts as no
// Location at all.
bool is_plain_header_value(std::string_view value) {
    for (const char c : value) {
        // Taken as unsigned so that bytes from 0x80 up fail the upper bound whether or not char is
        // signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

// The tag from the API; none (not an error) when the API answered no usable
// tag, which sends the check to the web page.
base::Result<std::optional<std::string>> tag_from_api() {
    ASSIGN_OR_RETURN(const net::HttpClient client, build_release_check_http_client(net::RedirectRule::limited(5)));
    net::HttpRequest request;
    request.url = api_endpoint();
    request.header("Accept", "application/vnd.github+json")
        .header("X-GitHub-Api-Version", "2022-11-28")
        .header("User-Agent", std::string(kUserAgent));
    auto stream = client.open(request);
    // A failed transport ends the check: the web page would fail the same way.
    if (!stream) return base::fail("github api request failed: " + stream.error().message);
    // An unsuccessful status, such as 404, is no error here: the web page is asked next.
    if (!stream->head().is_success()) return std::nullopt;
    auto body = stream->read_capped(kApiBodyLimit);
    if (!body) {
        if (body.error().kind == net::HttpErrorKind::TooLarge)
            return base::fail("failed to decode github api response: response larger than " +
                              std::to_string(kApiBodyLimit) + " bytes");
        return base::fail("failed to decode github api response: " + body.error().message);
    }
    // A successful answer that does not decode ends the check; there is no fallback from it.
    auto decoded = codec::from_text<GithubLatestReleaseResponse>(*body);
    if (!decoded) return base::fail("failed to decode github api response: " + decoded.error().text());
    // A missing tag, a blank one and a bare "v" all come out empty and so take the same way to the
    // web page.
    std::string tag = normalize_release_tag(decoded->tag_name.value_or(""));
    if (tag.empty()) return std::nullopt;
    return tag;
}

base::Result<std::string> tag_from_web_redirect() {
    // Redirects must not be followed here: the redirect is itself the answer, and following it
    // would lose the Location that names the tag.
    ASSIGN_OR_RETURN(const net::HttpClient client, build_release_check_http_client(net::RedirectRule::none()));
    net::HttpRequest request;
    request.url = web_endpoint();
    request.header("User-Agent", std::string(kUserAgent));
    auto stream = client.open(request);
    if (!stream) return base::fail("github releases redirect request failed: " + stream.error().message);
    const std::uint16_t status = stream->status();
    // Any 3xx goes on to the Location test, so one without that header fails there; a 200 page
    // fails here.
    if (status < 300 || status > 399)
        return base::fail("failed to resolve latest release: status " + net::status_with_reason(status));
    const std::string* location = stream->head().header("Location");
    if (location == nullptr || !is_plain_header_value(*location))
        return base::fail("missing location header in releases redirect");
    std::optional<std::string> tag = parse_release_tag_from_location(*location);
    if (!tag) return base::fail("failed to parse tag from releases redirect location: " + *location);
    return std::move(*tag);
}

}  // namespace

std::string normalize_release_tag(std::string_view tag) {
    // Trimmed first, so that a "v" behind leading white space is found: " vV2.0" gives "2.0".
    std::string_view rest = base::trim_unicode_white_space(tag);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    return std::string(rest);
}

std::optional<std::string> parse_release_tag_from_location(std::string_view location) {
    const std::size_t at = location.rfind("/tag/");
    if (at == std::string_view::npos) return std::nullopt;
    // The 5 is the length of "/tag/": "/releases/tag/v0.1.13" leaves "v0.1.13", which becomes
    // "0.1.13".
    std::string tag = normalize_release_tag(location.substr(at + 5));
    if (tag.empty()) return std::nullopt;
    return tag;
}

base::Result<std::string> check_latest_release_tag() {
    // An error returns from this line, so the web page is asked only after an empty answer. Each
    // request has its own 8 s limit, so the two together can take nearly 16 s.
    ASSIGN_OR_RETURN(std::optional<std::string> api_tag, tag_from_api());
    if (api_tag) return std::move(*api_tag);
    return tag_from_web_redirect();
}

}  // namespace quorvane::system
