/*
 * Binds the shared reference readers to this provider's HTTP client settings. The byte and part
 * readers receive the client builder itself, while the path and extension helpers only forward
 * their text.
 */
#include "ai/providers/async_image/reference_bytes.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/zhenzhen/zhenzhen_provider.hpp"
#include "ai/providers/zhenzhen/zhenzhen_tasks.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::zhenzhen {

base::Result<kit::HeldReference> read_zhenzhen_reference_bytes(std::string_view source) {
    // A client per download, so the network policy of this moment applies.
    return async_image::read_reference_bytes(source, build_zhenzhen_hardened_http_client);
}

base::Result<kit::ReferencePart> zhenzhen_reference_part(std::string_view source) {
    // The builder is passed uncalled here too, so the reader decides when a client is made.
    return async_image::reference_part(source, build_zhenzhen_hardened_http_client);
}

std::string zhenzhen_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

std::string zhenzhen_reference_extension(std::string_view source) {
    return kit::image_extension_for_source(source);
}

}  // namespace quorvane::ai::zhenzhen
