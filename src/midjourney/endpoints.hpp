#pragma once
// The three gateway services that offer the Midjourney-style task API, each
// on its fixed origin (an installation maps the origin to the real host
// with the service overrides), and the image file record the uploads share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"

namespace quorvane::midjourney {

struct MidjourneyEndpoints {
    std::string provider_id;
    std::string imagine_url;
    std::string action_url;
    std::string modal_url;
    std::string task_url;  // no trailing slash: callers append "/{id}/fetch"
    std::string discord_upload_url;
    std::vector<std::string> file_upload_urls;  // in the order the provider's row gives
};

struct MidjourneyUploadFile {
    std::string bytes;
    std::string mime_type;  // may be empty
    std::string extension;  // without a leading dot
    // The bytes' part of the memory budget while they are held.
    base::MemoryShare share = {};
};

// Room in the memory budget for `bytes` of an image source, waiting with the
// process's stop and the usual deadline.
[[nodiscard]] base::Result<base::MemoryShare> reserve_image_source_memory(std::uint64_t bytes);

// The endpoint set of "comfly", "zhenzhen" or "bltcy" (after trimming, case-sensitive).
[[nodiscard]] base::Result<MidjourneyEndpoints> midjourney_provider_endpoints(std::string_view provider_id);

// Whether `url` is an image the provider hosts: any path holding
// "/mj/image/", or a URL on the provider's own origin.
bool is_midjourney_provider_image_url(std::string_view url, const MidjourneyEndpoints& endpoints);

// Whether `url` has the provider's scheme, host and port (ASCII letters
// compared without case). Only such URLs may carry the key.
bool is_midjourney_provider_origin(std::string_view url, const MidjourneyEndpoints& endpoints);

// The task fetch URL, the id percent-encoded as one path segment.
std::string midjourney_task_fetch_url(const MidjourneyEndpoints& endpoints, std::string_view task_id);

}  // namespace quorvane::midjourney
