/*
 * Builds zip archives in memory, unpacks them into a staging folder and checks the files, modes
 * and error texts that result. After the entry name rules, the tests cover ordinary unpacking,
 * then names and file types that are refused, and then limits on total size, compression method
 * and decoder dictionary. The last group edits archive bytes by hand with the helpers in the
 * hostile namespace, so that headers contradict each other, and expects the whole archive to be
 * refused before anything is written. Offsets in those edits follow from the entry names and
 * sizes, so changing an entry means recomputing them.
 */
#include "runtime_packages/extract.hpp"

#include <lzma.h>
#include <zlib.h>

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime_packages/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;
using test_zip::Entry;
using test_zip::Method;

TEST(RuntimePackageEntryPath, FollowsTheWindowsNameRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> path;  // none: unsafe
    };
    // Backslashes count as separators and empty or "." parts drop out, so "bin\\\\sub/./x" becomes
    // bin/sub/x. Any ".." part is refused, even in "bin/..", which would stay inside, and so is a
    // name that leaves no part at all.
    const Case cases[] = {
        {"bin/ffmpeg", "bin/ffmpeg"},
        {"./bin/ffmpeg", "bin/ffmpeg"},
        {"bin//ffmpeg", "bin/ffmpeg"},
        {"bin\\ffmpeg", "bin/ffmpeg"},
        {"bin\\\\sub/./x", "bin/sub/x"},
        {"bin/", "bin"},
        {"a/C:x", "a/C:x"},  // a drive prefix only counts at the start
        {"../evil.dll", std::nullopt},
        {"bin/../../evil.dll", std::nullopt},
        {"bin/..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\evil.dll", std::nullopt},
        {"C:evil.dll", std::nullopt},
        {"C:/evil.dll", std::nullopt},
        {"c:\\evil.dll", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"//server/share/x", std::nullopt},
        {"./", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto path = runtime_package_entry_path(c.name);
        if (c.path) {
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(*path, fs::path(std::string(*c.path))) << c.name;
        } else {
            // The message is evaluated only when the check fails, which is when path holds a
            // value, so the dereference is valid.
            EXPECT_FALSE(path) << c.name << " gave " << path->string();
        }
    }
}

class ExtractArchive : public ::testing::Test {
protected:
    // Declared first because archive and target are initialised from it, and members are built in
    // the order of their declaration.
    test::TempDir dir;
    fs::path archive = dir / "package.zip";
    fs::path target = dir / "staging";

    // Writes the archive and makes the staging folder but does not empty it, so a test that calls
    // this in a loop removes the folder itself.
    base::Status extract(const std::vector<Entry>& entries, const ExtractOptions& options = {}) {
        test::write_file(archive, test_zip::make_zip(entries));
        fs::create_directories(target);
        return extract_runtime_package_archive(archive, target, options);
    }
    static unsigned mode_of(const fs::path& path) {
        // lstat describes the entry itself rather than what a link leads to. The mask keeps the
        // set-id and sticky bits, so one that survived would show in the comparison.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Everything below the scratch folder other than the archive and staging.
    std::vector<fs::path> outside_staging() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path() == archive) continue;
            // Relative to staging, a file inside gives "bin/x" and is skipped, while one beside it
            // gives "../evil.txt" and is listed.
            auto rel = entry.path().lexically_relative(target);
            if (!rel.empty() && *rel.begin() != "..") continue;
            if (entry.path() != target) out.push_back(entry.path());
        }
        return out;
    }
};

TEST_F(ExtractArchive, ReadsEveryCompressionMethod) {
    std::string big;
    // Gives 228,890 bytes of text, enough for the decoders to work through far more than a single
    // short read; the one-byte and empty entries cover the other end.
    for (int i = 0; i < 20000; ++i) big += "frame " + std::to_string(i) + "\n";
    for (Method method : {Method::Stored, Method::Deflate, Method::Bzip2, Method::Lzma, Method::Xz, Method::Zstd}) {
        SCOPED_TRACE(static_cast<int>(method));
        // Clears the previous method's output, which would otherwise satisfy the checks even if
        // nothing was unpacked.
        fs::remove_all(target);
        auto done = extract({{"bin/data.txt", big, method}, {"short.txt", "a", method}, {"empty.txt", ""}});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test::read_file(target / "bin/data.txt"), big);
        EXPECT_EQ(test::read_file(target / "short.txt"), "a");
        EXPECT_EQ(fs::file_size(target / "empty.txt"), 0u);
    }
}

