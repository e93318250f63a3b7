/*
 * Builds zip archives in memory, writing each header field by hand so that entries can carry
 * chosen methods, modes, checksums or ready-made packed bytes. For each entry, make_zip packs the
 * data, appends a local header, name and payload to the output, and collects a matching central
 * directory record in a second string. That directory and the end record are appended last,
 * because they need offsets and sizes known only by then. The compressors each return one complete
 * stream in the form the archive stores.
 */
#include "runtime_packages/zip_writer.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace quorvane::runtime_packages::test_zip {
namespace {

// Zip numbers are little-endian, so the low byte goes first; bits above 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
    z_stream z{};
    // Negative window bits ask zlib for a raw deflate stream without its header and checksum,
    // which is what a zip entry holds.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // The whole result must fit, since the single Z_FINISH call below returns Z_STREAM_END only
    // when no output is left over.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string bzip2(const std::string& data) {
    // Worst-case room for data that does not shrink: 1000 input bytes give 1000 + 10 + 700 = 1710.
    // The call takes length as the capacity and sets it to the bytes used.
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
    std::string out(length, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(length);
    return out;
}

// The zip form of LZMA: a version, the properties' length, the properties,
// then a raw LZMA1 stream with an end marker.
std::string lzma_zip(const std::string& data) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    // The list ends at the LZMA_VLI_UNKNOWN entry. It points at options, which must therefore
    // outlive each call that uses the filters.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint32_t props_size = 0;
    if (lzma_properties_size(&props_size, filters) != LZMA_OK) throw std::runtime_error("lzma");
    std::string props(props_size, '\0');
    if (lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(props.data())) != LZMA_OK)
        throw std::runtime_error("lzma");
    // Allows for input that grows when packed; the fixed 4096 covers small and empty data.
    std::string raw(data.size() + data.size() / 2 + 4096, '\0');
    std::size_t used = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                               reinterpret_cast<std::uint8_t*>(raw.data()), &used, raw.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    raw.resize(used);
    std::string out;
    put16(out, 0x0514);  // the LZMA SDK version that wrote it
    // A raw stream does not describe itself, so a reader needs these properties, and their length,
    // before it can decode.
    put16(out, props_size);
    return out + props + raw;
}

// Unlike the LZMA form, this is a full .xz stream with its own header, index and CRC64 check, so
// nothing is put in front of it.
std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t used = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(used);
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // The return value is either the packed size or an error code, so it must be tested before it
    // is used as a length.
    const std::size_t used = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(used)) throw std::runtime_error("zstd");
    out.resize(used);
    return out;
}

// Ppmd and Other have no encoder here: their data passes through unpacked while the headers still
// name the method. A caller wanting real packed bytes supplies them to make_zip.
std::string compress(const Entry& entry) {
    switch (entry.method) {
        case Method::Stored: return entry.data;
        case Method::Deflate: return deflate_raw(entry.data);
        case Method::Bzip2: return bzip2(entry.data);
        case Method::Lzma: return lzma_zip(entry.data);
        case Method::Zstd: return zstd(entry.data);
        case Method::Xz: return xz(entry.data);
        case Method::Ppmd:
        case Method::Other: break;
    }
    return entry.data;
}

// The value is ten times the format version a reader needs, so 20 means 2.0 and 46 means 4.6.
std::uint16_t version_needed(Method method) {
    switch (method) {
        case Method::Stored: return 10;
        case Method::Deflate: return 20;
        case Method::Bzip2: return 46;
        case Method::Lzma: return 63;
        default: return 63;
    }
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries) {
    return make_zip(entries, {});
}

// The given strings pair with entries by index and replace the packed bytes as they stand. The
// list may be shorter than entries, and an empty string means the entry is compressed normally.
std::string make_zip(const std::vector<Entry>& entries, const std::vector<std::string>& given) {
    std::string out;
    std::string central;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const std::string packed = i < given.size() && !given[i].empty() ? given[i] : compress(entry);
        // Taken over the unpacked data, as zip requires, even when the packed bytes were given.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // XOR with a nonzero mask changes the value, so the stored checksum cannot match the data.
        if (entry.bad_crc) crc ^= 0xdeadbeef;
        // Taken before the local header is written, because the central record must point at that
        // header. After a first stored entry named "a" with 5 bytes, the next offset is 30 + 1 + 5
        // = 36.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint16_t needed = version_needed(entry.method);
        const std::uint16_t flags = entry.method == Method::Lzma ? 0x0002 : 0;  // LZMA: end marker present
        // These fields sit in the same order in both headers, so sharing the code keeps the two
        // copies identical.
        auto common = [&](std::string& to) {
            put16(to, flags);
            // Written as the raw enum value, so Method's values must be the zip method numbers.
            put16(to, static_cast<std::uint16_t>(entry.method));
            put16(to, 0);       // time
            put16(to, 0x0021);  // date: 1980-01-01
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(packed.size()));
            put32(to, static_cast<std::uint32_t>(entry.data.size()));
            put16(to, static_cast<std::uint16_t>(entry.name.size()));
            put16(to, 0);  // extra
        };
        put32(out, 0x04034b50);
        put16(out, needed);
        common(out);
        out += entry.name;
        out += packed;

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 63);  // made by Unix
        put16(central, needed);
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // With Unix named as the maker, the mode belongs in the upper 16 bits: octal 755 is 0x1ed
        // and is stored as 0x01ed0000.
        put32(central, entry.unix_mode << 16);
        put32(central, offset);
        central += entry.name;
    }
    // Must be read before the directory is appended, while the size of out is still the
    // directory's start.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which are equal in a
    // single-part file. Being 16 bits wide, it holds at most 65535 entries.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace quorvane::runtime_packages::test_zip
