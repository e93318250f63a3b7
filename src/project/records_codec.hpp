#pragma once
// JSON forms of the project records: keys in declaration order, which is the
// order they are written in and the positions of the array form. Absent
// optional fields are written as null; nothing is ever left out. Optional
// members are declared with dflt: absent or null gives no value, and the
// array form may end before them, as for members with a default.
#include "codec/record.hpp"
#include "project/edit_sessions.hpp"
#include "project/record.hpp"

namespace quorvane::codec {

template <>
struct Declaration<project::ProjectRecord> {
    using R = project::ProjectRecord;
    static constexpr auto value = record<R>(
        "ProjectRecord", req("id", &R::id), req("name", &R::name),
        dflt("projectType", &R::project_type, [] { return std::string("storyboard"); }),
        dflt("assetLibraryId", &R::asset_library_id), dflt("clipLibraryId", &R::clip_library_id),
        dflt("clipLastFolderId", &R::clip_last_folder_id), dflt("linkedScriptProjectId", &R::linked_script_project_id),
        dflt("linkedAdProjectId", &R::linked_ad_project_id),
        dflt("coverMode", &R::cover_mode, [] { return std::string("auto"); }),
        dflt("coverSourceNodeId", &R::cover_source_node_id), dflt("coverPreviewPath", &R::cover_preview_path),
        dflt("coverTopologyJson", &R::cover_topology_json), req("createdAt", &R::created_at),
        req("updatedAt", &R::updated_at), req("nodeCount", &R::node_count), req("nodesJson", &R::nodes_json),
        req("edgesJson", &R::edges_json), req("viewportJson", &R::viewport_json), req("historyJson", &R::history_json),
        req("colorLabelsJson", &R::color_labels_json), dflt("scriptWelcomeSkipped", &R::script_welcome_skipped),
        dflt("quorvaneStateJson", &R::quorvane_state_json));
};

template <>
struct Declaration<project::ProjectSummary> {
    using R = project::ProjectSummary;
    static constexpr auto value = record<R>(
        "ProjectSummary", req("id", &R::id), req("name", &R::name), req("projectType", &R::project_type),
        dflt("assetLibraryId", &R::asset_library_id), dflt("clipLibraryId", &R::clip_library_id),
        dflt("clipLastFolderId", &R::clip_last_folder_id), dflt("linkedScriptProjectId", &R::linked_script_project_id),
        dflt("linkedAdProjectId", &R::linked_ad_project_id), req("coverMode", &R::cover_mode),
        dflt("coverSourceNodeId", &R::cover_source_node_id), dflt("coverPreviewPath", &R::cover_preview_path),
        req("coverTopologyJson", &R::cover_topology_json), req("createdAt", &R::created_at),
        req("updatedAt", &R::updated_at), req("nodeCount", &R::node_count));
};

template <>
struct Declaration<project::ProjectGraphRecord> {
    using R = project::ProjectGraphRecord;
    static constexpr auto value =
        record<R>("ProjectGraphRecord", req("record", &R::record), req("graphRevision", &R::graph_revision),
                  req("persistenceVersion", &R::persistence_version));
};

template <>
struct Declaration<project::ProjectEditSession> {
    using R = project::ProjectEditSession;
    static constexpr auto value =
        record<R>("ProjectEditSession", req("projectId", &R::project_id), req("windowLabel", &R::window_label));
};

template <>
struct Declaration<project::ProjectEditSessionClaim> {
    using R = project::ProjectEditSessionClaim;
    static constexpr auto value = record<R>("ProjectEditSessionClaim", req("claimed", &R::claimed),
                                            dflt("ownerWindowLabel", &R::owner_window_label));
};

}  // namespace quorvane::codec
