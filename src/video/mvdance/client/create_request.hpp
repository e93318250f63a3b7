#pragma once
// The service's create request: the validated frozen request and its staged
// reference files become one multipart POST to "v1/videos" with the key as
// bearer token. The legacy form goes out as a reference-to-video body, the
// catalog and discovered forms as a videos body. File parts stream their
// staged copies, so the exact encoded size is known before a byte is sent.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/request_validation.hpp"

namespace quorvane::video::mvdance {

// The largest create request the service takes, in encoded bytes.
inline constexpr std::uint64_t kMvdanceMaxCreateRequestBytes = 100'000'000;

// One entry per reference, in the snapshot's order: the file part of a file
// reference; nothing for a URL reference, which travels as text.
struct MvdancePreparedEntry {
    std::optional<net::StreamedPart> part;
};

// Both consume the entries; on an error every staged copy they held is released.
MvdanceResult<net::StreamedForm> build_mvdance_reference_video_body(const MvdanceValidatedRequest& request,
                                                                    std::vector<MvdancePreparedEntry> entries);
MvdanceResult<net::StreamedForm> build_mvdance_videos_body(const MvdanceValidatedRequest& request,
                                                           std::vector<MvdancePreparedEntry> entries);

struct MvdanceCreateRequest {
    net::HttpRequest request;          // POST with the form, its boundary fixed
    std::uint64_t content_length = 0;  // exactly what goes out as Content-Length
};

// "invalid_base_url", "invalid_request" or "request_too_large"; nothing is sent here.
MvdanceResult<MvdanceCreateRequest> encode_mvdance_create_request(std::string_view site_root, std::string_view api_key,
                                                                  net::StreamedForm form);

}  // namespace quorvane::video::mvdance
