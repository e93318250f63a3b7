// Arbitrary bytes through the readers of reference media that face outside
// input: the EBML DocType walk (never reads past the bytes), the
// classification of ffprobe's JSON (only the fixed formats come out) and the
// data-URL decoder (never more bytes than the limit, never an empty success).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "video/mvdance/media/media_input.hpp"
#include "video/mvdance/media/media_probe.hpp"

using namespace quorvane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)video::mvdance::is_mvdance_webm_header(bytes);

    for (auto kind : {video::mvdance::MvdanceMediaKind::Audio, video::mvdance::MvdanceMediaKind::Video}) {
        for (bool mp3_only : {false, true}) {
            const auto format = video::mvdance::classify_mvdance_probe_output(text, kind, mp3_only);
            if (!format) {
                check(format.error().code == "invalid_media_format");
                continue;
            }
            check(!format->extension.empty() && !format->mime_type.empty());
            if (kind == video::mvdance::MvdanceMediaKind::Audio) check(format->mime_type.starts_with("audio/"));
            if (kind == video::mvdance::MvdanceMediaKind::Video) check(format->mime_type.starts_with("video/"));
            if (mp3_only && kind == video::mvdance::MvdanceMediaKind::Audio) check(format->extension == "mp3");
        }
    }

    const std::uint64_t limit = size == 0 ? 0 : data[0] % 64;
    const auto decoded = video::mvdance::decode_mvdance_data_url("data:" + std::string(text), limit);
    if (decoded) check(!decoded->bytes.empty() && decoded->bytes.size() <= limit);
    return 0;
}
