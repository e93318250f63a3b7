/*
 * Unpacks a zip held in memory into a map and answers lookups from that map. The load takes one
 * header at a time and checks name, size and type before it decompresses anything; a failure drops
 * the members read so far. One process-wide result, good or failed, is kept by
 * init_embedded_pipeline_archive, and read_embedded_pipeline_file hands out views into whichever
 * result it is given.
 */
#include "packages/pipeline_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/lazy.hpp"
#include "packages/pipeline_resource_id.hpp"

namespace quorvane::resources {
// A const at namespace scope is local to its file by default; `extern` makes this name the
// definition found elsewhere.
extern const std::string_view pipeline_archive_bytes;
}

namespace quorvane::packages {
namespace {

// Limits the declared size; read_member then holds the data to that size, so the two together cap
// the memory of a member.
constexpr la_int64_t kMaxMemberBytes = 8'388'608;

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Reads the member's data; false on an inflate or CRC failure, or when the
// data runs past what the member declared.
bool read_member(archive* zip, la_int64_t declared, std::string& out) {
    // The cast needs a `declared` that is not negative, which the caller has checked.
    out.reserve(static_cast<std::size_t>(declared));
    char buffer[64 * 1024];
    while (true) {
        const la_ssize_t got = archive_read_data(zip, buffer, sizeof buffer);
        // libarchive's warning code is negative too, so a warning fails the member like an error.
        if (got < 0) return false;
        if (got == 0) return true;
        // Tested before the append, so `out` stays within the declared size: with 10 declared, 8
        // bytes and then 4 make 12 and fail.
        if (static_cast<la_int64_t>(out.size()) + got > declared) return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

base::Result<EmbeddedPipelineArchive> load_embedded_pipeline_archive(std::string_view bytes) {
    std::unique_ptr<archive, ArchiveReadFree> zip(archive_read_new());
    // Zip only: the archive is ours and nothing else may pass for it.
    if (!zip || archive_read_support_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_read_open_memory(zip.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return base::fail("invalid embedded pipeline archive");

    EmbeddedPipelineArchive loaded;
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // The status is tested first, so `entry` is looked at only after a header was read in
        // full.
        if (status != ARCHIVE_OK || archive_entry_is_encrypted(entry)) return base::fail("invalid embedded resource");
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) return base::fail("invalid embedded resource");
        // The name before the size, so a folder member fails on its empty last segment.
        RETURN_IF_ERROR(validate_pipeline_resource_id(name));
        // An unset size becomes -1 and is refused by the negative test below.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        if (declared < 0 || declared > kMaxMemberBytes || archive_entry_filetype(entry) != AE_IFREG)
            return base::fail("invalid embedded resource size or type");
        std::string data;
        if (!read_member(zip.get(), declared, data)) return base::fail("failed to decode embedded resource");
        if (!loaded.members.emplace(name, std::move(data)).second) return base::fail("duplicate embedded resource");
    }
    return loaded;
}

std::string_view embedded_pipeline_archive_bytes() {
    return resources::pipeline_archive_bytes;
}

const base::Result<EmbeddedPipelineArchive>& init_embedded_pipeline_archive() {
    static base::Lazy<base::Result<EmbeddedPipelineArchive>> archive(
        [] { return load_embedded_pipeline_archive(embedded_pipeline_archive_bytes()); });
    return archive.get();
}

base::Result<std::string_view> read_embedded_pipeline_file(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                           std::string_view folder, std::string_view resource_id) {
    // The id is checked before the load result, so a bad id gets its own error even when the
    // archive failed to load.
    RETURN_IF_ERROR(validate_pipeline_resource_id(resource_id));
    if (!loaded) return base::fail(loaded.error());
    std::string name;
    name.reserve(folder.size() + 1 + resource_id.size());
    name.append(folder).append("/").append(resource_id);
    const auto found = loaded->members.find(name);
    if (found == loaded->members.end())
        return base::fail("missing embedded pipeline resource: " + std::string(resource_id));
    // Points into the map, so `loaded` must outlive the view.
    return std::string_view(found->second);
}

}  // namespace quorvane::packages
