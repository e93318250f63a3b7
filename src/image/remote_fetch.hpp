#pragma once
// One GET of an image URL through the policy-aware HTTP client, with the
// head checked before the body is read and the body capped.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/status_reason.hpp"

namespace quorvane::image {

// Image bodies and files larger than this are refused: nothing that large
// decodes within the pixel limit, and holding it whole would risk the
// process.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{512} << 20;

struct FetchedImage {
    std::vector<std::uint8_t> body;
    // The extension the Content-Type names, when that header is present and
    // made only of visible ASCII and tabs.
    std::optional<std::string> content_type_extension;
    // What the body held of the memory budget while it was read.
    base::MemoryShare share = {};
};

struct FetchFailure {
    enum class Stage { Send, Status, Body } stage = Stage::Send;
    std::uint16_t status = 0;  // Stage::Status
    net::HttpError error;      // Stage::Send and Stage::Body
};

base::Expected<FetchedImage, FetchFailure> fetch_image(const net::HttpClient& client, std::string_view url,
                                                       net::CancelToken cancel = {});

// The process's image-source client, built under the network policy in
// force; rebuilt when the policy or the service overrides change, so a later
// proxy choice is never bypassed.
[[nodiscard]] base::Result<net::HttpClient> image_source_http_client();

}  // namespace quorvane::image
