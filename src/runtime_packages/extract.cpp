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
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/memory_budget.hpp"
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
base::Status write_entry(archive* a, const fs::path& target, mode_t mode, std::uint64_t judged_size,
                         std::uint64_t& total, const ExtractOptions& options) {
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
    std::uint64_t written_here = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(a, block.data(), block.size());
        if (got < 0) return fail(archive_text(a));
        if (got == 0) break;
        const auto length = static_cast<std::uint64_t>(got);
        if (length > options.max_total_bytes - total)
            return fail("archive expands beyond " + std::to_string(options.max_total_bytes) + " bytes");
        // No more than the size the check judged it by.
        if (length > judged_size - written_here)
            return fail("it holds more than the " + std::to_string(judged_size) + " bytes its headers give");
        written_here += length;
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

// What the check judged of one member. The zip reader hands members out in
// the order of their local headers, each named by the same sizes.
struct JudgedMember {
    std::uint64_t local = 0;
    std::uint64_t size = 0;  // uncompressed
    // What its decoder allocates beyond small fixed buffers.
    std::uint64_t decoder_bytes = 0;
};

// Every member is judged from the archive's own bytes before libarchive
// decodes anything, by what the unpacker itself reads: the last end record,
// the central directory to its end (not to the count the end record gives),
// and each member's local header, which names the method its data is decoded
// by. The LZMA and xz decoders allocate whatever dictionary the data declares,
// and the digest vouches only for what the package server itself sent.
class DecoderCheck {
public:
    DecoderCheck(int fd, std::uint64_t size, std::uint64_t max_dictionary)
        : fd_(fd), size_(size), max_dictionary_(max_dictionary) {}

    base::Result<std::vector<JudgedMember>> run() {
        auto directory = find_central_directory();
        // Unpacked only when every entry was looked at: what this reading
        // cannot follow, the decoder is not trusted with.
        const auto unreadable = [] {
            return std::unexpected(
                std::string("failed to read runtime package archive: its central directory "
                            "cannot be read"));
        };
        if (!directory) return unreadable();
        std::vector<JudgedMember> members;
        std::uint64_t at = directory->offset;
        for (std::uint64_t i = 0; i < directory->entries; ++i) {
            std::array<unsigned char, 46> head{};
            if (at >= directory->end || !read_at(at, head) || le32(head.data()) != kCentralSignature)
                return unreadable();
            Header central{le16(head.data() + 10), le32(head.data() + 20), le32(head.data() + 24),
                           le32(head.data() + 42)};
            const std::uint16_t name_size = le16(head.data() + 28);
            const std::uint16_t extra_size = le16(head.data() + 30);
            const std::uint16_t comment_size = le16(head.data() + 32);
            std::string name(name_size, '\0');
            std::string extra(extra_size, '\0');
            if (!read_at(at + 46, name) || !read_at(at + 46 + name_size, extra)) return unreadable();
            at += 46 + name_size + extra_size + comment_size;
            zip64_sizes(extra, central, true);
            if (central.local > size_ - directory->base) return unreadable();
            JudgedMember member{central.local + directory->base, central.uncompressed, 0};
            auto judged = judge(member.local, central, base::lossy_utf8(name));
            if (!judged) return std::unexpected(std::move(judged.error()));
            member.decoder_bytes = *judged;
            members.push_back(member);
        }
        if (at != directory->end) {
            std::array<unsigned char, 4> signature{};
            if (at < directory->end && read_at(at, signature) && le32(signature.data()) == kCentralSignature)
                return std::unexpected(
                    "failed to read runtime package archive: its central directory holds more "
                    "entries than the " +
                    std::to_string(directory->entries) + " its end record counts");
            return unreadable();
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const JudgedMember& a, const JudgedMember& b) { return a.local < b.local; });
        return members;
    }

private:
    static constexpr std::uint16_t kMethodStored = 0;
    static constexpr std::uint16_t kMethodDeflate = 8;
    static constexpr std::uint16_t kMethodBzip2 = 12;
    static constexpr std::uint16_t kMethodLzma = 14;
    static constexpr std::uint16_t kMethodXz = 95;
    static constexpr std::uint16_t kMethodZstd = 93;
    static constexpr std::uint32_t kCentralSignature = 0x02014b50;
    // A decoder's state beside its dictionary or window.
    static constexpr std::uint64_t kDecoderStateBytes = 1 << 20;
    // bzip2's decoder at its largest block (900 kB): four bytes a symbol and
    // its tables.
    static constexpr std::uint64_t kBzip2DecoderBytes = 4 << 20;
    // The window the zstd decoder allows unless told otherwise (2^27).
    static constexpr std::uint64_t kZstdWindowLimit = std::uint64_t{1} << 27;

    // `offset` where the central directory really lies and `end` where it
    // stops; `base` what data before the archive (a self-extracting stub)
    // adds to every stated offset, as the zip reader itself corrects them.
    struct Directory {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
        std::uint64_t entries = 0;
        std::uint64_t base = 0;
    };

    // What a central directory entry or a local header says of a member.
    struct Header {
        std::uint16_t method = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t local = 0;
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
    bool read_at(std::uint64_t offset, Buffer&& buffer) const {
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

    // One byte of a stream walked forwards, read through a small window.
    std::optional<unsigned char> byte_at(std::uint64_t offset) {
        if (offset < window_at_ || offset - window_at_ >= window_size_) {
            if (offset >= size_) return std::nullopt;
            window_at_ = offset;
            window_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size_ - offset));
            if (!read_at(offset, std::span(window_.data(), window_size_))) {
                window_size_ = 0;
                return std::nullopt;
            }
        }
        return window_[offset - window_at_];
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
            return Directory{offset + base, directory_end, entries, base};
        }
        return std::nullopt;
    }

    // The zip64 extra field holds the sizes (and, in the central directory,
    // the offset) whose 32-bit fields are all ones, in this order.
    static void zip64_sizes(const std::string& extra, Header& header, bool central) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = le16(p + at);
            const std::uint16_t length = le16(p + at + 2);
            if (at + 4 + length > extra.size()) return;
            if (id == 0x0001) {
                std::size_t field = at + 4;
                const std::size_t end = field + length;
                for (std::uint64_t* value : {&header.uncompressed, &header.compressed, &header.local}) {
                    if (value == &header.local && !central) break;
                    if (*value != 0xFFFFFFFF) continue;
                    if (field + 8 > end) return;
                    *value = le64(p + field);
                    field += 8;
                }
                return;
            }
            at += 4 + length;
        }
    }

    static base::Status refuse_entry(const std::string& name, const std::string& why) {
        return std::unexpected("runtime package entry " + name + " is refused: " + why);
    }
    static base::Status refuse(std::uint16_t method, const std::string& name, const std::string& why) {
        return refuse_entry(name, std::string("its ") + (method == kMethodLzma ? "LZMA" : "xz") + " data " + why);
    }
    base::Status check_dictionary(std::uint16_t method, const std::string& name, std::uint64_t dictionary) const {
        if (dictionary <= max_dictionary_) return {};
        return refuse(method, name,
                      "declares a dictionary of " + std::to_string(dictionary) + " bytes, more than the " +
                          std::to_string(max_dictionary_) + " bytes allowed");
    }

    // The member at `local` as its local header describes it, which is what
    // the unpacker decodes by: it must say what its central directory entry
    // says. Gives what its decoder will allocate.
    base::Result<std::uint64_t> judge(std::uint64_t local, const Header& central, const std::string& name) {
        std::array<unsigned char, 30> head{};
        if (!read_at(local, head) || le32(head.data()) != 0x04034b50)
            return std::unexpected(refuse_entry(name, "its local header cannot be found").error());
        const std::uint16_t flags = le16(head.data() + 6);
        Header header{le16(head.data() + 8), le32(head.data() + 18), le32(head.data() + 22), 0};
        const std::uint16_t name_size = le16(head.data() + 26);
        std::string extra(le16(head.data() + 28), '\0');
        if (!read_at(local + 30 + name_size, extra))
            return std::unexpected(refuse_entry(name, "its local header cannot be read").error());
        zip64_sizes(extra, header, false);
        if (header.method != central.method)
            return std::unexpected(
                refuse_entry(name, "its local header names compression method " + std::to_string(header.method) +
                                       ", its central directory entry method " + std::to_string(central.method))
                    .error());
        // A member whose sizes follow its data leaves them out of the local
        // header; the unpacker then takes the central directory's.
        if ((flags & 0x08) == 0 &&
            (header.compressed != central.compressed || header.uncompressed != central.uncompressed))
            return std::unexpected(refuse_entry(name, "its local header gives " + std::to_string(header.compressed) +
                                                          " bytes packed to " + std::to_string(header.uncompressed) +
                                                          ", its central directory entry " +
                                                          std::to_string(central.compressed) + " to " +
                                                          std::to_string(central.uncompressed))
                                       .error());
        const std::uint64_t data = local + 30 + name_size + extra.size();
        switch (central.method) {
            case kMethodStored: return 0;
            case kMethodDeflate: return kDecoderStateBytes;
            case kMethodBzip2: return kBzip2DecoderBytes;
            case kMethodLzma: return check_lzma(data, name);
            case kMethodXz: return check_xz(data, central.compressed, name);
            case kMethodZstd: return zstd_window(data, central.compressed) + kDecoderStateBytes;
            default: break;
        }
        // Only a method whose decoder's memory is known here is unpacked: any
        // other (PPMd's model may take hundreds of MiB) is refused by name.
        return std::unexpected(refuse_entry(name, "its data is packed with compression method " +
                                                      method_name(central.method) + ", which is not unpacked here")
                                   .error());
    }

    static std::string method_name(std::uint16_t method) {
        constexpr std::pair<std::uint16_t, std::string_view> kKnown[] = {
            {1, "Shrink"},     {6, "Implode"},   {9, "Deflate64"}, {10, "PKWARE DCL Implode"},
            {18, "IBM TERSE"}, {19, "IBM LZ77"}, {96, "JPEG"},     {97, "WavPack"},
            {98, "PPMd"},      {99, "AES"},
        };
        const std::string number = std::to_string(method);
        for (const auto& [known, label] : kKnown)
            if (known == method) return number + " (" + std::string(label) + ")";
        return number;
    }

    // LZMA in zip: a version (2 bytes), the properties' size (2) and the
    // properties (lc/lp/pb, then the dictionary size).
    base::Result<std::uint64_t> check_lzma(std::uint64_t data, const std::string& name) const {
        std::array<unsigned char, 9> head{};
        if (!read_at(data, head) || le16(head.data() + 2) != 5)
            return std::unexpected(refuse(kMethodLzma, name, "has no readable properties").error());
        const std::uint64_t dictionary = le32(head.data() + 5);
        RETURN_IF_ERROR(check_dictionary(kMethodLzma, name, dictionary));
        return dictionary + kDecoderStateBytes;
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
    // The same, read from the archive at `at`, which it moves past.
    std::optional<std::uint64_t> vli_at(std::uint64_t& at, std::uint64_t end) {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 63 && at < end; shift += 7) {
            const auto byte = byte_at(at++);
            if (!byte) return std::nullopt;
            value |= static_cast<std::uint64_t>(*byte & 0x7F) << shift;
            if ((*byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    // Every xz stream in the member, block by block as the decoder meets
    // them: each block's end is found from its own LZMA2 chunk headers, not
    // from the index, which the decoder checks only once every block is
    // decoded. Gives the largest dictionary any block declares.
    base::Result<std::uint64_t> check_xz(std::uint64_t data, std::uint64_t length, const std::string& name) {
        if (data > size_ || length > size_ - data)
            return std::unexpected(refuse(kMethodXz, name, "runs past the archive's end").error());
        const std::uint64_t end = data + length;
        std::uint64_t dictionary = 0;
        std::uint64_t at = data;
        do {
            auto stream_end = check_xz_stream(at, end, name, dictionary);
            if (!stream_end) return std::unexpected(std::move(stream_end.error()));
            at = *stream_end;
            // Stream padding: zeros in fours, before another stream or the end.
            std::array<unsigned char, 4> padding{};
            while (end - at >= 4 && read_at(at, padding) && le32(padding.data()) == 0) at += 4;
        } while (at < end);
        return dictionary + kDecoderStateBytes;
    }

    base::Result<std::uint64_t> check_xz_stream(std::uint64_t at, std::uint64_t end, const std::string& name,
                                                std::uint64_t& dictionary) {
        const auto unreadable = [&] { return std::unexpected(refuse(kMethodXz, name, "is not readable xz").error()); };
        const std::uint64_t stream = at;
        std::array<unsigned char, 12> header{};
        if (end - at < 24 || !read_at(at, header) ||
            std::memcmp(header.data(),
                        "\xFD"
                        "7zXZ\0",
                        6) != 0 ||
            header[6] != 0 || (header[7] & 0xF0) != 0)
            return unreadable();
        const unsigned check_id = header[7] & 0x0F;
        const std::uint64_t check_size = check_id == 0 ? 0 : std::uint64_t{4} << ((check_id - 1) / 3);
        at += 12;
        std::uint64_t blocks = 0;
        for (;;) {
            const auto size_byte = at < end ? byte_at(at) : std::nullopt;
            if (!size_byte) return unreadable();
            if (*size_byte == 0) break;  // the index
            auto block_end = check_xz_block(at, end, name, dictionary);
            if (!block_end) return std::unexpected(std::move(block_end.error()));
            at = *block_end;
            while ((at - stream) % 4 != 0) ++at;
            at += check_size;
            if (at > end) return unreadable();
            ++blocks;
        }
        // The index: one record for each block met, then its padding and CRC.
        const std::uint64_t index = at++;
        const auto records = vli_at(at, end);
        if (!records || *records != blocks) return unreadable();
        for (std::uint64_t i = 0; i < blocks; ++i) {
            if (!vli_at(at, end) || !vli_at(at, end)) return unreadable();
        }
        while ((at - index) % 4 != 0) ++at;
        at += 4;
        std::array<unsigned char, 12> footer{};
        if (at > end || end - at < 12 || !read_at(at, footer) || footer[10] != 'Y' || footer[11] != 'Z')
            return unreadable();
        return at + 12;
    }

    // One block: its header's filters (LZMA2 carries the dictionary size),
    // then its data up to the end of its last LZMA2 chunk.
    base::Result<std::uint64_t> check_xz_block(std::uint64_t block, std::uint64_t end, const std::string& name,
                                               std::uint64_t& dictionary) {
        const auto unreadable = [&] {
            return std::unexpected(refuse(kMethodXz, name, "has a block that cannot be read").error());
        };
        const auto size_byte = byte_at(block);
        if (!size_byte) return unreadable();
        std::string header((*size_byte + 1u) * 4u, '\0');
        if (header.size() > end - block || !read_at(block, header)) return unreadable();
        const auto* p = reinterpret_cast<const unsigned char*>(header.data());
        const std::size_t header_end = header.size() - 4;  // its CRC32 closes it
        const unsigned char flags = p[1];
        std::size_t at = 2;
        std::optional<std::uint64_t> declared;
        if ((flags & 0x40) != 0 && !(declared = vli(p, header_end, at))) return unreadable();
        if ((flags & 0x80) != 0 && !vli(p, header_end, at)) return unreadable();
        std::uint64_t last = 0;
        for (int filter = 0; filter <= (flags & 0x03); ++filter) {
            const auto id = vli(p, header_end, at);
            const auto properties = vli(p, header_end, at);
            if (!id || !properties || *properties > header_end - at) return unreadable();
            std::uint64_t declares = 0;
            if (*id == 0x21) {
                if (*properties != 1 || p[at] > 40) return unreadable();
                const unsigned bits = p[at];
                declares = bits == 40 ? 0xFFFFFFFFu : (std::uint64_t{2} | (bits & 1u)) << (bits / 2 + 11);
            } else if (*id == 0x4000000000000001ull) {
                if (*properties != 5) return unreadable();
                declares = le32(p + at + 1);
            }
            RETURN_IF_ERROR(check_dictionary(kMethodXz, name, declares));
            dictionary = std::max(dictionary, declares);
            last = *id;
            at += *properties;
        }
        const std::uint64_t data = block + header.size();
        if (last != 0x21) {
            // Only a block that states its size can be passed over unread.
            if (!declared || *declared > end - data) return unreadable();
            return data + *declared;
        }
        std::uint64_t chunk = data;
        for (;;) {
            const auto control = chunk < end ? byte_at(chunk) : std::nullopt;
            if (!control) return unreadable();
            if (*control == 0) {
                ++chunk;
                break;
            }
            std::array<unsigned char, 5> head{};
            std::uint64_t next = 0;
            if (*control == 1 || *control == 2) {
                if (end - chunk < 3 || !read_at(chunk, std::span(head).first(3))) return unreadable();
                next = 3 + ((static_cast<std::uint64_t>(head[1]) << 8) | head[2]) + 1;
            } else if (*control >= 0x80) {
                if (end - chunk < 5 || !read_at(chunk, head)) return unreadable();
                next = 5 + (*control >= 0xC0 ? 1 : 0) + ((static_cast<std::uint64_t>(head[3]) << 8) | head[4]) + 1;
            } else {
                return unreadable();
            }
            if (next > end - chunk) return unreadable();
            chunk += next;
        }
        if (declared && *declared != chunk - data) return unreadable();
        return chunk;
    }

    // The largest window any zstd frame of the member asks for, as far as
    // the decoder would allow it; its own limit where a frame cannot be told.
    std::uint64_t zstd_window(std::uint64_t data, std::uint64_t length) {
        if (data > size_ || length > size_ - data) return kZstdWindowLimit;
        const std::uint64_t end = data + length;
        std::uint64_t window = 0;
        std::uint64_t at = data;
        while (at < end) {
            std::array<unsigned char, 4> magic{};
            if (end - at < 8 || !read_at(at, magic)) return kZstdWindowLimit;
            const std::uint32_t kind = le32(magic.data());
            if ((kind & 0xFFFFFFF0u) == 0x184D2A50u) {  // a skippable frame
                std::array<unsigned char, 4> size{};
                if (!read_at(at + 4, size) || le32(size.data()) > end - at - 8) return kZstdWindowLimit;
                at += 8 + le32(size.data());
                continue;
            }
            if (kind != 0xFD2FB528u) return kZstdWindowLimit;
            std::array<unsigned char, 14> header{};
            const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), end - at - 4));
            if (!read_at(at + 4, std::span(header).first(have))) return kZstdWindowLimit;
            const unsigned char descriptor = header[0];
            const bool single_segment = (descriptor & 0x20) != 0;
            static constexpr std::array<std::size_t, 4> kDictionaryIdSize{0, 1, 2, 4};
            static constexpr std::array<std::size_t, 4> kContentSizeSize{0, 2, 4, 8};
            const std::size_t id_size = kDictionaryIdSize[descriptor & 3];
            std::size_t content_size_size = kContentSizeSize[descriptor >> 6];
            if (single_segment && content_size_size == 0) content_size_size = 1;
            const std::size_t header_size = 1 + (single_segment ? 0 : 1) + id_size + content_size_size;
            if (header_size > have) return kZstdWindowLimit;
            std::uint64_t frame_window = 0;
            if (!single_segment) {
                const unsigned exponent = header[1] >> 3;
                const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
                frame_window = base + (base / 8) * (header[1] & 7);
            } else {
                const std::size_t field = 1 + id_size;
                for (std::size_t i = 0; i < content_size_size; ++i)
                    frame_window |= static_cast<std::uint64_t>(header[field + i]) << (8 * i);
                if (content_size_size == 2) frame_window += 256;
            }
            window = std::max(window, std::min(frame_window, kZstdWindowLimit));
            at += 4 + header_size;
            for (bool last = false; !last;) {
                std::array<unsigned char, 3> block{};
                if (end - at < 3 || !read_at(at, block)) return kZstdWindowLimit;
                const std::uint32_t value = block[0] | (block[1] << 8) | (block[2] << 16);
                last = (value & 1) != 0;
                const unsigned type = (value >> 1) & 3;
                const std::uint64_t bytes = type == 1 ? 1 : value >> 3;
                if (type == 3 || bytes > end - at - 3) return kZstdWindowLimit;
                at += 3 + bytes;
            }
            if ((descriptor & 0x04) != 0) at += 4;  // the content checksum
        }
        return window;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t max_dictionary_;
    std::array<unsigned char, 4096> window_{};
    std::uint64_t window_at_ = 0;
    std::size_t window_size_ = 0;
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
    ASSIGN_OR_RETURN(
        const std::vector<JudgedMember> judged,
        DecoderCheck(archive_fd, static_cast<std::uint64_t>(status.st_size), options.max_dictionary_bytes).run());
    // One member is decoded at a time: the largest decoder any of them needs
    // is held from the budget while the archive is read.
    std::uint64_t decoder_bytes = 0;
    for (const JudgedMember& member : judged) decoder_bytes = std::max(decoder_bytes, member.decoder_bytes);
    base::MemoryShare share;
    if (decoder_bytes > 0) {
        ASSIGN_OR_RETURN(share, base::reserve_memory(decoder_bytes, "a runtime package entry's decoder", options.stop,
                                                     base::memory_wait_deadline()));
    }
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    archive* a = reader.get();
    // Zip only, read by its central directory.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, archive_fd, kBlockBytes) != ARCHIVE_OK) {
        if (is_empty_zip(archive_fd)) return {};
        return std::unexpected("failed to read runtime package archive: " + archive_text(a));
    }
    std::uint64_t total = 0;
    // The reader hands out members in the order of their local headers and
    // may pass over some (another entry's resource fork, a repeated offset).
    std::size_t next_judged = 0;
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
        // A file's size as the reader took it names the member it is; a
        // link's or a folder's does not.
        const bool sized = type == AE_IFREG && archive_entry_size_is_set(entry) != 0;
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        while (next_judged < judged.size() && sized && judged[next_judged].size != size) ++next_judged;
        if (next_judged == judged.size())
            return std::unexpected("runtime package entry " + name +
                                   " is refused: it is not one the archive's central directory lists");
        const std::uint64_t judged_size = judged[next_judged++].size;
        const fs::path destination = target / *relative;
        if (folder) {
            RETURN_IF_ERROR(create_dir_all_with_retry(destination, options.ops));
            continue;
        }
        RETURN_IF_ERROR(create_dir_all_with_retry(destination.parent_path(), options.ops));
        const bool executable =
            (archive_entry_perm(entry) & 0111) != 0 || is_executable(*relative, options.executables);
        RETURN_IF_ERROR(write_entry(a, destination, executable ? 0755 : 0644, judged_size, total, options));
    }
    return {};
}

}  // namespace quorvane::runtime_packages
