#include "runtime_packages/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

// The decoder memory an entry may ask for is judged from the archive's own
// bytes before libarchive decodes anything: the LZMA and xz decoders allocate
// whatever dictionary the entry declares, and the digest vouches only for
// what the package server itself sent.
class DecoderCheck {
public:
    DecoderCheck(int fd, std::uint64_t size, std::uint64_t max_dictionary)
        : fd_(fd), size_(size), max_dictionary_(max_dictionary) {}

    base::Status run() {
        auto directory = find_central_directory();
        // Unpacked only when every entry was looked at: what this reading
        // cannot follow, the decoder is not trusted with.
        const auto unreadable = [] {
            return std::unexpected(
                std::string("failed to read runtime package archive: its central directory "
                            "cannot be read"));
        };
        if (!directory) return unreadable();
        std::uint64_t at = directory->offset;
        for (std::uint64_t i = 0; i < directory->entries; ++i) {
            std::array<unsigned char, 46> head{};
            if (!read_at(at, head) || le32(head.data()) != 0x02014b50) return unreadable();
            const std::uint16_t method = le16(head.data() + 10);
            std::uint64_t compressed = le32(head.data() + 20);
            const std::uint32_t uncompressed = le32(head.data() + 24);
            const std::uint16_t name_size = le16(head.data() + 28);
            const std::uint16_t extra_size = le16(head.data() + 30);
            const std::uint16_t comment_size = le16(head.data() + 32);
            std::uint64_t local = le32(head.data() + 42);
            std::string name(name_size, '\0');
            std::string extra(extra_size, '\0');
            if (!read_at(at + 46, name) || !read_at(at + 46 + name_size, extra)) return unreadable();
            at += 46 + name_size + extra_size + comment_size;
            if (method != kMethodLzma && method != kMethodXz) continue;
            zip64_sizes(extra, uncompressed == 0xFFFFFFFF, compressed, local);
            local += directory->base;
            const std::string shown = base::lossy_utf8(name);
            auto data = entry_data(local);
            if (!data) return refuse(method, shown, "its data cannot be found");
            RETURN_IF_ERROR(method == kMethodLzma ? check_lzma(*data, shown) : check_xz(*data, compressed, shown));
        }
        return {};
    }

private:
    static constexpr std::uint16_t kMethodLzma = 14;
    static constexpr std::uint16_t kMethodXz = 95;

    // `offset` where the central directory really lies; `base` what data
    // before the archive (a self-extracting stub) adds to every stated
    // offset, as the zip reader itself corrects them.
    struct Directory {
        std::uint64_t offset = 0;
        std::uint64_t entries = 0;
        std::uint64_t base = 0;
    };

