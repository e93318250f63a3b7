#pragma once
// The HTTP side of the Midjourney client: one client per command call, the
// JSON POST that falls back to curl once when no connection could be made,
// the reading of JSON answers and the fetch of a provider-hosted image.
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "midjourney/endpoints.hpp"
#include "midjourney/reply.hpp"
#include "net/http_client.hpp"

namespace quorvane::midjourney {

// AI traffic class, 180 s per request, HTTP/1.1.
[[nodiscard]] base::Result<net::HttpClient> build_midjourney_http_client();

[[nodiscard]] base::Result<MidjourneyReply> post_midjourney_json(const net::HttpClient& client, const std::string& url,
                                                                 const std::string& api_key, const codec::Json& body,
                                                                 std::string_view label);
// A paid submission (imagine, action, modal) sent as post_midjourney_json
// sends it. An end that may hide a task the service took (no answer after
// the request may have left, an answer that is no 4xx and cannot be read)
// fails with the may-have-been-taken text of `what`; the status of an answer
// read is the caller's to judge.
[[nodiscard]] base::Result<MidjourneyReply> submit_midjourney_json(const net::HttpClient& client,
                                                                   const std::string& url, const std::string& api_key,
                                                                   const codec::Json& body, std::string_view label,
                                                                   std::string_view what);
// `cancel` is the token the response was opened with; it ends a wait for memory too.
[[nodiscard]] base::Result<MidjourneyReply> read_midjourney_json_response(net::HttpStream& response,
                                                                          const net::CancelToken& cancel);

// The text of a submission of `what` the service may have taken, the key
// redacted; logged as well.
std::string midjourney_create_may_have_been_taken(std::string_view what, std::string_view why,
                                                  std::string_view api_key);

// True when a 2xx submit answer's code says the task was not taken.
bool midjourney_code_refuses(const codec::Json& answer);

// The image as a data URL. The key goes only to the provider's own origin.
// A body past `max_bytes` fails with `over_limit` set, when it is given.
[[nodiscard]] base::Result<std::string> fetch_midjourney_image_data_url(
    const net::HttpClient& client, const std::string& url, const std::string& api_key,
    const MidjourneyEndpoints& endpoints, std::size_t max_bytes = kMaxImageBytes, bool* over_limit = nullptr);

// The whole body, or "response larger than N bytes" past `limit`; counted as
// it arrives against `pool` (the whole memory budget when null), the share
// left in `share` for as long as the body is held. `cancel` (the token the
// response was opened with) ends a wait for its first share.
[[nodiscard]] base::Result<std::string> read_body_capped(net::HttpStream& response, std::size_t limit,
                                                         base::MemoryPool* pool, base::MemoryShare& share,
                                                         const net::CancelToken& cancel);

// A Content-Type made of printable ASCII and tabs, trimmed; "image/png" otherwise.
std::string image_media_type(const net::HttpResponseHead& head);

// True when the transfer failed before any connection was made (resolve,
// connect, proxy, TLS handshake): only then can a second road not create a
// second paid task.
inline bool made_no_connection(const net::HttpError& error) {
    return error.is_connect();
}

// The status in a gateway text: "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace quorvane::midjourney