TEST_F(ExtractArchive, MakesFoldersAndModesWithoutTheArchiveSaying) {
    const std::string_view programs[] = {"bin/ffmpeg", "bin/ffprobe"};
    ExtractOptions options;
    options.executables = programs;
    // No entry exists for bin or lib, so the unpacker must make those parents itself. The modes
    // come down to two: 0755 for a listed program or an entry with execute bits, 0644 for the
    // rest, so 0600 on ffprobe becomes 0755 and 0666 on readme becomes 0644.
    auto done = extract({{"bin/ffmpeg", "elf", Method::Deflate, 0100644},
                         {"bin\\ffprobe", "elf2", Method::Stored, 0100600},
                         {"lib/tool.sh", "#!/bin/sh", Method::Stored, 0104775},  // set-id bits dropped
                         {"docs/", "", Method::Stored, 040755},
                         {"docs/readme", "r", Method::Stored, 0100666}},
                        options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mode_of(target / "bin/ffmpeg"), 0755u);
    // The entry is spelled with a backslash, so the list of executables must be matched against
    // the cleaned path.
    EXPECT_EQ(mode_of(target / "bin/ffprobe"), 0755u);
    EXPECT_EQ(test::read_file(target / "bin/ffprobe"), "elf2");
    EXPECT_EQ(mode_of(target / "lib/tool.sh"), 0755u);
    EXPECT_EQ(mode_of(target / "docs/readme"), 0644u);
    EXPECT_TRUE(fs::is_directory(target / "docs"));
}

TEST_F(ExtractArchive, APipeEntryComesOutAsAPlainFile) {
    // The zip reader reports a pipe's mode as a regular file's: no pipe is made.
    ASSERT_TRUE(extract({{"fifo", "data", Method::Stored, 010644}}));
    // Uses symlink_status so that a link to a regular file would not pass as one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "fifo")));
}

