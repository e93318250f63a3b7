// The page's download targets and the release texts: a target that passes
// must stay below the downloads folder, and both release parsers must hold
// their promises on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/release_check.hpp"
#include "system/remote_resources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace quorvane::system;

    if (auto target = resolve_remote_resource_target(text)) {
        if (target->empty() || target->is_absolute()) std::abort();
        for (const auto& part : *target) {
            const std::string& name = part.native();
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos)
                std::abort();
        }
    }

    const std::string tag = normalize_release_tag(text);
    if (!tag.empty() && (tag.front() == 'v' || tag.front() == 'V')) std::abort();
    if (auto parsed = parse_release_tag_from_location(text)) {
        if (parsed->empty() || text.find("/tag/") == std::string_view::npos) std::abort();
    }
    return 0;
}
