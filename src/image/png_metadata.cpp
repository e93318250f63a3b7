#include "image/png_metadata.hpp"

#include <zlib.h>

#include <cstring>

#include "base/result.hpp"
#include "codec/codec.hpp"
#include "image/codecs.hpp"
#include "image/records_codec.hpp"

namespace quorvane::image {
namespace {

enum class TextKind { Text, International, Compressed };

struct TextChunk {
    TextKind kind;
    std::span<const std::uint8_t> data;  // the chunk's data, keyword included
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string metadata_error(std::string_view cause) {
    return "Failed to decode PNG metadata: " + std::string(cause);
}

// The chunks up to the first IDAT, checked the way a PNG decoder checks them.
base::Result<std::vector<TextChunk>> collect_text_chunks(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
        return std::unexpected(metadata_error("invalid PNG signature"));
    }
    std::vector<TextChunk> chunks;
    std::size_t at = 8;
    bool first = true;
    while (true) {
        if (bytes.size() - at < 12) return std::unexpected(metadata_error("unexpected end of file before image data"));
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length) {
            return std::unexpected(metadata_error("chunk length exceeds the file"));
        }
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        const std::uint32_t stored_crc = be32(type + 4 + length);
        if (crc32(0, type, 4 + length) != stored_crc) {
            return std::unexpected(metadata_error("CRC error in chunk " + std::string(name)));
        }
        if (first && name != "IHDR") return std::unexpected(metadata_error("first chunk is not IHDR"));
        first = false;
        if (name == "IDAT" || name == "IEND") break;
        const std::span<const std::uint8_t> data(type + 4, length);
        if (name == "tEXt") chunks.push_back({TextKind::Text, data});
        if (name == "iTXt") chunks.push_back({TextKind::International, data});
        if (name == "zTXt") chunks.push_back({TextKind::Compressed, data});
        at += 12 + length;
    }
    return chunks;
}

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
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string message =
                stream.msg != nullptr ? stream.msg
                                      : (rc == Z_BUF_ERROR ? "truncated compressed text" : "corrupt compressed text");
            inflateEnd(&stream);
            return std::unexpected(message);
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (out.size() > kMaxInflatedTextBytes) {
            inflateEnd(&stream);
            return std::unexpected("decompressed text exceeds " + std::to_string(kMaxInflatedTextBytes) + " bytes");
        }
    }
    inflateEnd(&stream);
    return out;
}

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
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data.data(), 0, data.size()));
    if (nul == nullptr) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(nul - data.data());
    if (length == 0 || length > 79) return std::nullopt;
    return std::pair{std::string_view(reinterpret_cast<const char*>(data.data()), length), data.subspan(length + 1)};
}

base::Result<std::string> chunk_text(const TextChunk& chunk, std::span<const std::uint8_t> rest) {
    switch (chunk.kind) {
        case TextKind::Text: return latin1_to_utf8(rest);
        case TextKind::Compressed: {
            if (rest.empty() || rest[0] != 0)
                return std::unexpected(std::string("Failed to decode zTXt metadata text: unknown compression method"));
            auto text = inflate_capped(rest.subspan(1));
            RETURN_IF_ERROR_WITH(text, base::prefixed("Failed to decode zTXt metadata text: "));
            return latin1_to_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        }
        case TextKind::International: {
            // flag, method, language tag\0, translated keyword\0, text
            if (rest.size() < 2) return std::unexpected(metadata_error("truncated iTXt chunk"));
            const bool compressed = rest[0] != 0;
            auto after = rest.subspan(2);
            for (int i = 0; i < 2; ++i) {
                const auto* nul = static_cast<const std::uint8_t*>(std::memchr(after.data(), 0, after.size()));
                if (nul == nullptr) return std::unexpected(metadata_error("truncated iTXt chunk"));
                after = after.subspan(static_cast<std::size_t>(nul - after.data()) + 1);
            }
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

base::Result<std::optional<StoryboardImageMetadata>> read_png_storyboard_metadata(std::span<const std::uint8_t> bytes) {
    auto chunks = collect_text_chunks(bytes);
    RETURN_IF_ERROR(chunks);
    for (TextKind kind : {TextKind::Text, TextKind::International, TextKind::Compressed}) {
        for (const TextChunk& chunk : *chunks) {
            if (chunk.kind != kind) continue;
            const auto parts = split_keyword(chunk.data);
            if (!parts) return std::unexpected(metadata_error("invalid keyword in text chunk"));
            if (parts->first != kStoryboardMetadataKeyword) continue;
            auto text = chunk_text(chunk, parts->second);
            RETURN_IF_ERROR(text);
            auto metadata = codec::from_text<StoryboardImageMetadata>(*text);
            if (!metadata) return std::unexpected("Invalid storyboard metadata JSON: " + metadata.error().text());
            return std::optional<StoryboardImageMetadata>(std::move(*metadata));
        }
    }
    return std::optional<StoryboardImageMetadata>();
}

}  // namespace quorvane::image
