// The image commands as the dispatcher runs them: arguments decoded from
// JSON, answers written as JSON, files stored under a real storage root.
#include "image/commands.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image/clipboard.hpp"
#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/result_download.hpp"
#include "ipc/registry.hpp"
#include "net/network_policy.hpp"
#include "storage/command_harness.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Gives the lower-case hex digest, two digits a byte, from which the tests predict the names of
// stored files.
std::string md5_of(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Converting char to uint8_t wraps modulo 256, so bytes above 127 keep their bit pattern even
// where char is signed.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    const std::string text = test::read_file(path);
    return {text.begin(), text.end()};
}

// Builds the form in which the binary commands take their input: a JSON array with one number per
// byte, not a base64 string.
Json byte_array(const std::vector<std::uint8_t>& bytes) {
    Json out = Json::array();
    for (auto b : bytes) out.push_back(b);
    return out;
}

// Keeps a copy of each image it is given and answers success, so a test can see both what reached
// the clipboard and how often the backend was called.
class RecordingClipboard : public ClipboardBackend {
public:
    base::Status set_image(const Image& rgba) override {
        images.push_back(rgba);
        return {};
    }
    std::vector<Image> images;
};

// The storage tests' harness (a storage root in an isolated home, commands
// run as the dispatcher runs them) with the image commands registered too.
class ImageCommands : public storage::testing::CommandTest {
protected:
    ImageCommands() {
        // The registry belongs to the base fixture and must exist first, which base class
        // construction guarantees.
        register_image_commands(registry);
        (void)net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Inherit, ""});
        // The network policy and the result cache outlive a single test. The constructor sets a
        // known state and the destructor resets it, so a download cached by one test cannot answer
        // a request in the next. The policy also fixes the "networkMode" that the
        // generation-result error reports.
        clear_generation_result_cache();
    }
    ~ImageCommands() override {
        (void)net::store_runtime_network_policy({});
        clear_generation_result_cache();
    }
};

TEST_F(ImageCommands, PersistSources) {
    // The source carries blanks on both sides and an upper-case media type; both must be accepted,
    // and the stored extension is still the plain "jpg".
    const auto jpeg = fixture::jpeg_of(fixture::gradient(16, 8));
    const Json stored =
        ok("persist_image_source",
           {{"source", "  data:image/JPEG;base64," + base64_encode(jpeg) + "  "}, {"mediaContext", nullptr}});
    const fs::path path = stored.get<std::string>();
    // Stored files are named by the MD5 of their content, so the same bytes lead to the same name.
    // Several tests below rely on this when they compare paths.
    EXPECT_EQ(path.filename(), md5_of(jpeg) + ".jpg");
    EXPECT_EQ(file_bytes(path), jpeg);
    EXPECT_TRUE(path.string().starts_with(root().string())) << path;

    test::FakeHttpServer server;
    server.on("GET", "/gone.png", test::Reply::text("no", 404));
    EXPECT_EQ(error("persist_image_source", {{"source", server.url("/gone.png")}}),
              "Remote image request failed with status 404 Not Found");
    EXPECT_EQ(error("persist_image_source", {{"source", "   "}}), "Image source is empty");
}

