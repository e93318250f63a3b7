/*
 * Writes a storyboard's layout into a PNG as a text chunk and reads it back. Both readers, one
 * over memory and one over an open file, supply a small read callback to the same chunk walk,
 * which checks structure and CRCs and keeps the text chunks found before the image data. A second
 * step picks the chunk with the storyboard keyword, turns its text into UTF-8 and parses that as
 * JSON. A file without such a chunk gives an empty optional, while a damaged one gives an error.
 */
#include "image/png_metadata.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "codec/codec.hpp"
#include "image/codecs.hpp"
#include "image/records_codec.hpp"

namespace quorvane::image {
namespace {

// The three PNG text chunk types, which differ in encoding: tEXt is plain Latin-1, iTXt is UTF-8
// that may be compressed, and zTXt is compressed Latin-1.
enum class TextKind { Text, International, Compressed };

struct TextChunk {
    TextKind kind;
    std::vector<std::uint8_t> data;  // the chunk's data, keyword included
};

// PNG stores its integers with the highest byte first, so the bytes 00 00 01 02 give 258. The
// caller must supply four readable bytes.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string metadata_error(std::string_view cause) {
    return "Failed to decode PNG metadata: " + std::string(cause);
}

// Fills `into` from `offset`, which the caller has checked lies within the
// input's size.
using ReadAt = std::function<base::Status(std::uint64_t offset, std::span<std::uint8_t> into)>;

// What of a chunk that is not kept is read at a time for its CRC.
constexpr std::size_t kCrcPieceBytes = std::size_t{64} << 10;

// The chunks up to the first IDAT, checked the way a PNG decoder checks them.
// Only text chunks are held; the others are read in pieces for their CRC, so
// a file is never read whole.
base::Result<std::vector<TextChunk>> collect_text_chunks(std::uint64_t size, const ReadAt& read_at) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t signature[8] = {};
    // The size is tested before reading, because read_at relies on ranges that lie within the
    // input. A shorter input falls through to the signature error.
    if (size >= 8) RETURN_IF_ERROR(read_at(0, signature));
    if (size < 8 || std::memcmp(signature, kSignature, 8) != 0) {
        return std::unexpected(metadata_error("invalid PNG signature"));
    }
    std::vector<TextChunk> chunks;
    std::vector<std::uint8_t> piece;
    std::uint64_t at = 8;
    bool first = true;
    while (true) {
        // A chunk takes at least 12 bytes: 4 of length, 4 of name and 4 of CRC. The subtraction
        // cannot wrap, since at starts at 8 in an input of at least 8 bytes and later moves by
        // amounts already checked against size.
        if (size - at < 12) return std::unexpected(metadata_error("unexpected end of file before image data"));
        std::uint8_t head[8];
        RETURN_IF_ERROR(read_at(at, head));
        const std::uint32_t length = be32(head);
        // PNG limits a length to 31 bits. The second test is written as a subtraction from what
        // remains, so no sum can overflow; with 100 bytes left, a length of 88 fits exactly and 89
        // is refused. It also has to come before the resize below, which would otherwise allocate
        // whatever a damaged length says.
        if (length > 0x7fffffffu || size - at - 12 < length) {
            return std::unexpected(metadata_error("chunk length exceeds the file"));
        }
        const std::string name(reinterpret_cast<const char*>(head + 4), 4);
        std::optional<TextKind> kind;
        if (name == "tEXt") kind = TextKind::Text;
        if (name == "iTXt") kind = TextKind::International;
        if (name == "zTXt") kind = TextKind::Compressed;
        // A chunk's CRC covers its name and data but not its length, so the sum starts with the
        // four name bytes and goes on through the data.
        uLong crc = crc32(0, head + 4, 4);
        std::vector<std::uint8_t> data;
        if (kind) {
            data.resize(length);
            // An empty chunk has no data to read or sum: zlib answers 0 for
            // the null buffer of an empty vector, whatever the sum so far.
            if (length > 0) {
                RETURN_IF_ERROR(read_at(at + 8, data));
                crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
            }
        } else {
            // The buffer is shared between chunks and never exceeds kCrcPieceBytes. A chunk of
            // 150000 bytes is read as 65536, 65536 and 18928; an empty one skips the loop.
            piece.resize(std::min<std::size_t>(length, kCrcPieceBytes));
            for (std::uint64_t done = 0; done < length;) {
                const auto span = std::span(piece).first(std::min<std::uint64_t>(length - done, piece.size()));
                RETURN_IF_ERROR(read_at(at + 8 + done, span));
                crc = crc32(crc, span.data(), static_cast<uInt>(span.size()));
                done += span.size();
            }
        }
        std::uint8_t stored[4];
        RETURN_IF_ERROR(read_at(at + 8 + length, stored));
        // The CRC is compared before the name is acted on, so a damaged chunk is reported as such,
        // and the first IDAT is read through and checked as well.
        if (crc != be32(stored)) return std::unexpected(metadata_error("CRC error in chunk " + name));
        if (first && name != "IHDR") return std::unexpected(metadata_error("first chunk is not IHDR"));
        first = false;
        // Text chunks after the start of the image data are not looked at. IEND ends the walk too,
        // so a PNG with no IDAT is not an error here.
        if (name == "IDAT" || name == "IEND") break;
        if (kind) chunks.push_back({*kind, std::move(data)});
        at += 12 + length;
    }
    return chunks;
}

