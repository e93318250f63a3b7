// Every input either reads or gives a text: curl's combined output (split
// at the first NUL into standard output and error) and the task reader,
// whose only failure is the missing-id text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/codec.hpp"
#include "midjourney/curl.hpp"
#include "midjourney/responses.hpp"
#include "midjourney/task.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\0');
    const std::string_view out = text.substr(0, split);
    const std::string_view err = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    for (int exit_code : {0, 7}) {
        auto reply = midjourney::parse_midjourney_curl_output(out, err, exit_code);
        if (!reply && reply.error().empty()) std::abort();
    }
    auto value = codec::parse_json(out);
    if (!value) return 0;
    auto task = midjourney::parse_midjourney_task(*value, "");
    if (!task && !task.error().starts_with("Midjourney task response missing id: ")) std::abort();
    if (task) (void)codec::to_text(*task);
    (void)codec::to_text(midjourney::parse_midjourney_submit_response(*value));
    (void)midjourney::extract_uploaded_image_urls(*value);
    return 0;
}