TEST_F(ImageCommands, PersistBinaries) {
    const auto png = fixture::png_of(fixture::gradient(4, 4));
    // 256 does not fit a byte and "abc" is no array, so both fail while the arguments are decoded.
    // An empty array decodes well and is refused by the command itself, hence the different
    // wording.
    EXPECT_TRUE(error("persist_image_binary", {{"bytes", Json::array({256})}})
                    .starts_with("invalid args `bytes` for command `persist_image_binary`"));
    EXPECT_TRUE(error("persist_image_binary", {{"bytes", "abc"}}).starts_with("invalid args `bytes`"));
    EXPECT_EQ(error("persist_image_binary", {{"bytes", Json::array()}}), "Image bytes are empty");
    // The extension is trimmed, loses its dot, is put in lower case and has "jpeg" shortened to
    // "jpg". It wins over the content, which is PNG here.
    const fs::path jpg =
        ok("persist_image_binary", {{"bytes", byte_array(png)}, {"extension", " .JPEG"}}).get<std::string>();
    EXPECT_EQ(jpg.extension(), ".jpg");
    // Path parts inside an extension must not reach the file system: the name stays digest plus
    // ".png", and the file stays below the storage root.
    const fs::path safe =
        ok("persist_image_binary", {{"bytes", byte_array(png)}, {"extension", "png/../../x"}}).get<std::string>();
    EXPECT_EQ(safe.filename(), md5_of(png) + ".png");
    EXPECT_TRUE(safe.string().starts_with(root().string()));
    const fs::path preview =
        ok("persist_image_binary", {{"bytes", byte_array(png)}, {"mediaContext", {{"role", "preview"}}}})
            .get<std::string>();
    // The media role chooses the folder, so a preview is kept apart from an image stored without a
    // context.
    EXPECT_NE(preview.parent_path(), jpg.parent_path());
}

TEST_F(ImageCommands, PrepareNodeImages) {
    const auto small = fixture::png_of(fixture::gradient(80, 40));
    const Json prepared = ok("prepare_node_image_binary", {{"bytes", byte_array(small)}});
    // At 80x40 the picture already fits the 96-pixel thumbnail, so no smaller copies are made and
    // all three paths name the original. The expected value takes imagePath from the answer, so
    // what is tested is that the three agree. 80:40 reduces to 2:1.
    EXPECT_EQ(prepared.dump(), Json({{"imagePath", prepared["imagePath"]},
                                     {"previewImagePath", prepared["imagePath"]},
                                     {"thumbnailImagePath", prepared["imagePath"]},
                                     {"thumbnailMaxDimension", 96},
                                     {"aspectRatio", "2:1"}})
                                   .dump());
    // The order of keys is a property of the text, so it is checked on the raw answer and not on a
    // parsed value.
    const shell::Answer raw = call("prepare_node_image_binary", {{"bytes", byte_array(small)}});
    EXPECT_TRUE(raw.json.starts_with("{\"imagePath\":")) << raw.json;  // declared order

    // Noise at quality 95 keeps the JPEG large. The assertion on its size guards the premise of
    // this half, a source heavy enough to need reduced copies.
    const auto noisy = fixture::jpeg_of(fixture::noise_rgb(1600, 1200), 95);
    ASSERT_GT(noisy.size(), 2'000'000u);
    const Json big = ok("prepare_node_image_source",
                        {{"source", "data:image/jpeg;base64," + base64_encode(noisy)}, {"maxThumbnailDimension", 200}});
    // Measures the stored files by their headers; the pixels are not decoded.
    auto size_of = [&](const Json& path) {
        auto header = probe_image(file_bytes(path.get<std::string>()));
        return std::pair{header->width, header->height};
    };
    // The longer side, 1600, becomes 256 for the preview and 96 for the thumbnail, so 1200 becomes
    // 192 and 72.
    EXPECT_EQ(size_of(big["previewImagePath"]), (std::pair{256u, 192u}));
    EXPECT_EQ(size_of(big["thumbnailImagePath"]), (std::pair{96u, 72u}));
    // The call asked for 200, yet 96 is both the size made and the maximum reported.
    EXPECT_EQ(big["thumbnailMaxDimension"], 96);
}

