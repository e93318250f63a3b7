// The request-id readers and the file URL decoder, fed arbitrary bytes: no
// crash, and an id that comes back is never empty and never has white space
// at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "base/text.hpp"
#include "net/request_id_headers.hpp"
#include "storage/path_text.hpp"

namespace {

void check_id(const std::optional<std::string>& id) {
    if (!id) return;
    if (id->empty() || quorvane::base::trim_unicode_white_space(*id).size() != id->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_id(quorvane::ai::kit::extract_request_id_from_error_body(text));
    check_id(quorvane::net::extract_request_id_from_header_text(text));
    (void)quorvane::storage::file_url_to_local_path(text);
    return 0;
}
