#pragma once
// The records of a pipeline profile's manifest ("quorvane.pipeline.json").
#include <optional>
#include <string>
#include <vector>

namespace quorvane::packages {

// The stage members mean something to the page only; they are passed through.
struct QuorvanePipelineStageManifestDto {
    std::string id;
    std::vector<std::string> depends_on;
    std::optional<std::string> skill;
    std::optional<std::vector<std::string>> parallel_tasks;
    std::string commit_policy;
    std::optional<bool> optional;
    friend bool operator==(const QuorvanePipelineStageManifestDto&, const QuorvanePipelineStageManifestDto&) = default;
};

struct QuorvanePipelineAllowedResourceDto {
    std::string id;
    std::string sha256;
    friend bool operator==(const QuorvanePipelineAllowedResourceDto&,
                           const QuorvanePipelineAllowedResourceDto&) = default;
};

struct QuorvanePipelineManifestDto {
    std::string id;
    std::string version;
    std::vector<QuorvanePipelineStageManifestDto> stages;
    std::vector<QuorvanePipelineAllowedResourceDto> allowed_resources;
    friend bool operator==(const QuorvanePipelineManifestDto&, const QuorvanePipelineManifestDto&) = default;
};

}  // namespace quorvane::packages
