#pragma once
// Answers of the video service's model list for tests that need a discovery:
// model "m-1" with a usable capability of the given version (images png/jpg,
// 5 or 10 s, 16:9, 720p), optionally followed by further model entries.
#include <string>
#include <string_view>

namespace quorvane::test {

inline std::string mvdance_capability_json(std::string_view version) {
    return R"({"schema_version":1,"version":")" + std::string(version) +
           R"(","status":"available","seconds":[5,10],"aspect_ratios":["16:9"],)"
           R"("resolutions":["720p"],"defaults":{"seconds":5,"aspect_ratio":"16:9",)"
           R"("resolution":"720p","generate_audio":true,"face":false},)"
           R"("limits":{"images":4,"videos":1,"audios":1,"total":5,"file_bytes":200000000},)"
           R"("formats":{"images":["png","jpg"],"videos":["mp4"],"audios":["mp3"]},)"
           R"("input_requirement":"image_or_video","supports":{"face":false,"generate_audio":true}})";
}

// `more`: further entries of "data", each a JSON object text.
inline std::string mvdance_models_answer(std::string_view version, std::string_view more = "") {
    std::string answer = R"({"data":[{"id":"m-1","capabilities":)" + mvdance_capability_json(version) + "}";
    if (!more.empty()) answer += "," + std::string(more);
    return answer + "]}";
}

}  // namespace quorvane::test