// A local file is decoded from its descriptor and copied into storage in
// pieces; what is stored and answered is what the same bytes given inline
// give: the same paths, the original byte for byte.
TEST_F(ImageCommands, ALocalFileGivesWhatItsBytesGiveInline) {
    struct Case {
        std::string name;
        std::string mime;
        std::vector<std::uint8_t> bytes;
    };
    // The set mixes a picture small enough to keep, ones that need reduced copies, a BMP, and a
    // text file with an image's name that should be refused alike on both roads.
    const Case cases[] = {
        {"small.png", "image/png", fixture::png_of(fixture::gradient(40, 20))},
        {"noisy.jpg", "image/jpeg", fixture::jpeg_of(fixture::noise_rgb(1600, 1200), 95)},
        {"wide.png", "image/png", fixture::png_of(fixture::gradient(3000, 200))},
        {"old.bmp", "image/bmp", fixture::bmp_of(fixture::gradient(300, 200))},
        {"text.png", "image/png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
    };
    for (const Case& c : cases) {
        const fs::path path = env.root() / c.name;
        test::write_file(path, fixture::text_of(c.bytes));
        const std::string inline_source = "data:" + c.mime + ";base64," + base64_encode(c.bytes);
        // The last is the generation-result road, which decodes before it
        // stores.
        for (const Json& extra :
             {Json::object(), Json({{"maxPreviewDimension", 1024}, {"maxThumbnailDimension", 512}}),
              Json({{"maxThumbnailDimension", 128}, {"generationResultContext", {{"timeoutMs", 60000}}}})}) {
            // The two requests differ in their source only, so any difference in the answers comes
            // from how the bytes were read.
            Json from_file = extra, from_bytes = extra;
            from_file["source"] = path.string();
            from_bytes["source"] = inline_source;
            const shell::Answer file = call("prepare_node_image_source", from_file);
            const shell::Answer bytes = call("prepare_node_image_source", from_bytes);
            EXPECT_EQ(file.ok, bytes.ok) << c.name;
            // Whole answers are compared, paths included, which works because names depend on
            // content. It holds for failures as well: an error that quoted its source would differ
            // between a path and a data URL.
            EXPECT_EQ(file.json, bytes.json) << c.name;
            // After a refusal there is no stored file to inspect; the equal error text is the
            // whole result.
            if (!file.ok) continue;
            const Json prepared = Json::parse(file.json);
            EXPECT_EQ(file_bytes(prepared["imagePath"].get<std::string>()), c.bytes) << c.name;
        }
        // Uses call rather than ok, so an error answer is compared like any other and does not
        // fail the test by itself.
        EXPECT_EQ(call("persist_image_source", {{"source", path.string()}}).json,
                  call("persist_image_source", {{"source", inline_source}}).json)
            << c.name;
        const Json split = {{"rows", 2}, {"cols", 3}, {"lineThickness", 2}};
        Json split_file = split, split_bytes = split;
        split_file["source"] = path.string();
        split_bytes["source"] = inline_source;
        EXPECT_EQ(call("split_image_source", split_file).json, call("split_image_source", split_bytes).json) << c.name;
    }
}

TEST_F(ImageCommands, GenerationResultRoad) {
    test::FakeHttpServer server;
    server.on("GET", "/busy.png", test::Reply::text("slow down", 429));
    // On this road an error is itself a JSON text for the caller to act on. The status 429 becomes
    // the code "rate_limited" and is marked retryable, and the comparison fixes the order of keys
    // too.
    EXPECT_EQ(error("prepare_node_image_source",
                    {{"source", server.url("/busy.png")}, {"generationResultContext", Json::object()}}),
              R"({"stage":"download","code":"rate_limited","retryable":true,"status":429,"networkMode":"direct"})");
    const auto png = fixture::png_of(fixture::gradient(300, 100));
    server.on("GET", "/ok.png", test::Reply::bytes(fixture::text_of(png), "image/png"));
    const Json first = ok("prepare_node_image_source",
                          {{"source", server.url("/ok.png")}, {"generationResultContext", {{"timeoutMs", 20000}}}});
    // A context given as an array holding one null is accepted as well. It differs from the first
    // call's context, so a hit here shows that another timeout does not keep the same URL from
    // being found in the cache.
    const Json second = ok("prepare_node_image_source",
                           {{"source", server.url("/ok.png")}, {"generationResultContext", Json::array({nullptr})}});
    EXPECT_EQ(first, second);
    EXPECT_EQ(server.requests().size(), 2u);  // one 429, one download: the second call was served from the cache
    // A negative timeout fails while the arguments are decoded, so the unusable source "x" is
    // never what gets reported.
    EXPECT_TRUE(error("prepare_node_image_source", {{"source", "x"}, {"generationResultContext", {{"timeoutMs", -1}}}})
                    .starts_with("invalid args `generationResultContext`"));
}

TEST_F(ImageCommands, LocalImageReads) {
    const fs::path images = root() / "media" / "images";
    fs::create_directories(images);
    // The content is no WebP at all. The reported type comes from the extension, compared without
    // regard to case, and the bytes pass through undecoded: "abc" is 97, 98, 99 and "YWJj" in
    // base64.
    test::write_file(images / "picture.WEBP", "abc");
    test::write_file(images / "empty.png", "");
    const Json binary = ok("read_local_image_binary", {{"filePath", "sb://storage/media/images/picture.WEBP"}});
    EXPECT_EQ(binary.dump(), R"({"bytes":[97,98,99],"mimeType":"image/webp"})");
    EXPECT_EQ(ok("load_image", {{"filePath", "file://" + (images / "picture.WEBP").string()}}),
              "data:image/webp;base64,YWJj");
    // The value is trimmed before it is judged, and the message quotes the trimmed form. A
    // relative path is refused with the same words as a web address.
    EXPECT_EQ(error("read_local_image_binary", {{"filePath", " https://example.com/a.png "}}),
              "Local image source path is required, got non-local value: https://example.com/a.png");
    // An empty file gets the same answer as a missing one.
    EXPECT_EQ(error("read_local_image_binary", {{"filePath", (images / "empty.png").string()}}),
              "Local image file is missing or empty: " + (images / "empty.png").string());
    EXPECT_EQ(error("load_image", {{"filePath", "relative.png"}}),
              "Local image source path is required, got non-local value: relative.png");
}

TEST_F(ImageCommands, MetadataEmbedAndRead) {
    const auto jpeg = fixture::jpeg_of(fixture::gradient(40, 20));
    const std::string jpeg_url = "data:image/jpeg;base64," + base64_encode(jpeg);
    // The notes hold non-ASCII text, quotes and a line break, so the record must survive both JSON
    // escaping and storage inside the image file.
    const Json metadata = {{"gridRows", 2}, {"gridCols", 3}, {"frameNotes", {"开场", "say \"hi\"\n"}}};
    const Json path = ok("embed_storyboard_image_metadata", {{"source", jpeg_url}, {"metadata", metadata}});
    const shell::Answer read = call("read_storyboard_image_metadata", {{"source", path}});
    ASSERT_TRUE(read.ok) << read.json;
    // The keys come back as gridRows, gridCols, frameNotes, which is not alphabetical: the writer
    // keeps a fixed order of its own.
    EXPECT_EQ(read.json, R"({"gridRows":2,"gridCols":3,"frameNotes":["开场","say \"hi\"\n"]})");
    // A picture without a record answers null, not an error. The source is unchanged by the
    // embedding above, which wrote its result to a separate file.
    EXPECT_EQ(ok("read_storyboard_image_metadata", {{"source", jpeg_url}}), nullptr);
    // Embedding the same record into the same picture gives the same file.
    EXPECT_EQ(ok("embed_storyboard_image_metadata", {{"source", jpeg_url}, {"metadata", metadata}}), path);
    EXPECT_TRUE(error("embed_storyboard_image_metadata",
                      {{"source", jpeg_url}, {"metadata", {{"gridRows", 1}, {"frameNotes", Json::array()}}}})
                    .find("missing field `gridCols`") != std::string::npos);
    // A file that is no PNG but named as one.
    const fs::path fake = env.root() / "fake.png";
    // An unreadable PNG must be told apart from a picture that merely has no record: this one
    // gives an error, not null.
    test::write_file(fake, "GIF89a...");
    EXPECT_TRUE(error("read_storyboard_image_metadata", {{"source", fake.string()}})
                    .starts_with("Failed to decode PNG metadata: "));
}

