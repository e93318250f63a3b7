#pragma once
// The video service and the page as tests of video submissions need them:
// the model list answer with model "m-1" and a usable capability of the
// given version (images png/jpg, 5 or 10 s, 16:9, 720p), and the frozen
// snapshot the page would write for one prepared image, and the check of
// the create request the service receives for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/multipart.hpp"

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

// A file reference to what `prepare_mvdance_media` answered.
inline nlohmann::json mvdance_file_reference(const nlohmann::json& prepared, std::string slot = "s1") {
    return nlohmann::json{{"slotId", std::move(slot)},
                          {"kind", "image"},
                          {"transport", "file"},
                          {"sourceUrl", prepared["source_url"]},
                          {"label", "Shot"},
                          {"mimeType", prepared["mime_type"]},
                          {"fileName", prepared["file_name"]},
                          {"byteLength", prepared["byte_length"]},
                          {"sha256", prepared["sha256"]}};
}

// A legacy snapshot ("mvdance-sd25-ref", 30 s) of project "p1"; with a
// `capability_version`, the discovered form for "m-1" (5 s, 720p) instead.
inline nlohmann::json mvdance_snapshot(std::string_view discovery_id, nlohmann::json references,
                                       std::string_view capability_version = "") {
    std::uint64_t total = 0;
    for (const nlohmann::json& r : references)
        if (r["transport"] == "file") total += r["byteLength"].get<std::uint64_t>();
    nlohmann::json snapshot{{"discoveryId", discovery_id},
                            {"projectId", "p1"},
                            {"inputFingerprint", "fp"},
                            {"editPrompt", "a dancer"},
                            {"requestPrompt", "a dancer"},
                            {"modelId", "mvdance-sd25-ref"},
                            {"aspectRatio", "16:9"},
                            {"durationSeconds", 30},
                            {"transport", "files"},
                            {"references", std::move(references)},
                            {"preparedAt", 1000},
                            {"totalFileBytes", total},
                            {"estimatedRequestBytes", total + 4096}};
    if (capability_version.empty()) return snapshot;
    snapshot.update(nlohmann::json{{"modelId", "m-1"},
                                   {"durationSeconds", 5},
                                   {"schemaVersion", 3},
                                   {"protocolProfile", "catalog-v1"},
                                   {"catalogVersion", capability_version},
                                   {"resolution", "720p"},
                                   {"generateAudio", true},
                                   {"face", false}});
    return snapshot;
}

// The create request of a discovered snapshot as the service must see it:
// POST /v1/videos with an exact Content-Length, no chunked encoding, the
// trimmed key as bearer token and the videos body's parts in their order.
// Gives the parts for further checks.
inline std::vector<FormPart> expect_mvdance_videos_post(const RecordedRequest& post, std::string_view key) {
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/videos");
    EXPECT_EQ(post.header("Authorization"), "Bearer " + std::string(key));
    EXPECT_EQ(post.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
    auto parts = read_multipart(post);
    EXPECT_TRUE(parts);
    if (!parts) return {};
    std::vector<std::string> names;
    for (const auto& part : *parts) names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string>{"model", "prompt", "seconds", "aspect_ratio", "resolution",
                                               "generate_audio", "face", "images"}));
    return std::move(*parts);
}

}  // namespace quorvane::test
