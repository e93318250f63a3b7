#include "runtime_packages/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"
#include "storage/path_text.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockBytes = 1 << 16;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

bool is_executable(const fs::path& relative, std::span<const std::string_view> executables) {
    for (std::string_view file : executables) {
        if (relative == fs::path(std::string(file))) return true;
    }
    return false;
}

// Writes one entry's data into `target`, streamed block by block.
base::Status write_entry(archive* a, const fs::path& target, mode_t mode, std::uint64_t& total,
                         const ExtractOptions& options) {
    const std::string shown = storage::path_text(target);
    // Nothing in the staging folder is a link or a FIFO, and it stays so:
    // neither is followed or waited on.
    file::FileResult<file::FileDescriptor> opened = std::unexpected(file::FileError{file::FileStep::Open, 0});
    (void)retry_with_pauses(options.ops, [&] {
        opened = file::open_regular_file_for_write(target, O_CREAT | O_TRUNC, mode);
        if (opened) return 0;
        return opened.error().error_number != 0 ? opened.error().error_number : EINVAL;
    });
    if (!opened)
        return std::unexpected("failed to create runtime package file " + shown + ": " + opened.error().text());
    file::FileDescriptor file = std::move(*opened);
    auto fail = [&](const std::string& cause) -> base::Status {
        return std::unexpected("failed to extract runtime package file " + shown + ": " + cause);
    };
    // The mode is exactly what we chose: no set-id bits, no umask surprises.
    if (::fchmod(file.get(), mode) != 0) return fail(base::os_error_text(errno));
    std::vector<char> block(kBlockBytes);
    for (;;) {
        const la_ssize_t got = archive_read_data(a, block.data(), block.size());
        if (got < 0) return fail(archive_text(a));
        if (got == 0) break;
        const auto length = static_cast<std::uint64_t>(got);
        if (length > options.max_total_bytes - total)
            return fail("archive expands beyond " + std::to_string(options.max_total_bytes) + " bytes");
        total += length;
        if (auto written = file::write_all(file.get(), std::string_view(block.data(), length)); !written)
            return fail(written.error().text());
    }
    if (auto closed = file.close(); !closed) return fail(closed.error().text());
    return {};
}

// The zip reader refuses an archive that is nothing but its end record (no
// entry at all), which unpacks to nothing.
bool is_empty_zip(int fd) {
    std::array<unsigned char, 22> record{};
    if (::pread(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) return false;
    const bool end_record = record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
    return end_record && record[8] == 0 && record[9] == 0 && record[10] == 0 && record[11] == 0;
}

}  // namespace

std::optional<fs::path> runtime_package_entry_path(std::string_view name) {
    if (name.empty() || is_separator(name.front())) return std::nullopt;
    // A drive prefix ("C:" with or without a separator after it) only counts
    // at the start, as on Windows, where the packages are also made.
    if (name.size() >= 2 && base::is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= fs::path(std::string(part));
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

base::Status extract_runtime_package_archive(const fs::path& archive_path, const fs::path& target,
                                             const ExtractOptions& options) {
    auto opened = file::open_regular_file(archive_path, {.refuse_final_link = false});
    if (!opened) return std::unexpected("failed to open runtime package archive: " + opened.error().text());
    file::FileDescriptor file = std::move(opened->fd);
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    archive* a = reader.get();
    // Zip only, read by its central directory.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, file.get(), kBlockBytes) != ARCHIVE_OK) {
        if (is_empty_zip(file.get())) return {};
        return std::unexpected("failed to read runtime package archive: " + archive_text(a));
    }
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int step = archive_read_next_header(a, &entry);
        if (step == ARCHIVE_EOF) break;
        if (step < ARCHIVE_WARN) return std::unexpected("failed to read runtime package entry: " + archive_text(a));
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const char* raw = archive_entry_pathname(entry);
        const std::string name = utf8 != nullptr ? std::string(utf8) : base::lossy_utf8(raw != nullptr ? raw : "");
        auto unsafe = [&] { return std::unexpected("runtime package contains unsafe path: " + name); };
        std::optional<fs::path> relative = utf8 != nullptr ? runtime_package_entry_path(name) : std::nullopt;
        if (!relative) return unsafe();
        const mode_t type = archive_entry_filetype(entry);
        const bool folder = is_separator(name.back()) || type == AE_IFDIR;
        // Links (symbolic or hard), devices and pipes never come out.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR && type != 0))
            return unsafe();
        const fs::path destination = target / *relative;
        if (folder) {
            RETURN_IF_ERROR(create_dir_all_with_retry(destination, options.ops));
            continue;
        }
        RETURN_IF_ERROR(create_dir_all_with_retry(destination.parent_path(), options.ops));
        const bool executable =
            (archive_entry_perm(entry) & 0111) != 0 || is_executable(*relative, options.executables);
        RETURN_IF_ERROR(write_entry(a, destination, executable ? 0755 : 0644, total, options));
    }
    return {};
}

}  // namespace quorvane::runtime_packages
