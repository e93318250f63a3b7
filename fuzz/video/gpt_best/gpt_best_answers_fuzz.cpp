// The third-party video service's answers over arbitrary bytes: the JSON
// reading, both error texts, the integer and image-URL readings. The first
// bytes make a key the answer may echo: no text handed on holds it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "video/gpt_best/gpt_best_video.hpp"

using namespace quorvane;
using namespace quorvane::video::gpt_best;

namespace {

constexpr std::string_view kUrl = "https://video.invalid/v1/videos/task";

void keep_key_out(std::string_view text, std::string_view key) {
    if (text.find(key) != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // A key of letters and digits only, so no escaping or white-space
    // folding can make it appear where it was not.
    const std::size_t key_size = 8 + data[0] % 24;
    std::string key = "sk";
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (std::size_t i = 0; i < key_size; ++i) key += kAlphabet[(i + 1 < size ? data[i + 1] : i) % kAlphabet.size()];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::uint16_t status = static_cast<std::uint16_t>(200 + data[0] % 400);

    keep_key_out(gpt_best_video_http_error_message(body, "query", status, kUrl, key), key);
    keep_key_out(gpt_best_video_bytes_error_message(body, "content", status, key), key);
    auto parsed = parse_gpt_best_video_json(body, "query", key);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        keep_key_out(parsed.error(), key);
        return 0;
    }
    (void)first_json_integer_at(*parsed, video_task_created_at_pointers);
    (void)first_json_integer_at(*parsed, video_task_updated_at_pointers);
    (void)codec::first_string_at(*parsed, video_task_status_pointers);
    (void)codec::first_string_at(*parsed, video_task_output_url_pointers);
    (void)reference_image_url_from_json(*parsed);
    if (parsed->is_string()) {
        const std::string& text = parsed->get_ref<const std::string&>();
        (void)third_party_video_api_root(text);
        if (auto url = gpt_best_video_content_url("https://video.invalid", kServedVideoProvider, text); url) {
            // The task id is one path segment: it cannot reach another path.
            const std::string_view rest =
                std::string_view(*url).substr(std::string_view("https://video.invalid/v1/videos/").size());
            if (rest.find('/') != rest.rfind('/') || !rest.ends_with("/content")) std::abort();
        }
    }
    return 0;
}
