#pragma once
// The records of a script project package: one JSON file that carries a
// project document and the bytes of the local files it refers to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "codec/json.hpp"

namespace quorvane::packages {

struct ScriptProjectPackageAssetEntry {
    std::string id;
    std::string archive_path;
    std::string original_file_name;
    std::uint64_t byte_size = 0;
    friend bool operator==(const ScriptProjectPackageAssetEntry&, const ScriptProjectPackageAssetEntry&) = default;
};

struct ScriptProjectPackageAssetBlob {
    std::string id;
    std::string file_name;
    std::string data_base64;
    friend bool operator==(const ScriptProjectPackageAssetBlob&, const ScriptProjectPackageAssetBlob&) = default;
};

struct ScriptProjectPackageManifest {
    std::string schema;
    std::uint32_t version = 0;
    std::string exported_at;
    std::optional<std::string> app_version;
    std::string project_type;
    std::optional<std::string> project_id;
    std::string project_name;
    std::string title;
    std::uint64_t asset_count = 0;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::vector<ScriptProjectPackageAssetEntry> assets;
    friend bool operator==(const ScriptProjectPackageManifest&, const ScriptProjectPackageManifest&) = default;
};

struct ScriptProjectPackageFile {
    ScriptProjectPackageManifest manifest;
    codec::Json project;  // any value, null included; objects keep their keys in byte order
    std::vector<ScriptProjectPackageAssetBlob> asset_blobs;
    friend bool operator==(const ScriptProjectPackageFile&, const ScriptProjectPackageFile&) = default;
};

struct ExportScriptProjectPackageInfoInput {
    std::optional<std::string> project_id;
    std::string project_name;
    std::string title;
    std::string project_type;
    std::string exported_at;  // the page's text, carried unparsed
};

struct ExportScriptProjectPackageAssetInput {
    std::string id;
    std::string source_path;
    std::vector<std::string> match_values;
    std::optional<std::string> archive_file_name;
};

struct ExportScriptProjectPackagePayload {
    std::string target_path;
    ExportScriptProjectPackageInfoInput info;
    codec::Json project;
    std::vector<ExportScriptProjectPackageAssetInput> assets;
};

// An answer that carries the package's tree holds the share of the memory
// budget the tree was read with (never written): it goes when the answer has
// been written from the tree, not when the command returns.
struct ScriptProjectPackagePreview {
    std::string package_path;
    std::string source_name;
    ScriptProjectPackageManifest manifest;
    codec::Json project;
    base::MemoryShare share;
};

struct ScriptProjectPackageImportResult {
    std::string package_path;
    ScriptProjectPackageManifest manifest;
    codec::Json project;
    base::MemoryShare share;
};

}  // namespace quorvane::packages
