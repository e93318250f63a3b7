/*
 * Checks the storyboard record that travels inside a PNG as a text chunk, both writing it with the
 * pixels and reading it back. The small helpers build chunks byte by byte, and png_with splices
 * them into a real encoded picture, so a case can choose the chunk kind, its place and its damage.
 * The two table tests go through read_metadata, which reads each picture from memory and again
 * from an open file and expects one answer. The writer tests call the encoder directly, and one of
 * them has python3 walk the chunks, so that the reader is not judged by itself alone.
 */
#include "image/png_metadata.hpp"

#include <zlib.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/source_reader.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out one chunk as length, type, data and CRC, with both numbers big-endian. The length
// counts the data alone, so 5 bytes of data give 0 0 0 5 and a chunk of 17 bytes in all. The type
// must be four characters, because the CRC below assumes that.
Bytes chunk(std::string_view type, std::string_view data) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(data.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length, hence the start at byte 4 and the 4 added
    // to the size.
    const auto crc = crc32(0, out.data() + 4, static_cast<uInt>(4 + data.size()));
    out.insert(out.end(),
               {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    return out;
}

// Compresses to a zlib stream, the form that zTXt and compressed iTXt data take. The buffer starts
// at the worst-case size; compress then leaves the real length in size, and the resize cuts off
// the unused tail, which would otherwise end up in the chunk.
std::string deflated(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(size);
    return out;
}

// The keyword and the zero byte that ends it. The count-and-character constructor is needed
// because a string built from a plain "\0" literal would be empty.
std::string key(std::string_view keyword) {
    return std::string(keyword) + std::string(1, '\0');
}
// The four zero bytes are the compression flag (0, plain text), the compression method, an empty
// language tag and an empty translated keyword. The explicit length 4 keeps them, since a plain
// literal would end at its first zero.
std::string itxt(std::string_view keyword, std::string_view text) {
    return key(keyword) + std::string("\0\0\0\0", 4) + std::string(text);
}

// A plain PNG with `early` chunks right after IHDR and `late` ones before IEND.
Bytes png_with(const std::vector<Bytes>& early, const std::vector<Bytes>& late = {}) {
    // The cuts rest on fixed sizes: the 8-byte signature and the 25-byte IHDR chunk (4 + 4 + 13 +
    // 4) end at byte 33, and the empty IEND chunk is the last 12 bytes. Chunks put in at byte 33
    // therefore come before any image data.
    Bytes base = fixture::png_of(fixture::gradient(4, 3));
    Bytes out(base.begin(), base.begin() + 33);
    for (const auto& c : early) out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), base.begin() + 33, base.end() - 12);
    for (const auto& c : late) out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), base.end() - 12, base.end());
    return out;
}

// kRecord below is this text parsed; change the two together, or each case that expects the record
// fails.
constexpr std::string_view kJson = R"({"gridRows":2,"gridCols":3,"frameNotes":["A","B"]})";
const StoryboardImageMetadata kRecord{2, 3, {"A", "B"}};

TEST(PngMetadata, WriterEmitsExactlyIhdrItxtIdatIend) {
    // The notes hold what a JSON writer can get wrong: quotes, a backslash, a line break, an empty
    // note and characters of several UTF-8 bytes.
    const StoryboardImageMetadata metadata{2, 2, {"开场 \"quoted\"\\", "line\nbreak", "", "🙂"}};
    auto bytes = encode_png_with_storyboard_metadata(fixture::noise_rgb(300, 200), metadata);
    ASSERT_TRUE(bytes) << bytes.error();

    // The chunk list as an independent reader (python3) sees it.
    test::TempDir dir;
    const auto file = dir / "sheet.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The walk starts at byte 8, after the signature, and steps 12 + n bytes per chunk. It checks
    // each CRC and prints the types in file order; for IHDR it adds bytes 8 and 9 of the data, the
    // bit depth and colour type that follow width and height.
    const std::string script =
        "import struct,sys,zlib\n"
        "d=open(sys.argv[1],'rb').read();i=8;out=[]\n"
        "while i<len(d):\n"
        " n,=struct.unpack('>I',d[i:i+4]);t=d[i+4:i+8].decode();body=d[i+8:i+8+n]\n"
        " assert zlib.crc32(d[i+4:i+8+n])==struct.unpack('>I',d[i+8+n:i+12+n])[0]\n"
        " out.append(t+(':'+str(body[8])+str(body[9]) if t=='IHDR' else ''));i+=12+n\n"
        "print(' '.join(out))\n";
    // The quoted 'PY' marker stops the shell from expanding anything in the script.
    const std::string command = "python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\" " + file.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    // A failed assert in the script ends it before its only print, so a wrong CRC shows up here as
    // no line to read.
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::string chunks(line);
    while (!chunks.empty() && chunks.back() == '\n') chunks.pop_back();
    // 8-bit depth, colour type 6; then one iTXt; then only IDAT up to IEND.
    ASSERT_TRUE(chunks.starts_with("IHDR:86 iTXt IDAT")) << chunks;
    ASSERT_TRUE(chunks.ends_with("IDAT IEND")) << chunks;
    EXPECT_EQ(chunks.find("tEXt"), std::string::npos);

    auto read = read_png_storyboard_metadata(*bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, metadata);
    auto pixels = decode_image(*bytes);
    ASSERT_TRUE(pixels);
    // The file stores RGBA, so the RGB source is widened before comparing. This also needs
    // noise_rgb to give the same pixels on both calls.
    EXPECT_EQ(*pixels, to_rgba8(fixture::noise_rgb(300, 200)));
}