    static std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
    static std::uint32_t le32(const unsigned char* p) {
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    static std::uint64_t le64(const unsigned char* p) {
        return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
    }

    template <class Buffer>
    bool read_at(std::uint64_t offset, Buffer& buffer) const {
        if (buffer.size() == 0) return true;
        if (offset > size_ || buffer.size() > size_ - offset) return false;
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::pread(fd_, reinterpret_cast<char*>(buffer.data()) + done, buffer.size() - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::optional<Directory> find_central_directory() const {
        const std::uint64_t tail_size = std::min<std::uint64_t>(size_, 22 + 0xFFFF);
        std::string tail(tail_size, '\0');
        if (tail_size < 22 || !read_at(size_ - tail_size, tail)) return std::nullopt;
        const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
        for (std::uint64_t i = tail_size - 22 + 1; i-- > 0;) {
            if (le32(bytes + i) != 0x06054b50) continue;
            const std::uint64_t end_record = size_ - tail_size + i;
            std::uint64_t offset = le32(bytes + i + 16);
            std::uint64_t length = le32(bytes + i + 12);
            std::uint64_t entries = le16(bytes + i + 10);
            std::uint64_t directory_end = end_record;
            if (end_record >= 20 + 56) {
                std::array<unsigned char, 20> locator{};
                if (read_at(end_record - 20, locator) && le32(locator.data()) == 0x07064b50) {
                    // Its record lies where the locator says, or, behind a
                    // stub, right before the locator.
                    std::array<unsigned char, 56> record{};
                    std::uint64_t record_at = le64(locator.data() + 8);
                    if (!read_at(record_at, record) || le32(record.data()) != 0x06064b50) {
                        record_at = end_record - 20 - 56;
                        if (!read_at(record_at, record) || le32(record.data()) != 0x06064b50) return std::nullopt;
                    }
                    offset = le64(record.data() + 48);
                    length = le64(record.data() + 40);
                    entries = le64(record.data() + 32);
                    directory_end = record_at;
                }
            }
            if (offset > directory_end || length > directory_end - offset) return std::nullopt;
            const std::uint64_t base = directory_end - offset - length;
            return Directory{offset + base, entries, base};
        }
        return std::nullopt;
    }

    // The zip64 extra field holds the sizes and the offset whose 32-bit
    // fields are all ones, in this order.
    static void zip64_sizes(const std::string& extra, bool uncompressed_in_extra, std::uint64_t& compressed,
                            std::uint64_t& local) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = le16(p + at);
            const std::uint16_t length = le16(p + at + 2);
            if (at + 4 + length > extra.size()) return;
            if (id == 0x0001) {
                std::size_t field = at + 4;
                const std::size_t end = field + length;
                if (uncompressed_in_extra) field += 8;
                if (compressed == 0xFFFFFFFF && field + 8 <= end) {
                    compressed = le64(p + field);
                    field += 8;
                }
                if (local == 0xFFFFFFFF && field + 8 <= end) local = le64(p + field);
                return;
            }
            at += 4 + length;
        }
    }

    std::optional<std::uint64_t> entry_data(std::uint64_t local) const {
        std::array<unsigned char, 30> head{};
        if (!read_at(local, head) || le32(head.data()) != 0x04034b50) return std::nullopt;
        return local + 30 + le16(head.data() + 26) + le16(head.data() + 28);
    }

    base::Status refuse(std::uint16_t method, const std::string& name, const std::string& why) const {
        return std::unexpected("runtime package entry " + name + " is refused: its " +
                               (method == kMethodLzma ? "LZMA" : "xz") + " data " + why);
    }
    base::Status check_dictionary(std::uint16_t method, const std::string& name, std::uint64_t dictionary) const {
        if (dictionary <= max_dictionary_) return {};
        return refuse(method, name,
                      "declares a dictionary of " + std::to_string(dictionary) + " bytes, more than the " +
                          std::to_string(max_dictionary_) + " bytes allowed");
    }

    // LZMA in zip: a version (2 bytes), the properties' size (2) and the
    // properties (lc/lp/pb, then the dictionary size).
    base::Status check_lzma(std::uint64_t data, const std::string& name) const {
        std::array<unsigned char, 9> head{};
        if (!read_at(data, head) || le16(head.data() + 2) != 5)
            return refuse(kMethodLzma, name, "has no readable properties");
        return check_dictionary(kMethodLzma, name, le32(head.data() + 5));
    }

    // A variable-length integer of the xz format.
    static std::optional<std::uint64_t> vli(const unsigned char* p, std::size_t size, std::size_t& at) {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 63 && at < size; shift += 7) {
            const unsigned char byte = p[at++];
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    // One xz stream: every block's header, found through the stream's index,
    // names its filters; LZMA1 and LZMA2 carry a dictionary size.
    base::Status check_xz(std::uint64_t data, std::uint64_t length, const std::string& name) const {
        const auto unreadable = [&] { return refuse(kMethodXz, name, "is not one readable xz stream"); };
        std::array<unsigned char, 12> header{};
        std::array<unsigned char, 12> footer{};
        if (length < 24 || !read_at(data, header) || !read_at(data + length - 12, footer)) return unreadable();
        if (std::memcmp(header.data(),
                        "\xFD"
                        "7zXZ\0",
                        6) != 0 ||
            footer[10] != 'Y' || footer[11] != 'Z')
            return unreadable();
        const std::uint64_t index_size = (static_cast<std::uint64_t>(le32(footer.data() + 4)) + 1) * 4;
        if (index_size > length - 24 || index_size > (std::uint64_t{64} << 20)) return unreadable();
        std::string index(index_size, '\0');
        const std::uint64_t index_at = data + length - 12 - index_size;
        if (!read_at(index_at, index) || index[0] != '\0') return unreadable();
        const auto* p = reinterpret_cast<const unsigned char*>(index.data());
        std::size_t at = 1;
        const auto records = vli(p, index.size(), at);
        if (!records) return unreadable();
        std::uint64_t block = data + 12;
        for (std::uint64_t i = 0; i < *records; ++i) {
            const auto unpadded = vli(p, index.size(), at);
            if (!unpadded || !vli(p, index.size(), at) || *unpadded > index_at - block) return unreadable();
            RETURN_IF_ERROR(check_xz_block(block, name));
            block += (*unpadded + 3) & ~std::uint64_t{3};
        }
        // Blocks and index meet: nothing else (another stream) is in the entry.
        if (block != index_at) return unreadable();
        return {};
    }

    base::Status check_xz_block(std::uint64_t block, const std::string& name) const {
        const auto unreadable = [&] { return refuse(kMethodXz, name, "has a block header that cannot be read"); };
        std::array<unsigned char, 1> size_byte{};
        if (!read_at(block, size_byte) || size_byte[0] == 0) return unreadable();
        std::string header((size_byte[0] + 1u) * 4u, '\0');
        if (!read_at(block, header)) return unreadable();
        const auto* p = reinterpret_cast<const unsigned char*>(header.data());
        const std::size_t end = header.size() - 4;  // its CRC32 closes it
        const unsigned char flags = p[1];
        std::size_t at = 2;
        if ((flags & 0x40) != 0 && !vli(p, end, at)) return unreadable();
        if ((flags & 0x80) != 0 && !vli(p, end, at)) return unreadable();
        for (int filter = 0; filter <= (flags & 0x03); ++filter) {
            const auto id = vli(p, end, at);
            const auto properties = vli(p, end, at);
            if (!id || !properties || *properties > end - at) return unreadable();
            if (*id == 0x21) {
                if (*properties != 1 || p[at] > 40) return unreadable();
                const unsigned bits = p[at];
                const std::uint64_t dictionary =
                    bits == 40 ? 0xFFFFFFFFu : (std::uint64_t{2} | (bits & 1u)) << (bits / 2 + 11);
                RETURN_IF_ERROR(check_dictionary(kMethodXz, name, dictionary));
            } else if (*id == 0x4000000000000001ull) {
                if (*properties != 5) return unreadable();
                RETURN_IF_ERROR(check_dictionary(kMethodXz, name, le32(p + at + 1)));
            }
            at += *properties;
        }
        return {};
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t max_dictionary_;
};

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
    return extract_runtime_package_archive_from(opened->fd.get(), target, options);
}

base::Status extract_runtime_package_archive_from(int archive_fd, const fs::path& target,
                                                  const ExtractOptions& options) {
    struct stat status {};
    if (::fstat(archive_fd, &status) != 0 || ::lseek(archive_fd, 0, SEEK_SET) != 0)
        return std::unexpected("failed to read runtime package archive: " + base::os_error_text(errno));
    RETURN_IF_ERROR(
        DecoderCheck(archive_fd, static_cast<std::uint64_t>(status.st_size), options.max_dictionary_bytes).run());
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    archive* a = reader.get();
    // Zip only, read by its central directory.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, archive_fd, kBlockBytes) != ARCHIVE_OK) {
        if (is_empty_zip(archive_fd)) return {};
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
