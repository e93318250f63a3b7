// What ffprobe prints of a file's streams: the audio flag and the first
// duration line. A duration is positive and finite or absent, and the same
// output with Windows line ends reads the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/media_audio.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const system::AudioProbe probe = system::parse_audio_probe_output(text);
    if (!std::isfinite(probe.duration) || probe.duration < 0) std::abort();
    if (text.find('\r') != std::string_view::npos) return 0;
    std::string windows;
    for (char c : text) {
        if (c == '\n') windows += '\r';
        windows += c;
    }
    const system::AudioProbe same = system::parse_audio_probe_output(windows);
    if (same.has_audio != probe.has_audio || same.duration != probe.duration) std::abort();
    return 0;
}
