/*
 * Builds a zip in a string through libarchive: make_zip sets up the writer, hands it one entry per
 * member, and append_to collects the bytes it puts out. One flag carries a failure forward, so
 * later steps are skipped while the writer is still closed and freed.
 */
#include "packages/zip_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace quorvane::packages::test {
namespace {

la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    // Reporting the full size tells libarchive that the whole block was taken.
    return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string make_zip(const std::vector<ZipMember>& members, ZipCompression compression, std::string_view encryption) {
    std::string out;
    archive* zip = archive_write_new();
    bool ok = archive_write_set_format_zip(zip) == ARCHIVE_OK;
    ok = ok && (compression == ZipCompression::Store ? archive_write_zip_set_compression_store(zip)
                                                     : archive_write_zip_set_compression_deflate(zip)) == ARCHIVE_OK;
    if (ok && !encryption.empty()) {
        ok = archive_write_set_options(zip, ("zip:encryption=" + std::string(encryption)).c_str()) == ARCHIVE_OK &&
             archive_write_set_passphrase(zip, "secret") == ARCHIVE_OK;
    }
    // A last block size of 1 keeps libarchive from padding the end of the archive with zeros.
    archive_write_set_bytes_in_last_block(zip, 1);
    ok = ok && archive_write_open(zip, &out, nullptr, append_to, nullptr) == ARCHIVE_OK;
    for (const auto& member : members) {
        if (!ok) break;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, member.folder ? 0755 : 0644);
        archive_entry_set_size(entry, member.folder ? 0 : static_cast<la_int64_t>(member.bytes.size()));
        ok = archive_write_header(zip, entry) == ARCHIVE_OK;
        if (ok && !member.bytes.empty()) {
            ok = archive_write_data(zip, member.bytes.data(), member.bytes.size()) ==
                 static_cast<la_ssize_t>(member.bytes.size());
        }
        archive_entry_free(entry);
    }
    // The close stands first so that it runs even after a failure. It also writes the zip's
    // central directory, so the bytes are complete only after it.
    ok = archive_write_close(zip) == ARCHIVE_OK && ok;
    archive_write_free(zip);
    return ok ? out : std::string();
}

}  // namespace quorvane::packages::test
