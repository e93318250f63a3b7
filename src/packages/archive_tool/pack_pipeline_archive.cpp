// pack_pipeline_archive <output.zip> <folder>
//
// Packs every regular file below <folder> into a zip whose bytes depend only
// on the files' names and contents: deflate members, names sorted by their
// bytes, one fixed time and owner, no folder members. The program embeds the
// result, so a rebuild from the same sources gives the same archive.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 2020-01-01T00:00:00Z: any fixed time inside the zip format's range.
constexpr long kFixedTime = 1577836800;

int fail(const std::string& what) {
    std::fprintf(stderr, "pack_pipeline_archive: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: pack_pipeline_archive <output.zip> <folder>");
    const fs::path output = argv[1];
    const fs::path root = argv[2];

    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        names.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(names.begin(), names.end());

    const fs::path partial = output.string() + ".partial";
    archive* zip = archive_write_new();
    if (archive_write_set_format_zip(zip) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(zip) != ARCHIVE_OK ||
        archive_write_open_filename(zip, partial.c_str()) != ARCHIVE_OK) {
        const std::string error = archive_error_string(zip) ? archive_error_string(zip) : "cannot start the archive";
        archive_write_free(zip);
        return fail(error);
    }
    for (const auto& name : names) {
        std::ifstream in(root / name, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) return fail("cannot read " + name);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_mtime(entry, kFixedTime, 0);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        const bool written =
            archive_write_header(zip, entry) == ARCHIVE_OK &&
            archive_write_data(zip, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
        archive_entry_free(entry);
        if (!written) {
            const std::string error = archive_error_string(zip) ? archive_error_string(zip) : "write failed";
            archive_write_free(zip);
            return fail(name + ": " + error);
        }
    }
    const bool closed = archive_write_close(zip) == ARCHIVE_OK;
    archive_write_free(zip);
    if (!closed) return fail("cannot finish the archive");
    std::error_code error;
    fs::rename(partial, output, error);
    if (error) return fail(error.message());
    return 0;
}