TEST_F(ImageCommands, SplitCropAndMerge) {
    const auto png = fixture::png_of(fixture::gradient(100, 60));
    const std::string url = "data:image/png;base64," + base64_encode(png);
    // The ratios 1:2:1 share out 100 pixels as 25, 50 and 25, so the middle tile is 50 wide.
    const Json tiles = ok("split_image_source", {{"source", url}, {"rows", 1}, {"cols", 3}, {"colRatios", {1, 2, 1}}});
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(probe_image(file_bytes(tiles[1].get<std::string>()))->width, 50u);
    // This command takes bare base64 without the data URL prefix, and a null line thickness counts
    // as not given.
    const Json pieces =
        ok("split_image", {{"imageBase64", base64_encode(png)}, {"rows", 2}, {"cols", 2}, {"lineThickness", nullptr}});
    EXPECT_EQ(pieces.size(), 4u);
    // 101 columns cannot each have a pixel in a picture 100 wide. The message says that the
    // dividing lines are too thick for the cut, although none were asked for.
    EXPECT_EQ(error("split_image_source", {{"source", url}, {"rows", 1}, {"cols", 101}}), "分割线过粗，无法完成切割");

    // With no ratio given and a null cropX, the 100x60 picture is cut to 60 wide, the width of a
    // 1:1 crop at full height.
    const Json cropped = ok("crop_image_source", {{"payload", {{"source", url}, {"cropX", nullptr}}}});
    EXPECT_EQ(probe_image(file_bytes(cropped.get<std::string>()))->width, 60u);
    EXPECT_TRUE(error("crop_image_source", {{"payload", {{"aspectRatio", "1:1"}}}}).find("missing field `source`") !=
                std::string::npos);

    // Three frames are given for four cells, and the middle one is an empty string. Neither the
    // empty source nor the missing fourth may fail the merge.
    const Json merged = ok("merge_storyboard_images", {{"payload",
                                                        {{"frameSources", {url, "", url}},
                                                         {"rows", 2},
                                                         {"cols", 2},
                                                         {"cellGap", 10},
                                                         {"outerPadding", 20},
                                                         {"noteHeight", 30},
                                                         {"fontSize", 24},
                                                         {"backgroundColor", "#ffffff"},
                                                         {"maxDimension", 4096},
                                                         {"textColor", nullptr}}},
                                                       {"mediaContext", {{"projectName", "Demo"}}}});
    // Two columns of 100 plus one gap of 10 plus 20 of padding on each side make 250.
    EXPECT_EQ(merged["canvasWidth"], 250);
    // True even though the payload supplies no notes.
    EXPECT_EQ(merged["textOverlayApplied"], true);
    // maxDimension is required, while a null textColor was accepted above. The payload is refused
    // during decoding, before its empty frame list or background colour matters.
    EXPECT_TRUE(error("merge_storyboard_images", {{"payload",
                                                   {{"frameSources", Json::array()},
                                                    {"rows", 1},
                                                    {"cols", 1},
                                                    {"cellGap", 0},
                                                    {"outerPadding", 0},
                                                    {"noteHeight", 0},
                                                    {"fontSize", 0},
                                                    {"backgroundColor", ""}}}})
                    .find("missing field `maxDimension`") != std::string::npos);
}

