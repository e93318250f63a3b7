#pragma once
// JSON forms of the pipeline manifest. The three optional stage members are
// written only when present; `optional` may also be left off the end of a
// stage given as an array.
#include "codec/record.hpp"
#include "packages/pipeline_manifest_records.hpp"

namespace quorvane::codec {

template <>
struct Declaration<packages::QuorvanePipelineStageManifestDto> {
    using R = packages::QuorvanePipelineStageManifestDto;
    static constexpr auto value =
        record<R>("QuorvanePipelineStageManifestDto", req("id", &R::id), req("dependsOn", &R::depends_on),
                  opt("skill", &R::skill).omit_if_none(), opt("parallelTasks", &R::parallel_tasks).omit_if_none(),
                  req("commitPolicy", &R::commit_policy), opt_dflt("optional", &R::optional).omit_if_none());
};

template <>
struct Declaration<packages::QuorvanePipelineAllowedResourceDto> {
    using R = packages::QuorvanePipelineAllowedResourceDto;
    static constexpr auto value =
        record<R>("QuorvanePipelineAllowedResourceDto", req("id", &R::id), req("sha256", &R::sha256));
};

template <>
struct Declaration<packages::QuorvanePipelineManifestDto> {
    using R = packages::QuorvanePipelineManifestDto;
    static constexpr auto value =
        record<R>("QuorvanePipelineManifestDto", req("id", &R::id), req("version", &R::version),
                  req("stages", &R::stages), req("allowedResources", &R::allowed_resources));
};

}  // namespace quorvane::codec