// Zero counts and an empty list are written out, not dropped, and the text stands uncompressed in
// the file, which is why a plain search finds it.
TEST(PngMetadata, EmptyRecordRoundTrips) {
    auto bytes = encode_png_with_storyboard_metadata(fixture::gradient(1, 1), {});
    ASSERT_TRUE(bytes);
    const std::string text = fixture::text_of(*bytes);
    EXPECT_NE(text.find(R"({"gridRows":0,"gridCols":0,"frameNotes":[]})"), std::string::npos);
    EXPECT_EQ(*read_png_storyboard_metadata(*bytes), StoryboardImageMetadata{});
}

// The metadata read from the bytes, checked against the read of the same
// bytes as an open file (which holds only the text chunks): the same answer
// or the same error.
base::Result<std::optional<StoryboardImageMetadata>> read_metadata(const Bytes& png) {
    auto from_bytes = read_png_storyboard_metadata(png);
    test::TempDir dir;
    const auto path = dir.path() / "read.png";
    test::write_file(path, fixture::text_of(png));
    auto opened = open_image_source(path.string());
    EXPECT_TRUE(opened) << opened.error();
    // The checks above are EXPECT because ASSERT cannot be used in a function that returns a
    // value, so the missing file has to be handled by hand before it is dereferenced.
    if (!opened || !opened->file) return from_bytes;
    auto from_file = read_png_storyboard_metadata_file(opened->file->descriptor(), kLocalReadFailure);
    EXPECT_EQ(from_file.has_value(), from_bytes.has_value());
    if (from_file && from_bytes) {
        EXPECT_EQ(*from_file, *from_bytes);
    } else if (!from_file && !from_bytes) {
        EXPECT_EQ(from_file.error(), from_bytes.error());
    }
    return from_bytes;
}

