// Large pictures and files through the real executable: the core's peak
// resident memory (VmHWM) stays within the decoding budget plus a margin,
// whatever the page asks at once, and every call answers. Pictures are made
// here, row by row, so that none is ever held whole by the test either.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "support/child_process.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::image_memory {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A PNG of one colour written as it is compressed: "rgb", "rgba" (8-bit) or
// "grey1" (1-bit grey).
constexpr std::string_view kPngWriter = R"(
import struct, sys, zlib
path, w, h, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if kind == 'rgb':
    depth, colour, row = 8, 2, b'\x00' + bytes([200, 120, 40]) * w
elif kind == 'rgba':
    depth, colour, row = 8, 6, b'\x00' + bytes([200, 120, 40, 255]) * w
else:
    depth, colour, row = 1, 0, b'\x00' + b'\xaa' * ((w + 7) // 8)
def chunk(f, kind, data):
    f.write(struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data)))
with open(path, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n')
    chunk(f, b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, 0))
    z, out = zlib.compressobj(6), bytearray()
    for _ in range(h):
        out += z.compress(row)
        if len(out) > 1 << 20:
            chunk(f, b'IDAT', bytes(out))
            out = bytearray()
    out += z.flush()
    chunk(f, b'IDAT', bytes(out))
    chunk(f, b'IEND', b'')
)";

// A small file of a huge picture, all zero: 1-bit grey or 1-bit palette,
// with a tRNS chunk and Adam7 interlacing when asked.
constexpr std::string_view kHostilePngWriter = R"(
import struct, sys, zlib
path, w, h, kind, interlace = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
def chunk(f, kind, data):
    f.write(struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data)))
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)] \
    if interlace else [(0, 0, 1, 1)]
with open(path, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n')
    chunk(f, b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 3 if kind == 'palette1' else 0, 0, 0, interlace))
    if kind == 'palette1':
        chunk(f, b'PLTE', bytes([0, 0, 0, 255, 255, 255]))
        chunk(f, b'tRNS', b'\x00')
    else:
        chunk(f, b'tRNS', b'\x00\x00')
    z, out = zlib.compressobj(9), bytearray()
    for x0, y0, dx, dy in passes:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw == 0 or ph == 0:
            continue
        row = bytes(1 + (pw + 7) // 8)
        for _ in range(ph):
            out += z.compress(row)
    out += z.flush()
    chunk(f, b'IDAT', bytes(out))
    chunk(f, b'IEND', b'')
)";

// The budget the core runs with: 1 GiB, or a quarter of the memory if less.
std::uint64_t decode_budget() {
    const std::uint64_t memory = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGE_SIZE));
    return std::min<std::uint64_t>(std::uint64_t{1} << 30, memory / 4);
}

// The peak resident size of a process, in bytes.
std::uint64_t peak_memory(int pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + 6)) * 1024;
}

class ImageMemory : public ::testing::Test {
protected:
    ImageMemory() { testing::make_child_home(home.path()); }

