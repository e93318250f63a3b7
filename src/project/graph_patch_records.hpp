/*
 * Gives each part of a canvas edit a plain struct and, next to it, the codec declaration that ties
 * its members to camelCase JSON keys. ProjectGraphPatch holds the node and edge records in vectors
 * and the history and meta records as optionals. The two halves are matched by hand: a member
 * added to a struct but not to its declaration still compiles, yet has no JSON key.
 */
#pragma once
// The records a project graph patch carries: node and edge upserts, the
// history change and the meta change. Texts are kept exactly as sent; the JSON documents
// they carry are parsed only where the patch is applied.
#include <optional>
#include <string>

#include "codec/record.hpp"

namespace quorvane::project {

struct ProjectGraphNodePatch {
    std::string node_id;
    std::optional<std::string> node_type;
    std::string node_json;
    friend bool operator==(const ProjectGraphNodePatch&, const ProjectGraphNodePatch&) = default;
};

// The endpoints travel beside edge_json as optionals, so an endpoint that was not given stays
// distinct from one sent as an empty string.
struct ProjectGraphEdgePatch {
    std::string edge_id;
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::string edge_json;
    friend bool operator==(const ProjectGraphEdgePatch&, const ProjectGraphEdgePatch&) = default;
};

struct ProjectGraphHistoryPatch {
    std::string history_json;
    friend bool operator==(const ProjectGraphHistoryPatch&, const ProjectGraphHistoryPatch&) = default;
};

// Every member may be left out. Only the cover source node and the cover
// preview path can be cleared (null); for the others null means not given.
struct ProjectGraphMetaPatch {
    std::optional<std::string> name;
    std::optional<std::string> project_type;
    std::optional<std::string> asset_library_id;
    std::optional<std::string> clip_library_id;
    std::optional<std::string> clip_last_folder_id;
    std::optional<std::string> linked_script_project_id;
    std::optional<std::string> linked_ad_project_id;
    std::optional<std::string> cover_mode;
    // Two optionals give three states. An empty outer one means the key was left out, a set outer
    // one with an empty inner one means null and clears the value, and both set means a new value.
    // Testing only the outer one therefore cannot tell a clear from a change.
    std::optional<std::optional<std::string>> cover_source_node_id;
    std::optional<std::optional<std::string>> cover_preview_path;
    std::optional<std::string> cover_topology_json;
    std::optional<std::string> color_labels_json;
    // Testing this optional asks whether the flag was given, not what it says; a sent false is
    // still a value.
    std::optional<bool> script_welcome_skipped;
    std::optional<std::string> quorvane_state_json;
    friend bool operator==(const ProjectGraphMetaPatch&, const ProjectGraphMetaPatch&) = default;
};

}  // namespace quorvane::project

namespace quorvane::codec {

template <>
struct Declaration<project::ProjectGraphNodePatch> {
    using R = project::ProjectGraphNodePatch;
    static constexpr auto value = record<R>("ProjectGraphNodePatch", req("nodeId", &R::node_id),
                                            dflt("nodeType", &R::node_type), req("nodeJson", &R::node_json));
};

template <>
struct Declaration<project::ProjectGraphEdgePatch> {
    using R = project::ProjectGraphEdgePatch;
    static constexpr auto value =
        record<R>("ProjectGraphEdgePatch", req("edgeId", &R::edge_id), dflt("source", &R::source),
                  dflt("target", &R::target), req("edgeJson", &R::edge_json));
};

template <>
struct Declaration<project::ProjectGraphHistoryPatch> {
    using R = project::ProjectGraphHistoryPatch;
    static constexpr auto value = record<R>("ProjectGraphHistoryPatch", req("historyJson", &R::history_json));
};

template <>
struct Declaration<project::ProjectGraphMetaPatch> {
    using R = project::ProjectGraphMetaPatch;
    // The two clearable entries belong to the two nested optionals above. The others use dflt,
    // which leaves a plain optional empty when its key is left out.
    static constexpr auto value = record<R>(
        "ProjectGraphMetaPatch", dflt("name", &R::name), dflt("projectType", &R::project_type),
        dflt("assetLibraryId", &R::asset_library_id), dflt("clipLibraryId", &R::clip_library_id),
        dflt("clipLastFolderId", &R::clip_last_folder_id), dflt("linkedScriptProjectId", &R::linked_script_project_id),
        dflt("linkedAdProjectId", &R::linked_ad_project_id), dflt("coverMode", &R::cover_mode),
        clearable("coverSourceNodeId", &R::cover_source_node_id), clearable("coverPreviewPath", &R::cover_preview_path),
        dflt("coverTopologyJson", &R::cover_topology_json), dflt("colorLabelsJson", &R::color_labels_json),
        dflt("scriptWelcomeSkipped", &R::script_welcome_skipped), dflt("quorvaneStateJson", &R::quorvane_state_json));
};

}  // namespace quorvane::codec