// A chunk larger than the pieces a file is checked in.
const std::string kLargeChunk(200'000, 'x');

TEST(PngMetadata, ChunkKindsAndPlacement) {
    const std::string other = R"({"gridRows":9,"gridCols":9,"frameNotes":[]})";
    struct Case {
        const char* name;
        Bytes png;
        std::optional<StoryboardImageMetadata> expected;
    };
    // The kind of chunk decides, not the order: tEXt beats iTXt, and iTXt beats zTXt, even when
    // the loser comes first. The losing chunk carries the 9 by 9 record, so a wrong choice shows
    // as wrong numbers.
    const Case cases[] = {
        {"tEXt wins over an earlier iTXt",
         png_with({chunk("iTXt", itxt(kStoryboardMetadataKeyword, other)),
                   chunk("tEXt", key(kStoryboardMetadataKeyword) + std::string(kJson))}),
         kRecord},
        {"compressed iTXt",
         png_with({chunk("iTXt", key(kStoryboardMetadataKeyword) + std::string("\1\0\0\0", 4) + deflated(kJson))}),
         kRecord},
        {"zTXt", png_with({chunk("zTXt", key(kStoryboardMetadataKeyword) + std::string(1, '\0') + deflated(kJson))}),
         kRecord},
        {"iTXt before zTXt",
         png_with({chunk("zTXt", key(kStoryboardMetadataKeyword) + std::string(1, '\0') + deflated(other)),
                   chunk("iTXt", itxt(kStoryboardMetadataKeyword, kJson))}),
         kRecord},
        {"after IDAT is not seen", png_with({}, {chunk("tEXt", key(kStoryboardMetadataKeyword) + std::string(kJson))}),
         std::nullopt},
        {"keyword in other case", png_with({chunk("tEXt", key("nimbrellametadata") + std::string(kJson))}),
         std::nullopt},
        {"no chunk", png_with({}), std::nullopt},
        {"after a large private chunk",
         png_with({chunk("prVt", kLargeChunk), chunk("tEXt", key(kStoryboardMetadataKeyword) + std::string(kJson))}),
         kRecord},
    };
    // A PNG without a record is a success holding nullopt, not an error, so the ASSERT holds for
    // those rows too.
    for (const auto& c : cases) {
        auto read = read_metadata(c.png);
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(PngMetadata, Failures) {
    // One byte over the cap. A run of spaces compresses to very little, so the chunk is small and
    // only the inflated size can give it away.
    std::string bomb(kMaxInflatedTextBytes + 1, ' ');
    Bytes damaged = png_with({chunk("tEXt", key(kStoryboardMetadataKeyword) + std::string(kJson))});
    damaged[40] ^= 0x20;  // inside the tEXt data: the CRC no longer matches
    Bytes damaged_large = png_with({chunk("prVt", kLargeChunk)});
    // The chunk's data starts at byte 41, so this flips a bit 150,000 bytes into its 200,000. The
    // CRC has to be carried across the whole chunk to notice it.
    damaged_large[33 + 8 + 150'000] ^= 0x01;  // in the private chunk's third piece
    Bytes cut = png_with({chunk("tEXt", key(kStoryboardMetadataKeyword) + std::string(kJson))});
    // Length and type end at byte 41, which leaves 4 bytes of data, far fewer than the length
    // promises.
    cut.resize(45);
    struct Case {
        const char* name;
        Bytes png;
        std::string prefix;
    };
    const Case cases[] = {
        {"not a PNG", fixture::jpeg_of(fixture::gradient(4, 4)), "Failed to decode PNG metadata: "},
        {"damaged chunk", damaged, "Failed to decode PNG metadata: "},
        {"damaged large chunk", damaged_large, "Failed to decode PNG metadata: CRC error in chunk prVt"},
        {"cut inside a chunk", cut, "Failed to decode PNG metadata: chunk length exceeds the file"},
        {"signature only", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
         "Failed to decode PNG metadata: unexpected end of file before image data"},
        {"empty", Bytes{}, "Failed to decode PNG metadata: invalid PNG signature"},
        {"invalid JSON", png_with({chunk("tEXt", key(kStoryboardMetadataKeyword) + "{nope")}),
         "Invalid storyboard metadata JSON: "},
        {"missing frameNotes",
         png_with({chunk("tEXt", key(kStoryboardMetadataKeyword) + R"({"gridRows":1,"gridCols":1})")}),
         "Invalid storyboard metadata JSON: missing field `frameNotes`"},
        {"zTXt beyond the cap",
         png_with({chunk("zTXt", key(kStoryboardMetadataKeyword) + std::string(1, '\0') + deflated(bomb))}),
         "Failed to decode zTXt metadata text: decompressed text exceeds 8388608 bytes"},
        {"broken compressed iTXt",
         png_with({chunk("iTXt", key(kStoryboardMetadataKeyword) + std::string("\1\0\0\0", 4) + "xx")}),
         "Failed to decode iTXt metadata text: "},
        // An empty text chunk with its right CRC is read as empty, not as
        // damaged: it has no keyword.
        {"empty tEXt chunk", png_with({chunk("tEXt", "")}),
         "Failed to decode PNG metadata: invalid keyword in text chunk"},
        {"empty zTXt chunk", png_with({chunk("zTXt", "")}),
         "Failed to decode PNG metadata: invalid keyword in text chunk"},
        {"damaged empty tEXt chunk",
         [] {
             Bytes png = png_with({chunk("tEXt", "")});
             // With no data, the CRC follows the type directly, at byte 41.
             png[33 + 8] ^= 0x01;  // its CRC
             return png;
         }(),
         "Failed to decode PNG metadata: CRC error in chunk tEXt"},
    };
    for (const auto& c : cases) {
        auto read = read_metadata(c.png);
        ASSERT_FALSE(read) << c.name;
        // Only the start is compared, as several rows leave the detail after the colon open.
        EXPECT_TRUE(read.error().starts_with(c.prefix)) << c.name << ": " << read.error();
    }
}

}  // namespace
}  // namespace quorvane::image