// Inflates a whole zlib stream through a fixed buffer, stopping once the result passes
// kMaxInflatedTextBytes. Each exit after a successful inflateInit calls inflateEnd, which frees
// zlib's state; a new return path must do the same.
base::Result<std::string> inflate_capped(std::span<const std::uint8_t> data) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::unexpected(std::string("zlib initialisation failed"));
    std::string out;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        // When the input runs out before the stream's end, inflate can make no progress and
        // answers Z_BUF_ERROR, so a truncated stream ends here instead of looping.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // The message is copied before inflateEnd, while the stream that supplies it is still
            // live.
            const std::string message =
                stream.msg != nullptr ? stream.msg
                                      : (rc == Z_BUF_ERROR ? "truncated compressed text" : "corrupt compressed text");
            inflateEnd(&stream);
            return std::unexpected(message);
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Tested after each piece, so the string can pass the limit by at most one buffer, 16384
        // bytes, before the call fails.
        if (out.size() > kMaxInflatedTextBytes) {
            inflateEnd(&stream);
            return std::unexpected("decompressed text exceeds " + std::to_string(kMaxInflatedTextBytes) + " bytes");
        }
    }
    inflateEnd(&stream);
    return out;
}

// Latin-1 bytes equal their Unicode code points, so those from 0x80 up become two UTF-8 bytes:
// 0xE9 gives 0xC3 0xA9. The result may be up to twice as long as the input.
std::string latin1_to_utf8(std::span<const std::uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    for (std::uint8_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Splits "keyword\0rest"; a keyword of 1 to 79 bytes, as PNG requires.
std::optional<std::pair<std::string_view, std::span<const std::uint8_t>>> split_keyword(
    std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;  // an empty chunk's data may be a null pointer
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data.data(), 0, data.size()));
    if (nul == nullptr) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(nul - data.data());
    if (length == 0 || length > 79) return std::nullopt;
    // Both parts are views into the chunk's data and are valid only while it is. The rest starts
    // after the zero byte and may be empty.
    return std::pair{std::string_view(reinterpret_cast<const char*>(data.data()), length), data.subspan(length + 1)};
}

// Decodes what follows the keyword into UTF-8 according to the chunk's type. The compressed forms
// accept method 0, zlib's deflate, and nothing else.
base::Result<std::string> chunk_text(const TextChunk& chunk, std::span<const std::uint8_t> rest) {
    switch (chunk.kind) {
        case TextKind::Text: return latin1_to_utf8(rest);
        case TextKind::Compressed: {
            if (rest.empty() || rest[0] != 0)
                return std::unexpected(std::string("Failed to decode zTXt metadata text: unknown compression method"));
            auto text = inflate_capped(rest.subspan(1));
            RETURN_IF_ERROR_WITH(text, base::prefixed("Failed to decode zTXt metadata text: "));
            // The size limit was applied to the inflated Latin-1 bytes, before this conversion
            // lengthens them.
            return latin1_to_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        }
        case TextKind::International: {
            // flag, method, language tag\0, translated keyword\0, text
            if (rest.size() < 2) return std::unexpected(metadata_error("truncated iTXt chunk"));
            const bool compressed = rest[0] != 0;
            auto after = rest.subspan(2);
            // Steps over the language tag and the translated keyword, either of which may be empty
            // but must still have its zero byte. For "en\0\0text" the two passes leave "text".
            for (int i = 0; i < 2; ++i) {
                const auto* nul = static_cast<const std::uint8_t*>(std::memchr(after.data(), 0, after.size()));
                if (nul == nullptr) return std::unexpected(metadata_error("truncated iTXt chunk"));
                after = after.subspan(static_cast<std::size_t>(nul - after.data()) + 1);
            }
            // The method byte is not examined for uncompressed text. The bytes are taken as UTF-8
            // without being checked here.
            if (!compressed) return std::string(after.begin(), after.end());
            if (rest[1] != 0)
                return std::unexpected(std::string("Failed to decode iTXt metadata text: unknown compression method"));
            auto text = inflate_capped(after);
            RETURN_IF_ERROR_WITH(text, base::prefixed("Failed to decode iTXt metadata text: "));
            return std::move(*text);
        }
    }
    return std::string();
}

}  // namespace