TEST_F(ExtractArchive, LaterEntryOfTheSameTargetWins) {
    // The two names differ as text but both clean to a.txt, so the second entry must replace the
    // file the first one wrote.
    auto done = extract({{"a.txt", "first"}, {"./a.txt", "second"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_file(target / "a.txt"), "second");
}

TEST_F(ExtractArchive, EmptyArchiveUnpacksToNothing) {
    ASSERT_TRUE(extract({}));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ExtractArchive, UnsafeEntriesStopTheUnpackingAndWriteNothingOutside) {
    struct Case {
        Entry bad;
    };
    // The first five have bad names. The last three have harmless names but a Unix mode that makes
    // them links (0120777) or a character device (020644), so the type is judged as well as the
    // path.
    const Case cases[] = {
        {{"../evil.txt", "x"}},
        {{"bin/../../evil.txt", "x"}},
        {{"/tmp/evil.txt", "x"}},
        {{"C:evil.txt", "x"}},
        {{"./", ""}},
        {{"link", "../outside", Method::Stored, 0120777}},
        {{"bin/link", "/etc/passwd", Method::Stored, 0120777}},
        {{"device", "", Method::Stored, 020644}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad.name);
        fs::remove_all(target);
        // The bad entry sits between two good ones: the first shows that earlier output stays, the
        // last that nothing after the refusal is unpacked.
        auto done = extract({{"first.txt", "kept"}, c.bad, {"after.txt", "never"}});
        ASSERT_FALSE(done);
        // The error quotes the name as the archive spells it, not the cleaned path.
        EXPECT_EQ(done.error(), "runtime package contains unsafe path: " + c.bad.name);
        EXPECT_EQ(test::read_file(target / "first.txt"), "kept");
        EXPECT_FALSE(fs::exists(target / "after.txt"));
        EXPECT_EQ(outside_staging(), std::vector<fs::path>{});
        for (const auto& entry : fs::recursive_directory_iterator(target))
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
}

TEST_F(ExtractArchive, BadChecksumInTheThirdEntryFailsThatFile) {
    auto done =
        extract({{"one", "1"}, {"two", "2"}, {"three", std::string(5000, 'z'), Method::Deflate, 0100644, true}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(
        done.error().starts_with("failed to extract runtime package file " + (target / "three").string() + ": "))
        << done.error();
}

TEST_F(ExtractArchive, RefusesAnArchiveThatExpandsPastTheBound) {
    ExtractOptions options;
    options.max_total_bytes = 1000;
    // Each entry fits the bound of 1000 by itself, but 600 + 600 = 1200 does not, so the count
    // must run across entries and the error falls on b.
    auto done = extract({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, options);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "failed to extract runtime package file " + (target / "b").string() +
                                ": archive expands beyond 1000 bytes");
}

TEST_F(ExtractArchive, ReportsAMissingOrBrokenArchive) {
    auto missing = extract_runtime_package_archive(dir / "none.zip", target);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to open runtime package archive: No such file or directory"))
        << missing.error();
    test::write_file(archive, "this is not a zip archive at all");
    // The staging folder exists for this second half, so the failure can come only from the
    // content of the archive.
    fs::create_directories(target);
    auto broken = extract_runtime_package_archive(archive, target);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("failed to read runtime package")) << broken.error();
}

// Only methods whose decoder's memory the check knows are unpacked: a PPMd
// member (whose model may take 256 MiB) or a method the check does not know
// is refused by name before anything is decoded or written, even behind a
// member that would unpack.
TEST_F(ExtractArchive, RefusesAMethodWhoseDecoderMemoryIsUnknown) {
    // PPMd in zip: order 16, a 256 MiB model, then data the check never reads.
    const std::string ppmd_stream = std::string("\x0f\xff", 2) + std::string(64, '\x5a');
    struct Case {
        const char* name;
        Method method;
        std::string error;
    };
    const Case cases[] = {
        {"PPMd", Method::Ppmd,
         "runtime package entry model.bin is refused: its data is packed with compression method 98 (PPMd), "
         "which is not unpacked here"},
        {"unknown", Method::Other,
         "runtime package entry model.bin is refused: its data is packed with compression method 77, which is "
         "not unpacked here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::create_directories(target);
        // The second argument supplies ready-made packed data by position, so model.bin carries
        // the PPMd bytes above instead of encoded content.
        test::write_file(archive, test_zip::make_zip({{"first.txt", "kept out", Method::Deflate},
                                                      {"model.bin", std::string(4096, 'm'), c.method}},
                                                     {"", ppmd_stream}));
        auto result = extract_runtime_package_archive(archive, target);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // first.txt comes earlier and could be unpacked, so an empty folder proves that all
        // members are checked before the first is written.
        EXPECT_TRUE(fs::is_empty(target));
    }
}

// The dictionary an LZMA or xz entry declares is judged before a byte is
// decoded: one past the bound stops the unpacking with the entry, its method
// and the size named, and nothing is written.
TEST_F(ExtractArchive, RefusesADecoderDictionaryPastTheBound) {
    const std::string zeros(1 << 16, '\0');
    // The first entry's data follows its 30-byte local header and its name.
    const auto patched = [&](Method method, const std::function<void(std::string&, std::size_t)>& patch) {
        std::string zip = test_zip::make_zip({{"big", zeros, method}, {"small", "s", Method::Deflate}});
        // "big" has three letters, so its data begins at byte 33. The patch must run before any
        // prefix is added to the archive, as that shifts every offset.
        patch(zip, 30 + 3);
        return zip;
    };
    const auto lzma_dictionary = [](std::uint32_t size) {
        return [size](std::string& zip, std::size_t data) {
            // An LZMA member in a zip starts with two version bytes, two length bytes and one
            // property byte, so the dictionary size follows at offset 5, lowest byte first:
            // 0x04000001 is stored as 01 00 00 04.
            for (int i = 0; i < 4; ++i) zip[data + 5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        };
    };
    // LZMA2's one property byte: 29 stands for 3 << 25 (96 MiB).
    const auto xz_dictionary = [](unsigned char bits) {
        return [bits](std::string& zip, std::size_t data) {
            // Looks for the LZMA2 filter id 0x21 with its property length 1, starting after the
            // 12-byte stream header; the dictionary byte comes right behind them.
            const std::size_t filter = zip.find(std::string("\x21\x01", 2), data + 12);
            // A failed ASSERT returns only from this lambda, which must therefore return void; the
            // test itself goes on.
            ASSERT_NE(filter, std::string::npos);
            zip[filter + 2] = static_cast<char>(bits);
        };
    };
    struct Case {
        const char* name;
        std::string zip;
        std::uint64_t bound;
        std::optional<std::string> error;  // none: unpacked
    };
    // 67108864 is 64 << 20, the value these cases expect kMaxDictionaryBytes to have.
    const std::string over = ", more than the 67108864 bytes allowed";
    // The bound itself is allowed: 64 << 20 unpacks and one byte more is refused. For xz, property
    // 40 stands for 4294967295 bytes. The stub case is prefixed after patching, so the reader must
    // find the member although its offsets are shifted by 100.
    const Case cases[] = {
        {"LZMA, 4 GiB", patched(Method::Lzma, lzma_dictionary(0xFFFFFFFF)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 4294967295 bytes" + over},
        {"LZMA, 4 GiB, behind a stub the reader skips",
         std::string(100, '\xff') + patched(Method::Lzma, lzma_dictionary(0xFFFFFFFF)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 4294967295 bytes" + over},
        {"LZMA, one past", patched(Method::Lzma, lzma_dictionary((64u << 20) + 1)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 67108865 bytes" + over},
        {"LZMA, at the bound", patched(Method::Lzma, lzma_dictionary(64u << 20)), kMaxDictionaryBytes, std::nullopt},
        {"xz, 96 MiB", patched(Method::Xz, xz_dictionary(29)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its xz data declares a dictionary of 100663296 bytes" + over},
        {"xz, 4 GiB", patched(Method::Xz, xz_dictionary(40)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its xz data declares a dictionary of 4294967295 bytes" + over},
        // What the encoder itself wrote (8 MiB at preset 6), under a lower bound.
        {"LZMA as encoded", patched(Method::Lzma, [](std::string&, std::size_t) {}), 1 << 20,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 8388608 bytes, more than "
         "the 1048576 bytes allowed"},
        {"xz as encoded", patched(Method::Xz, [](std::string&, std::size_t) {}), 1 << 20,
         "runtime package entry big is refused: its xz data declares a dictionary of 8388608 bytes, more than the "
         "1048576 bytes allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::create_directories(target);
        test::write_file(archive, c.zip);
        ExtractOptions options;
        options.max_dictionary_bytes = c.bound;
        auto result = extract_runtime_package_archive(archive, target, options);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            // Comparing the content shows that the patched dictionary size did not disturb the
            // decoding, as the data itself was left unchanged.
            EXPECT_EQ(test::read_file(target / "big"), zeros);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
        EXPECT_TRUE(fs::is_empty(target));
    }
}

// What the check judges is what the unpacker decodes: the method and sizes of
// each member's local header, every entry of the central directory and every
// block of an xz member. An archive where they differ is refused whole, before
// a byte is decoded.
namespace hostile {

// Overwrites two bytes in place, lowest first as zip stores its numbers: 0x0102 becomes 02 01. The
// position must lie inside the string.
void set16(std::string& zip, std::size_t at, std::uint16_t value) {
    zip[at] = static_cast<char>(value & 0xFF);
    zip[at + 1] = static_cast<char>(value >> 8);
}
void set32(std::string& zip, std::size_t at, std::uint32_t value) {
    // The low half goes first, which keeps the whole value little-endian.
    set16(zip, at, static_cast<std::uint16_t>(value & 0xFFFF));
    set16(zip, at + 2, static_cast<std::uint16_t>(value >> 16));
}
// Where the n-th central directory entry, or the end record, starts.
std::size_t central_entry(const std::string& zip, int n) {
    // Counts from 0, and n must be lower than the number of entries. The search goes by signature
    // alone, so the packed data must not contain these four bytes.
    std::size_t at = zip.find("PK\x01\x02");
    for (int i = 0; i < n; ++i) at = zip.find("PK\x01\x02", at + 4);
    return at;
}
std::size_t end_record(const std::string& zip) {
    // Searches from the back, since the end record is the last structure in the archive.
    return zip.rfind("PK\x05\x06");
}
// The dictionary of the LZMA member whose data starts at `data`.
void lzma_dictionary(std::string& zip, std::size_t data, std::uint32_t size) {
    // The same offset as in the dictionary test above: four bytes of version and length, then one
    // property byte.
    set32(zip, data + 5, size);
}

// Appends at the end, unlike set32, which overwrites bytes that are already there.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Covers everything from `from` to the current end, so it must be called right after the last byte
// it protects, padding included.
void put_crc(std::string& out, std::size_t from) {
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(out.data() + from), static_cast<uInt>(out.size() - from))));
}
// Pads relative to the start of the structure rather than the start of the string.
void pad4(std::string& out, std::size_t from) {
    while ((out.size() - from) % 4 != 0) out.push_back('\0');
}

// An xz stream of two blocks, each one stored LZMA2 chunk of one byte, the
// second block's dictionary given as LZMA2's property byte. The index lists
// both blocks, or only one whose sizes cover both.
std::string xz_two_blocks(unsigned char second_dictionary, bool index_hides_second) {
    // The literal is split because "\xFD7" would be read as one longer hex escape, and the length
    // is given because the last of the six magic bytes is zero.
    std::string out(
        "\xFD"
        "7zXZ\0",
        6);
    out += std::string("\0\0", 2);  // no check
    // The checksum covers only the two flag bytes, not the magic before them. The stream header is
    // then 6 + 2 + 4 = 12 bytes.
    put_crc(out, 6);
    const auto block = [&](unsigned char dictionary, char byte) {
        const std::size_t start = out.size();
        // The size byte 2 stands for (2 + 1) * 4 = 12 header bytes: five bytes here, three of
        // padding and a four-byte checksum. One filter follows, LZMA2, with one property byte.
        out += std::string("\x02\x00\x21\x01", 4);
        out.push_back(static_cast<char>(dictionary));
        pad4(out, start);
        put_crc(out, start);
        // Control byte 1 starts an unpacked chunk, and the two size bytes hold the length minus
        // one, so zero means one byte. The zero appended after the data ends the LZMA2 stream.
        out += std::string("\x01\x00\x00", 3);
        out.push_back(byte);
        out.push_back('\0');
        // Taken before the padding because the index records sizes without it: 12 + 5 = 17, while
        // the block occupies 20.
        const std::size_t unpadded = out.size() - start;
        pad4(out, start);
        return unpadded;
    };
    const std::size_t first = block(0, 'x');
    const std::size_t second = block(second_dictionary, 'y');
    const std::size_t index = out.size();
    out.push_back('\0');
    if (index_hides_second) {
        out += std::string("\x01", 1);
        // One record that spans both blocks: 17 + 3 bytes of padding + 17 = 37, which rounds up to
        // the 40 bytes the two really take, with 2 unpacked bytes in all. A reader that trusts the
        // index then sees a single block.
        out.push_back(static_cast<char>(first + 3 + second));
        out.push_back('\x02');
    } else {
        out += std::string("\x02", 1);
        out.push_back(static_cast<char>(first));
        out.push_back('\x01');
        // All these sizes are below 128, so each fits in one byte of the format's variable-length
        // numbers.
        out.push_back(static_cast<char>(second));
        out.push_back('\x01');
    }
    pad4(out, index);
    put_crc(out, index);
    const std::size_t footer = out.size();
    // The footer stores the index length in units of four bytes, less one: the 8-byte index gives
    // 1, the 12-byte one gives 2.
    put32(out, static_cast<std::uint32_t>((footer - index) / 4 - 1));
    out += std::string("\0\0", 2);
    // The checksum stands before the six bytes it covers, so they are written first and it is then
    // inserted in front of them.
    out.insert(footer, [&] {
        std::string part = out.substr(footer, 6);
        std::string crc;
        put32(crc, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(part.data()), 6)));
        return crc;
    }());
    out += "YZ";
    return out;
}

// Many small blocks, as a threaded encoder writes them.
std::string xz_many_blocks(const std::string& data) {
    // The braces zero all fields, including the reserved ones, before the few that matter are set.
    lzma_mt options{};
    options.threads = 1;
    // Starts a new block after every 4096 bytes of input, which is what makes even a short text
    // produce several blocks.
    options.block_size = 4096;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC32;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) return {};
    // Leaves 64 KiB beyond the input for headers and index, so that a single call can write the
    // whole stream.
    std::string out(data.size() + (1 << 16), '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    const lzma_ret done = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    // Any other result, such as a full output buffer, gives an empty string, which the caller
    // asserts against.
    return done == LZMA_STREAM_END ? out : std::string();
}

}  // namespace hostile

TEST_F(ExtractArchive, RefusesAnArchiveWhoseHeadersDisagreeWithWhatTheCheckJudged) {
    const std::string zeros(1 << 16, '\0');
    const auto lzma_first = [&] {
        return test_zip::make_zip({{"big", zeros, Method::Lzma}, {"small", "s", Method::Deflate}});
    };
    const std::string over = ", more than the 67108864 bytes allowed";
    struct Case {
        const char* name;
        std::string zip;
        std::optional<std::string> error;  // none: unpacked, "xy" holding `content`
        std::string content = {};
    };
    std::vector<Case> cases;
    {
        // The directory says stored; the local header, which the unpacker
        // decodes by, says LZMA with a 4 GiB dictionary.
        std::string zip = lzma_first();
        hostile::lzma_dictionary(zip, 30 + 3, 0xFFFFFFFF);
        // The method stands at offset 10 of a central directory entry. Only that copy is changed,
        // so the local header still says 14.
        hostile::set16(zip, hostile::central_entry(zip, 0) + 10, 0);
        cases.push_back({"central stored, local LZMA", zip,
                         "runtime package entry big is refused: its local header names compression method 14, its "
                         "central directory entry method 0"});
    }
    {
        std::string zip = test_zip::make_zip({{"big", zeros, Method::Stored}});
        hostile::set16(zip, hostile::central_entry(zip, 0) + 10, 14);
        cases.push_back({"central LZMA, local stored", zip,
                         "runtime package entry big is refused: its local header names compression method 0, its "
                         "central directory entry method 14"});
    }
    {
        std::string zip = test_zip::make_zip({{"big", zeros, Method::Stored}});
        // Offset 24 holds the unpacked size. The local header keeps 65536, and the two disagree on
        // that number alone.
        hostile::set32(zip, hostile::central_entry(zip, 0) + 24, 1000);
        cases.push_back({"sizes", zip,
                         "runtime package entry big is refused: its local header gives 65536 bytes packed to 65536, "
                         "its central directory entry 65536 to 1000"});
    }
    {
        // A 4 GiB LZMA member behind the count the end record gives.
        std::string zip = test_zip::make_zip({{"a", "first", Method::Stored}, {"big", zeros, Method::Lzma}});
        // The first member takes 30 + 1 + 5 = 36 bytes, and the second one's header and name
        // another 33, so its data starts at byte 69.
        hostile::lzma_dictionary(zip, 30 + 1 + 5 + 30 + 3, 0xFFFFFFFF);
        for (std::uint16_t count : {0, 1}) {
            std::string counted = zip;
            // The end record gives the number of entries twice, for this disk at offset 8 and in
            // total at offset 10. Both are changed so that they agree with each other and only
            // contradict the directory, which holds two.
            hostile::set16(counted, hostile::end_record(counted) + 8, count);
            hostile::set16(counted, hostile::end_record(counted) + 10, count);
            cases.push_back({"past the count", counted,
                             "failed to read runtime package archive: its central directory holds more entries than "
                             "the " +
                                 std::to_string(count) + " its end record counts"});
        }
    }
    {
        std::string zip = test_zip::make_zip({{"xy", "xy", Method::Xz}}, {hostile::xz_two_blocks(40, true)});
        cases.push_back({"xz block hidden from the index", zip,
                         "runtime package entry xy is refused: its xz data declares a dictionary of 4294967295 "
                         "bytes" +
                             over});
        cases.push_back({"xz second block listed",
                         test_zip::make_zip({{"xy", "xy", Method::Xz}}, {hostile::xz_two_blocks(40, false)}),
                         "runtime package entry xy is refused: its xz data declares a dictionary of 4294967295 "
                         "bytes" +
                             over});
        // The same layout with a property byte of 0, a 4096-byte dictionary, must unpack, which
        // shows that two blocks as such are not the reason for the refusals above.
        cases.push_back({"xz two small blocks",
                         test_zip::make_zip({{"xy", "xy", Method::Xz}}, {hostile::xz_two_blocks(0, false)}),
                         std::nullopt, "xy"});
    }
    std::string text;
    // 10007 is prime, so the 3000 numbers all differ: 0, 7919, 5831 and so on. The text has at
    // least 21000 bytes and so fills six or more blocks.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const std::string many = hostile::xz_many_blocks(text);
    ASSERT_FALSE(many.empty());
    cases.push_back({"xz of many blocks", test_zip::make_zip({{"xy", text, Method::Xz}}, {many}), std::nullopt, text});
    {
        // The stream before the extra bytes is the one that unpacks in the previous case, so they
        // alone must cause the refusal.
        std::string trailing = many + "junk";
        cases.push_back({"xz with bytes after its stream", test_zip::make_zip({{"xy", text, Method::Xz}}, {trailing}),
                         "runtime package entry xy is refused: its xz data is not readable xz"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::create_directories(target);
        test::write_file(archive, c.zip);
        // Uses the default options, so the 64 MiB dictionary bound is the one in force.
        auto result = extract_runtime_package_archive(archive, target);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(target / "xy"), c.content);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
        // Several cases have a member that could be unpacked, so an empty folder shows that the
        // archive is refused as a whole.
        EXPECT_TRUE(fs::is_empty(target));
    }
}

// Members come out whatever order the central directory lists them in: the
// unpacker meets them in the order of their data.
TEST_F(ExtractArchive, ReadsADirectoryListedInAnotherOrderThanItsData) {
    std::string zip = test_zip::make_zip({{"a", "first", Method::Stored}, {"b", "second!", Method::Deflate}});
    const std::size_t one = hostile::central_entry(zip, 0);
    const std::size_t two = hostile::central_entry(zip, 1);
    const std::size_t end = hostile::end_record(zip);
    // Swaps the two directory entries while the members' data stays in place. The directory keeps
    // its start and total size, and each entry still holds its own offset, so nothing else needs
    // changing.
    zip = zip.substr(0, one) + zip.substr(two, end - two) + zip.substr(one, two - one) + zip.substr(end);
    test::write_file(archive, zip);
    fs::create_directories(target);
    auto done = extract_runtime_package_archive(archive, target);
    ASSERT_TRUE(done) << done.error();
    // The contents differ, so data handed out under the wrong name would be noticed.
    EXPECT_EQ(test::read_file(target / "a"), "first");
    EXPECT_EQ(test::read_file(target / "b"), "second!");
}

}  // namespace
}  // namespace quorvane::runtime_packages
