#pragma once
// The pipeline archive the program carries: a zip of profile folders, read
// into memory once and served from there for the life of the process.
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::packages {

// Every member of the archive by its full name ("<profile folder>/<id>").
struct EmbeddedPipelineArchive {
    std::map<std::string, std::string, std::less<>> members;
};

// Reads a zip held in memory: every member by central-directory order, its
// name a valid resource id, at most 8 MiB declared, decompressed with its
// CRC checked, no name twice. The first failure ends the load.
[[nodiscard]] base::Result<EmbeddedPipelineArchive> load_embedded_pipeline_archive(std::string_view bytes);

// The archive built into the program.
std::string_view embedded_pipeline_archive_bytes();

// The embedded archive, loaded on first use; a failed load is kept and
// answered to every later caller.
const base::Result<EmbeddedPipelineArchive>& init_embedded_pipeline_archive();

// The member "<folder>/<resource id>" of a loaded archive, after the id is
// validated; the load's failure text when the archive did not load.
[[nodiscard]] base::Result<std::string_view> read_embedded_pipeline_file(
    const base::Result<EmbeddedPipelineArchive>& loaded, std::string_view folder, std::string_view resource_id);

}  // namespace quorvane::packages
