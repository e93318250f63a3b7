// Every input either reads or gives a text: the answer parser, both Ark
// record readers, the error-message and retry tests, and the curl status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/codec.hpp"
#include "net/curl_answer.hpp"
#include "video/seedance/seedance.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto status = net::parse_curl_status(text); !status && status.error().empty()) std::abort();
    auto value = video::seedance::parse_seedance_json_text(text);
    if (!value) {
        if (value.error().empty()) std::abort();
        video::seedance::is_retryable_seedance_status(400, text);
        return 0;
    }
    video::seedance::extract_seedance_error_message(*value);
    video::seedance::is_retryable_seedance_status(400, codec::write_json(*value));
    if (auto created = codec::from_value<video::seedance::ArkCreateTaskResponse>(*value);
        !created && created.error().text().empty())
        std::abort();
    auto task = codec::from_value<video::seedance::ArkGetTaskResponse>(*value);
    if (!task && task.error().text().empty()) std::abort();
    return 0;
}
