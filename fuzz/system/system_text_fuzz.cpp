// Text from other programs through the system integration parsers: each
// must end, keep its promises about its output, and never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/network_policy.hpp"
#include "system/clipboard_file_list.hpp"
#include "system/system_info.hpp"
#include "system/system_info_probes.hpp"

using namespace quorvane::system;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& path : parse_uri_list_file_paths(text)) {
        // Only absolute paths without NUL bytes come out of a uri-list.
        if (!path.native().starts_with('/') || path.native().find('\0') != std::string::npos) std::abort();
    }

    // Masking twice changes nothing more.
    const std::string masked = quorvane::net::redact_proxy_url(text);
    if (quorvane::net::redact_proxy_url(masked) != masked) std::abort();

    const std::size_t limit = size % 50;
    const std::string summary = summarize_command_output(text, limit);
    if (summary.find('\n') != std::string::npos) std::abort();

    (void)os_build_from_version(text);
    (void)os_version_from_ver_output(text);
    (void)product_name_from_reg_output(text);
    (void)os_release_name(text);
    return 0;
}