    fs::path png(const std::string& name, std::uint32_t w, std::uint32_t h, const std::string& kind) {
        const fs::path path = home.path() / name;
        test::Child python({"/usr/bin/python3", "-c", std::string(kPngWriter), path.string(), std::to_string(w),
                            std::to_string(h), kind},
                           {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(python.wait(120s), 0) << name;
        return path;
    }

    test::StdioSession session(std::chrono::seconds patience) {
        return test::StdioSession(QUORVANE_BINARY, testing::child_home_env(home.path()), patience);
    }

    test::TempDir home{"image-memory"};
};

// An answer is a result, or a refusal that names the size and the budget.
void expect_answered(const std::optional<test::StdioAnswer>& answer, const std::string& command) {
    ASSERT_TRUE(answer) << command << " did not answer";
    if (!answer->ok) {
        EXPECT_NE(answer->error.find("bytes decoded, more than the decoding budget of " +
                                     std::to_string(decode_budget()) + " bytes"),
                  std::string::npos)
            << command << ": " << answer->error;
    }
}

TEST_F(ImageMemory, FourLargePicturesAtOnceStayWithinTheBudget) {
    const std::string picture = png("large.png", 13000, 13000, "rgb").string();
    // Seconds on an idle machine; four 169 MP decodes share the cores here.
    auto core = session(240s);
    const std::vector<std::pair<std::string, Json>> calls{
        {"prepare_node_image_source", {{"source", picture}}},
        {"create_node_thumbnail_source", {{"source", picture}, {"maxDimension", 512}}},
        {"crop_image_source", {{"payload", {{"source", picture}}}}},
        {"optimize_reference_images_for_api", {{"sources", Json::array({picture})}}},
    };
    const auto answers = core.calls(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) expect_answered(answers[i], calls[i].first);
    EXPECT_TRUE(answers[0] && answers[0]->ok) << answers[0]->error;
    EXPECT_TRUE(answers[1] && answers[1]->ok) << answers[1]->error;
    const std::uint64_t peak = peak_memory(core.child().pid());
    EXPECT_LT(peak, decode_budget() + 300 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

TEST_F(ImageMemory, WholeDecodesForTheClipboardWaitTheirTurnWithinTheBudget) {
    // 81 MP: one decode with its RGBA copy holds about 570 MB, so no two fit
    // in the budget together; four at once unbounded would pass 2 GB.
    const std::string picture = png("whole.png", 9000, 9000, "rgb").string();
    auto core = session(240s);
    const std::vector<std::pair<std::string, Json>> calls(4, {"copy_image_source_to_clipboard", {{"source", picture}}});
    const auto answers = core.calls(calls);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer) << "a copy did not answer";
        // No display here: the copy fails after the decode, never in it.
        if (!answer->ok) {
            EXPECT_EQ(answer->error.find("decode"), std::string::npos) << answer->error;
        }
    }
    const std::uint64_t peak = peak_memory(core.child().pid());
    EXPECT_LT(peak, decode_budget() + 300 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

TEST_F(ImageMemory, AHugeOneBitPictureIsScaledAsItStreams) {
    const std::string picture = png("grey.png", 23000, 23000, "grey1").string();
    auto core = session(90s);
    const auto answer = core.calls({{"prepare_node_image_source", {{"source", picture}}}}).front();
    ASSERT_TRUE(answer) << "no answer within 90 s";
    EXPECT_TRUE(answer->ok) << answer->error;
    const std::uint64_t peak = peak_memory(core.child().pid());
    EXPECT_LT(peak, 600 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

// A 4 × 4 sheet of one frame, at most `max_dimension` pixels a side.
Json sheet_of_sixteen(const std::string& frame, int max_dimension) {
    return {{"frameSources", std::vector<std::string>(16, frame)},
            {"rows", 4},
            {"cols", 4},
            {"cellGap", 8},
            {"outerPadding", 16},
            {"noteHeight", 0},
            {"fontSize", 24},
            {"backgroundColor", "#ffffff"},
            {"maxDimension", max_dimension}};
}

// Tiny files of pictures that the loader would hold at over a gigabyte (the
// alpha of tRNS, an interlaced picture held whole) are refused from their
// header, side by side, at once.
TEST_F(ImageMemory, HostilePngsAreRefusedAtTheirHeader) {
    std::vector<std::string> pictures;
    for (const auto& [name, w, kind] : {std::tuple{"grey.png", 23000, "grey1"}, {"palette.png", 13300, "palette1"}}) {
        const fs::path path = home.path() / name;
        test::Child python({"/usr/bin/python3", "-c", std::string(kHostilePngWriter), path.string(), std::to_string(w),
                            std::to_string(w), kind, "1"},
                           {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(python.wait(120s), 0) << name;
        EXPECT_LT(fs::file_size(path), 128u << 10) << name;
        pictures.push_back(path.string());
    }
    auto core = session(60s);
    std::vector<std::pair<std::string, Json>> calls;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& picture : pictures) {
            calls.push_back({"prepare_node_image_source", {{"source", picture}}});
            calls.push_back({"create_node_thumbnail_source", {{"source", picture}, {"maxDimension", 512}}});
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const auto answers = core.calls(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(answers[i]) << calls[i].first << " did not answer";
        EXPECT_FALSE(answers[i]->ok) << calls[i].first;
        EXPECT_NE(answers[i]->error.find("bytes decoded, more than the"), std::string::npos)
            << calls[i].first << ": " << answers[i]->error;
    }
    // Refused from the header: no pixel is decoded.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::uint64_t peak = peak_memory(core.child().pid());
    EXPECT_LT(peak, 300 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

// Four sheets of 8192 pixels asked for at once: each counts its canvas, its
// encode and its frames, so they take their turns within the budget and all
// are made.
TEST_F(ImageMemory, FourLargeSheetsAtOnceStayWithinTheBudget) {
    // 4 × 2100 and the gaps are over 8192: the sheet is scaled to 8192.
    const std::string frame = png("frame.png", 2100, 2100, "rgb").string();
    auto core = session(240s);
    const Json payload = sheet_of_sixteen(frame, 8192);
    const std::vector<std::pair<std::string, Json>> calls(4, {"merge_storyboard_images", {{"payload", payload}}});
    const auto answers = core.calls(calls);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer) << "a sheet did not answer";
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_EQ(answer->value["canvasWidth"], 8192);
        EXPECT_EQ(answer->value["canvasHeight"], 8192);
    }
    const std::uint64_t peak = peak_memory(core.child().pid());
    RecordProperty("peak_mib", std::to_string(peak / kMiB));
    EXPECT_LT(peak, decode_budget() + 300 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

TEST_F(ImageMemory, ASheetOfSixteenLargeFramesDrawsEachAtItsCellSize) {
    const std::string frame = png("frame.png", 6000, 4000, "rgba").string();
    // Seconds on an idle machine; sixteen decodes one after the other here.
    auto core = session(300s);
    const Json payload = sheet_of_sixteen(frame, 4096);
    const auto answer = core.calls({{"merge_storyboard_images", {{"payload", payload}}}}).front();
    ASSERT_TRUE(answer) << "no answer within 300 s";
    EXPECT_TRUE(answer->ok) << answer->error;
    const std::uint64_t peak = peak_memory(core.child().pid());
    EXPECT_LT(peak, 1024 * kMiB) << peak / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

// Eight large files stored side by side are copied in pieces: the core's
// peak grows by far less than one of them. The files are sparse (distinct
// first bytes), so making them costs no disk.
TEST_F(ImageMemory, LargeFilesAreCopiedIntoStorageInPieces) {
    constexpr std::uint64_t kSize = 200 * kMiB;
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < 8; ++i) {
        const fs::path path = home.path() / ("big-" + std::to_string(i) + ".png");
        test::write_file(path, "\x89PNG file " + std::to_string(i));
        fs::resize_file(path, kSize);
        calls.push_back({"persist_image_source", {{"source", path.string()}}});
    }
    auto core = session(120s);
    core.ok("get_storage_info");
    const std::uint64_t before = peak_memory(core.child().pid());
    const auto answers = core.calls(calls);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_EQ(fs::file_size(answer->value.get<std::string>()), kSize);
    }
    const std::uint64_t rise = peak_memory(core.child().pid()) - before;
    EXPECT_LT(rise, 256 * kMiB) << rise / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

// The commands that decode, cut or check a local file before storing it
// work from its descriptor too: eight of them side by side on distinct
// 400 MiB files (a small picture or clip with a sparse tail) raise the
// core's peak by far less than one file.
TEST_F(ImageMemory, LocalSourcesArePreparedSplitAndCheckedWithoutAWholeRead) {
    constexpr std::uint64_t kSize = 400 * kMiB;
    const fs::path picture = png("small.png", 1000, 1000, "rgb");
    const fs::path clip = home.path() / "clip.mp4";
    test::Child ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t",
                        "2", "-c:v", "libx264", clip.string()},
                       {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(ffmpeg.wait(120s), 0);
    const auto large_copy = [&](const fs::path& of, int i) {
        const fs::path path = home.path() / ("large-" + std::to_string(i) + of.extension().string());
        test::write_file(path, test::read_file(of) + "tail " + std::to_string(i));
        fs::resize_file(path, kSize);
        return path.string();
    };
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back({"prepare_node_image_source", {{"source", large_copy(picture, i)}}});
    for (int i = 3; i < 6; ++i)
        calls.push_back({"split_image_source", {{"source", large_copy(picture, i)}, {"rows", 2}, {"cols", 2}}});
    for (int i = 6; i < 8; ++i) {
        const Json payload = {
            {"source", large_copy(clip, i)}, {"mediaType", "video"}, {"startTime", 0}, {"endTime", 1}};
        calls.push_back({"trim_media_source", {{"payload", payload}}});
    }
    // Gigabytes written on a loaded machine: minutes at worst.
    auto core = session(300s);
    core.ok("get_storage_info");
    const std::uint64_t before = peak_memory(core.child().pid());
    const auto answers = core.calls(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(answers[i]) << calls[i].first << " did not answer";
        EXPECT_TRUE(answers[i]->ok) << calls[i].first << ": " << answers[i]->error;
    }
    ASSERT_TRUE(answers[0] && answers[0]->ok);
    // The original is the whole file; the preview and thumbnail were drawn.
    EXPECT_EQ(fs::file_size(answers[0]->value["imagePath"].get<std::string>()), kSize);
    EXPECT_NE(answers[0]->value["previewImagePath"], answers[0]->value["imagePath"]);
    const std::uint64_t rise = peak_memory(core.child().pid()) - before;
    RecordProperty("peak_rise_mib", std::to_string(rise / kMiB));
    EXPECT_LT(rise, 256 * kMiB) << rise / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

// A storyboard's metadata is read from the chunks ahead of the image data
// only, and a local generation result is decoded from its descriptor and
// copied in pieces: six such calls side by side on distinct 400 MiB files (a
// small picture with a sparse tail) raise the core's peak by far less than
// one file.
TEST_F(ImageMemory, MetadataReadsAndLocalGenerationResultsReadNoWholeFile) {
    constexpr std::uint64_t kSize = 400 * kMiB;
    const fs::path picture = png("board.png", 600, 400, "rgb");
    auto core = session(300s);
    const auto embedded = core.call("embed_storyboard_image_metadata",
                                    {{"source", picture.string()},
                                     {"metadata", {{"gridRows", 2}, {"gridCols", 3}, {"frameNotes", Json::array()}}}});
    ASSERT_TRUE(embedded.ok) << embedded.error;
    const std::string board = test::read_file(embedded.value.get<std::string>());
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < 6; ++i) {
        const fs::path path = home.path() / ("large-" + std::to_string(i) + ".png");
        test::write_file(path, board + "tail " + std::to_string(i));
        fs::resize_file(path, kSize);
        if (i < 3) {
            calls.push_back({"read_storyboard_image_metadata", {{"source", path.string()}}});
        } else {
            calls.push_back({"prepare_node_image_source",
                             {{"source", path.string()}, {"generationResultContext", {{"timeoutMs", 120000}}}}});
        }
    }
    const std::uint64_t before = peak_memory(core.child().pid());
    const auto answers = core.calls(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(answers[i]) << calls[i].first << " did not answer";
        ASSERT_TRUE(answers[i]->ok) << calls[i].first << ": " << answers[i]->error;
    }
    EXPECT_EQ(answers[0]->value["gridRows"], 2);
    EXPECT_EQ(answers[0]->value["gridCols"], 3);
    EXPECT_EQ(fs::file_size(answers[3]->value["imagePath"].get<std::string>()), kSize);
    EXPECT_NE(answers[3]->value["thumbnailImagePath"], answers[3]->value["imagePath"]);
    const std::uint64_t rise = peak_memory(core.child().pid()) - before;
    RecordProperty("peak_rise_mib", std::to_string(rise / kMiB));
    EXPECT_LT(rise, 256 * kMiB) << rise / kMiB << " MiB";
    EXPECT_EQ(core.end(), 0);
}

}  // namespace
}  // namespace quorvane::app::image_memory