base::Result<std::vector<std::uint8_t>> encode_png_with_storyboard_metadata(const Image& image,
                                                                            const StoryboardImageMetadata& metadata) {
    PngTextChunk chunk{std::string(kStoryboardMetadataKeyword), codec::to_text(metadata)};
    return encode_png_with_text(image, chunk);
}

namespace {

base::Result<std::optional<StoryboardImageMetadata>> storyboard_metadata_of(const std::vector<TextChunk>& chunks) {
    // One pass per type gives the order of preference: a tEXt match wins over an iTXt match that
    // stands earlier in the file.
    for (TextKind kind : {TextKind::Text, TextKind::International, TextKind::Compressed}) {
        for (const TextChunk& chunk : chunks) {
            if (chunk.kind != kind) continue;
            const auto parts = split_keyword(chunk.data);
            // A bad keyword fails the whole read, even in a chunk unrelated to storyboards, unless
            // a match was found before reaching it.
            if (!parts) return std::unexpected(metadata_error("invalid keyword in text chunk"));
            if (parts->first != kStoryboardMetadataKeyword) continue;
            auto text = chunk_text(chunk, parts->second);
            RETURN_IF_ERROR(text);
            // The first match is final: if its text cannot be decoded or parsed, the error is
            // returned and later chunks are not tried.
            auto metadata = codec::from_text<StoryboardImageMetadata>(*text);
            if (!metadata) return std::unexpected("Invalid storyboard metadata JSON: " + metadata.error().text());
            return std::optional<StoryboardImageMetadata>(std::move(*metadata));
        }
    }
    return std::optional<StoryboardImageMetadata>();
}

}  // namespace

base::Result<std::optional<StoryboardImageMetadata>> read_png_storyboard_metadata(std::span<const std::uint8_t> bytes) {
    ASSIGN_OR_RETURN(const std::vector<TextChunk> chunks,
                     collect_text_chunks(bytes.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                         // The guard matters because memcpy may not be given a null pointer even
                         // for zero bytes, and an empty span may hold one.
                         if (!into.empty()) std::memcpy(into.data(), bytes.data() + offset, into.size());
                         return base::Status{};
                     }));
    return storyboard_metadata_of(chunks);
}

// Neither closes the descriptor nor moves its file position, since pread takes an explicit offset.
base::Result<std::optional<StoryboardImageMetadata>> read_png_storyboard_metadata_file(int descriptor,
                                                                                       std::string_view read_failure) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return std::unexpected(std::string(read_failure) + base::os_error_text(errno));
    // The size is taken once and bounds the whole walk, so bytes appended later are ignored.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    ASSIGN_OR_RETURN(const std::vector<TextChunk> chunks,
                     collect_text_chunks(size, [&](std::uint64_t offset, std::span<std::uint8_t> into) -> base::Status {
                         std::size_t filled = 0;
                         while (filled < into.size()) {
                             // pread may return fewer bytes than asked for, so the loop goes on
                             // from filled until the span is full; a signal that interrupts it
                             // just repeats the call.
                             const ssize_t n = ::pread(descriptor, into.data() + filled, into.size() - filled,
                                                       static_cast<off_t>(offset + filled));
                             if (n < 0 && errno == EINTR) continue;
                             if (n < 0) return std::unexpected(std::string(read_failure) + base::os_error_text(errno));
                             // Shorter than when it was measured: it is being cut.
                             if (n == 0)
                                 return std::unexpected(metadata_error("unexpected end of file before image data"));
                             filled += static_cast<std::size_t>(n);
                         }
                         return {};
                     }));
    return storyboard_metadata_of(chunks);
}

}  // namespace quorvane::image