TEST_F(ImageCommands, ThumbnailsAndCopies) {
    const std::string small = "data:image/png;base64," + base64_encode(fixture::png_of(fixture::gradient(50, 50)));
    // A picture that already fits is handed back as the source text itself, less the leading
    // blank, with no file path in its place.
    EXPECT_EQ(ok("create_node_thumbnail_source", {{"source", " " + small}, {"maxDimension", nullptr}}), small);
    const fs::path target = env.root() / "exports";
    // The exports folder is not created here beforehand. The suggested name loses its question
    // mark and gains the extension of the image.
    const Json saved = ok("save_image_source_to_directory",
                          {{"source", small}, {"targetDir", target.string()}, {"suggestedFileName", "a?"}});
    EXPECT_EQ(saved, (target / "a.png").string());
    const Json debug = ok("save_image_source_to_app_debug_dir", {{"source", small}});
    EXPECT_TRUE(debug.get<std::string>().starts_with((root() / "debug" / "grid").string())) << debug;
    auto opts = ok("optimize_reference_images_for_api", {{"sources", {small}}, {"options", {{"maxDimension", 100}}}});
    // The 50x50 PNG is already below the limit of 100, yet it is still turned into a JPEG.
    EXPECT_EQ(opts[0]["outputFormat"], "jpg");
}

