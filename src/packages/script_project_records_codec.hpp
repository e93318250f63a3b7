/*
 * Ties the package records and the command payloads and answers to their JSON member names. The
 * package file nests the manifest and the blobs, and the manifest nests the asset entries; the
 * export payload nests its info and asset inputs in the same way. The fields held as
 * `std::optional` are declared with `opt`, the others with `req`. The package declarations serve
 * both writing and reading, so a changed member name also changes the format of saved packages.
 */
#pragma once
// JSON forms of the script project package and of its command payloads and
// answers; every member written, an absent optional one as null.
#include "codec/record.hpp"
#include "packages/script_project_records.hpp"

namespace quorvane::codec {

template <>
struct Declaration<packages::ScriptProjectPackageAssetEntry> {
    using R = packages::ScriptProjectPackageAssetEntry;
    // `id` is what links an entry to its blob. Import builds the file name on disk from `id` and
    // `originalFileName`, not from `archivePath`.
    static constexpr auto value =
        record<R>("ScriptProjectPackageAssetEntry", req("id", &R::id), req("archivePath", &R::archive_path),
                  req("originalFileName", &R::original_file_name), req("byteSize", &R::byte_size));
};

template <>
struct Declaration<packages::ScriptProjectPackageAssetBlob> {
    using R = packages::ScriptProjectPackageAssetBlob;
    // The content travels as Base64 text and stays text when parsed; import decodes it blob by
    // blob.
    static constexpr auto value = record<R>("ScriptProjectPackageAssetBlob", req("id", &R::id),
                                            req("fileName", &R::file_name), req("dataBase64", &R::data_base64));
};

template <>
struct Declaration<packages::ScriptProjectPackageManifest> {
    using R = packages::ScriptProjectPackageManifest;
    // `schema` and `version` are ordinary members here. Their values are checked by the package
    // reader, after the whole record has parsed.
    static constexpr auto value =
        record<R>("ScriptProjectPackageManifest", req("schema", &R::schema), req("version", &R::version),
                  req("exportedAt", &R::exported_at), opt("appVersion", &R::app_version),
                  req("projectType", &R::project_type), opt("projectId", &R::project_id),
                  req("projectName", &R::project_name), req("title", &R::title), req("assetCount", &R::asset_count),
                  req("nodeCount", &R::node_count), req("edgeCount", &R::edge_count), req("assets", &R::assets));
};

template <>
struct Declaration<packages::ScriptProjectPackageFile> {
    using R = packages::ScriptProjectPackageFile;
    // `project` is a raw JSON value, so its inner shape is not described or checked by this
    // declaration.
    static constexpr auto value = record<R>("ScriptProjectPackageFile", req("manifest", &R::manifest),
                                            req("project", &R::project), req("assetBlobs", &R::asset_blobs));
};

template <>
struct Declaration<packages::ExportScriptProjectPackageInfoInput> {
    using R = packages::ExportScriptProjectPackageInfoInput;
    static constexpr auto value = record<R>("ExportScriptProjectPackageInfoInput", opt("projectId", &R::project_id),
                                            req("projectName", &R::project_name), req("title", &R::title),
                                            req("projectType", &R::project_type), req("exportedAt", &R::exported_at));
};

template <>
struct Declaration<packages::ExportScriptProjectPackageAssetInput> {
    using R = packages::ExportScriptProjectPackageAssetInput;
    // Without an `archiveFileName`, export takes the name from `sourcePath`.
    static constexpr auto value =
        record<R>("ExportScriptProjectPackageAssetInput", req("id", &R::id), req("sourcePath", &R::source_path),
                  req("matchValues", &R::match_values), opt("archiveFileName", &R::archive_file_name));
};

template <>
struct Declaration<packages::ExportScriptProjectPackagePayload> {
    using R = packages::ExportScriptProjectPackagePayload;
    static constexpr auto value =
        record<R>("ExportScriptProjectPackagePayload", req("targetPath", &R::target_path), req("info", &R::info),
                  req("project", &R::project), req("assets", &R::assets));
};

template <>
struct Declaration<packages::ScriptProjectPackagePreview> {
    using R = packages::ScriptProjectPackagePreview;
    // The struct's `share` is left out on purpose: it is a hold on the memory budget, not data for
    // the page.
    static constexpr auto value =
        record<R>("ScriptProjectPackagePreview", req("packagePath", &R::package_path),
                  req("sourceName", &R::source_name), req("manifest", &R::manifest), req("project", &R::project));
};

template <>
struct Declaration<packages::ScriptProjectPackageImportResult> {
    using R = packages::ScriptProjectPackageImportResult;
    // `share` stays out here as well. `project` is the tree after its asset references became file
    // paths.
    static constexpr auto value = record<R>("ScriptProjectPackageImportResult", req("packagePath", &R::package_path),
                                            req("manifest", &R::manifest), req("project", &R::project));
};

}  // namespace quorvane::codec