TEST_F(ImageCommands, ClipboardCopies) {
    // The test keeps its own shared pointer, so it can read the recorded images after handing the
    // backend over.
    auto recording = std::make_shared<RecordingClipboard>();
    set_clipboard_backend(recording);
    Image transparent = fixture::gradient(5, 3);
    // One nearly transparent pixel makes a lost alpha channel visible; an opaque picture would
    // compare equal after a detour through RGB.
    transparent.pixel(0, 0)[3] = 7;
    EXPECT_EQ(ok("copy_image_source_to_clipboard",
                 {{"source", "data:image/png;base64," + base64_encode(fixture::png_of(transparent))}}),
              nullptr);
    ASSERT_EQ(recording->images.size(), 1u);
    EXPECT_EQ(recording->images[0], transparent);
    // "AAAA" is valid base64 for three bytes, so the failure comes from the image decoder and not
    // from the base64 step.
    EXPECT_TRUE(error("copy_image_source_to_clipboard", {{"source", "data:image/png;base64,AAAA"}})
                    .starts_with("Failed to decode image source: "));
    EXPECT_EQ(error("copy_image_source_to_clipboard", {{"source", " "}}), "Image source is empty");
    // The count is still one: neither failing call reached the backend.
    EXPECT_EQ(recording->images.size(), 1u);

    // The X11 backend: no display, no clipboard.
    set_clipboard_backend(std::make_shared<XclipClipboard>(
        test::write_fake_executable(env.root(), "xclip", "cat > \"$0.stdin\"; printf '%s ' \"$@\" > \"$0.args\"\n")
            .string()));
    // The fake xclip saves its input and arguments beside itself, as xclip.stdin and xclip.args.
    // With DISPLAY unset, the command must answer with an error even though the program can be
    // run.
    env.env().unset("DISPLAY");
    const std::string png_url = "data:image/png;base64," + base64_encode(fixture::png_of(transparent));
    EXPECT_EQ(error("copy_image_source_to_clipboard", {{"source", png_url}}),
              "Failed to write image into clipboard: The selected clipboard is not supported with the current system "
              "configuration.");
    // No X server is needed behind ":99", since the fake program never opens the display.
    env.env().set("DISPLAY", ":99");
    EXPECT_EQ(ok("copy_image_source_to_clipboard", {{"source", png_url}}), nullptr);
    // The blank at the end comes from the script, which prints one after every argument.
    EXPECT_EQ(test::read_file(env.root() / "xclip.args"), "-selection clipboard -t image/png ");
    // What was piped to the program is decoded again and compared pixel by pixel, the transparent
    // one included.
    auto handed = decode_image(file_bytes(env.root() / "xclip.stdin"));
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, transparent);
    // The backend is shared by the whole process, so the one that points at the fake program is
    // replaced before the test ends.
    set_clipboard_backend(std::make_shared<XclipClipboard>());
}

}  // namespace
}  // namespace quorvane::image
