/*
 * Checks how the text of an image source becomes bytes and a file extension, for data URLs, raw
 * Base64, local paths, file and asset URLs, and downloads from a local fake server. The name and
 * path rules are tested on plain text, the reader on real files and replies. The reference tests
 * then hold the streaming reader and the storing function to the whole-file read, comparing both
 * content and refusal texts. Tests that read share a fixture, because the network policy they
 * depend on outlives a single test.
 */
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/fixtures.hpp"
#include "image/node_image.hpp"
#include "image/reference_check.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_names.hpp"
#include "image/source_reader.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

namespace fs = std::filesystem;

TEST(SourceNames, MimeTables) {
    // The type is trimmed and compared without regard to case, but as a whole text: a charset
    // parameter makes image/jpeg unknown, and unknown types give png.
    const std::pair<std::string_view, std::string_view> to_extension[] = {
        {"image/png", "png"},
        {" IMAGE/JPEG ", "jpg"},
        {"image/jpeg; charset=utf-8", "png"},
        {"application/octet-stream", "png"},
        {"", "png"},
        {"audio/x-m4a", "m4a"},
        {"video/ogg", "ogv"},
        {"image/svg+xml", "png"},
    };
    for (auto [mime, ext] : to_extension) EXPECT_EQ(image_extension_for_mime(mime), ext) << mime;
    // This table is not the inverse of the one above: a.ogg gives video/ogg, yet video/ogg gives
    // ogv, and image/svg+xml comes from .svg but turns into png. The query and fragment are
    // ignored, and the dot in the folder dir.v2 does not count as the start of an extension.
    const std::pair<std::string_view, std::string_view> to_mime[] = {
        {"a.JPG", "image/jpeg"},
        {"a.tif", "image/tiff"},
        {"a.ogg", "video/ogg"},
        {"a.txt", "image/png"},
        {"noext", "image/png"},
        {"https://x/p.webp?x=1#f", "image/webp"},
        {"C:\\dir.v2\\a.svg", "image/svg+xml"},
    };
    for (auto [path, mime] : to_mime) EXPECT_EQ(image_mime_for_path(path), mime) << path;
}

TEST(SourceNames, ExtensionRules) {
    // Normalizing trims, drops leading dots, lowers the case and turns jpeg into jpg. It does not
    // check that the result is an image type, so txt passes through.
    EXPECT_EQ(normalize_image_extension(" .JPEG"), "jpg");
    EXPECT_EQ(normalize_image_extension("..."), "png");
    EXPECT_EQ(normalize_image_extension("txt"), "txt");
    EXPECT_EQ(image_extension_from_url("https://h/photo.WEBP?x=1#y"), "webp");
    EXPECT_EQ(image_extension_from_url("https://h/photo"), std::nullopt);
    // A leading dot starts a hidden file's name, not an extension.
    EXPECT_EQ(image_extension_from_url("https://h/.hidden"), std::nullopt);
    // The default applies just where the path has no extension; out.jpg is not changed to png.
    EXPECT_EQ(with_default_image_extension("out.jpg", "png"), fs::path("out.jpg"));
    EXPECT_EQ(with_default_image_extension("dir/out", ".JPEG"), fs::path("dir/out.jpg"));
    // What this returns becomes part of a file name, so path separators must not get through, and
    // a text that is too long falls back to png.
    EXPECT_EQ(safe_file_extension("png/../../x"), "png");
    EXPECT_EQ(safe_file_extension(" .WebP"), "webp");
    EXPECT_EQ(safe_file_extension("aaaaaaaaaaaaaaaaa"), "png");  // 17 letters
}

TEST(SourceNames, LocalSourcePaths) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"http://asset.localhost/C%3A%5CUsers%5Cphoto%202.png?x=3", "C:\\Users\\photo 2.png"},
        {"asset://localhost/C%3A%5CUsers%5Cphoto%202.png", "C:\\Users\\photo 2.png"},
        {"https://asset.localhost/%2Fhome%2Fu%2Fa.png#frag", "/home/u/a.png"},
        {"http://asset.localhost/%FF%FE.png", "%FF%FE.png"},  // not UTF-8: kept undecoded
        {"http://asset.localhost/?x", std::nullopt},
        {"file:///C:/images/a.PNG", "C:/images/a.PNG"},
        {"FILE:///C:/a.png", "C:/a.png"},
        {"file://C:/a.png", "C:/a.png"},
        {"file:///home/u/a%20b.png?x=1", "/home/u/a b.png?x=1"},
        {"file:///tmp/%41%4a%4A+%zz%2%", "/tmp/AJJ+%zz%2%"},  // bad escapes and '+' stay
        {"file:///tmp/%C3%A9%FF", "/tmp/%C3%A9%FF"},
        {"file://file:///tmp/x.png", "/tmp/x.png"},
        {"  /home/u/a.png ", "/home/u/a.png"},
        {"D:\\pics\\a.png", "D:\\pics\\a.png"},
        {"\\\\server\\share\\a.png", "\\\\server\\share\\a.png"},
        {"relative/a.png", std::nullopt},
        {"https://example.com/a.png", std::nullopt},
        {"data:image/png;base64,AAAA", std::nullopt},
        {"blob:http://x/1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [source, expected] : cases) {
        const auto path = local_image_source_path(source);
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, expected) << source;
    }
}

// Gives each reading test its own environment and a known network policy.
class SourceReading : public ::testing::Test {
protected:
    // Direct mode sends requests straight to the fake servers, with no proxy between.
    void SetUp() override {
        (void)net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Direct, ""});
    }
    // Puts back the default policy, so that the custom proxy set by one test does not reach the
    // tests after it.
    void TearDown() override { (void)net::store_runtime_network_policy({}); }
    // As a member it is built before SetUp and destroyed after TearDown, so both policy changes
    // happen inside the isolated environment.
    test::IsolatedEnvironment env;
};

TEST_F(SourceReading, DataUrlsAndRawBase64) {
    const std::vector<std::uint8_t> png = fixture::png_of(fixture::gradient(2, 2));
    const std::string payload = base64_encode(png);
    struct Case {
        std::string source;
        // Holds the expected extension when ok is true, otherwise the beginning of the expected
        // error.
        std::string extension_or_error;
        bool ok;
    };
    // The longest text of this kind that is still taken for a path: 256 characters fail as a
    // missing file, 257 fail as Base64.
    const std::string raw256(256, 'A');
    // The data: prefix is matched in lower case, so DATA: ends up as a file name. The two long
    // texts are refused for different reasons: 257 characters leave one over after groups of four,
    // and 260 characters ending in A=== have the right length but too much padding.
    const Case cases[] = {
        {"  data:image/png;base64," + payload + "\n", "png", true},
        {"data:image/JPEG;base64," + payload, "jpg", true},
        {"data:;base64," + payload, "png", true},
        {"data:image/svg+xml;base64," + payload, "png", true},
        {"data:image/png," + payload, "Only base64 data URL is supported", false},
        {"data:image/png;base64", "Invalid data URL format", false},
        {"data:image/png;base64,Zm9", "Failed to decode data URL: ", false},
        {"DATA:image/png;base64," + payload, "Failed to read local image source: ", false},
        {raw256, "Failed to read local image source: ", false},
        {std::string(257, 'A'), "Failed to decode base64 image source: ", false},
        {std::string(256, 'A') + "A===", "Failed to decode base64 image source: ", false},
    };
    for (const auto& c : cases) {
        auto read = read_image_source_bytes(c.source);
        ASSERT_EQ(read.has_value(), c.ok) << c.source.substr(0, 40) << " " << (read ? "" : read.error());
        if (c.ok) {
            EXPECT_EQ(read->extension, c.extension_or_error);
            EXPECT_EQ(read->bytes, png);
        } else {
            // Just the beginning is compared, because some of these errors go on with a detail
            // from the failed step.
            EXPECT_TRUE(read.error().starts_with(c.extension_or_error)) << read.error();
        }
    }
    // 260 characters of canonical Base64 are decoded as raw Base64.
    const std::vector<std::uint8_t> bytes(195, 7);
    // 195 bytes are 65 groups of three, which encode to 65 × 4 = 260 characters without padding.
    // Raw Base64 names no type, so the extension is png.
    auto raw = read_image_source_bytes(base64_encode(bytes));
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->bytes, bytes);
    EXPECT_EQ(raw->extension, "png");
}

TEST_F(SourceReading, LocalFilesByPathAndUrl) {
    const fs::path dir = env.root() / "pics";
    fs::create_directories(dir);
    test::write_file(dir / "photo 2.JPEG", "jpeg-bytes");
    test::write_file(dir / "noext", "x");
    test::write_file(dir / "notes.txt", "t");
    test::write_file(dir / ".hidden", "h");
    // The escaped space must be decoded to find the file, whose name on disk holds a real space.
    const std::string file_url = "file://" + (dir / "photo%202.JPEG").string();
    // The asset URL carries the path's first slash as %2F, so substr(1) takes the plain one away.
    // The extension comes from the name and not the content: notes.txt reads as txt, and names
    // without an extension, .hidden included, give png.
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "photo 2.JPEG").string(), "jpg"},
        {file_url, "jpg"},
        {"http://asset.localhost/%2F" + (dir / "photo%202.JPEG").string().substr(1) + "?v=2", "jpg"},
        {(dir / "noext").string(), "png"},
        {(dir / "notes.txt").string(), "txt"},
        {(dir / ".hidden").string(), "png"},
    };
    for (const auto& [source, extension] : cases) {
        auto read = read_image_source_bytes(source);
        ASSERT_TRUE(read) << source << ": " << read.error();
        EXPECT_EQ(read->extension, extension) << source;
    }
    const std::string failures[] = {(dir / "missing.png").string(), dir.string(), "sb://storage/images/a.png",
                                    file_url + "?x=1", "HTTP://127.0.0.1:1/a.png"};
    for (const auto& source : failures) {
        auto read = read_image_source_bytes(source);
        ASSERT_FALSE(read) << source;
        EXPECT_TRUE(read.error().starts_with("Failed to read local image source: ")) << read.error();
    }
    // A relative path is read from the current folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    auto relative = read_image_source_bytes("notes.txt");
    // The current folder belongs to the whole process, so it is restored before the assertion,
    // which could leave the test early.
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(fixture::text_of(relative->bytes), "t");
}

TEST(SourceNames, LocalFileOfSource) {
    // Tells which sources the reader would open as files. Unlike local_image_source_path, it
    // accepts a relative path such as notes.txt. 260 letters count as raw Base64 and so have no
    // file.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/home/u/a.png", "/home/u/a.png"},
        {"file:///home/u/a%20b.png", "/home/u/a b.png"},
        {"http://asset.localhost/%2Fhome%2Fu%2Fa.png", "/home/u/a.png"},
        {"notes.txt", "notes.txt"},
        {"DATA:image/png;base64,AAAA", "DATA:image/png;base64,AAAA"},  // read as a path, like the reader does
        {"data:image/png;base64,AAAA", std::nullopt},
        {std::string(260, 'A'), std::nullopt},
        {"https://example.com/a.png", std::nullopt},
        {"http://127.0.0.1:1/a.png", std::nullopt},
    };
    for (const auto& [source, expected] : cases) {
        const auto path = local_file_of_source(source);
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, expected) << source;
    }
}

// The Base64 of a reference read in pieces is that of the whole file, at
// every size around the piece boundaries.
TEST_F(SourceReading, ReferenceFileStreamsAsItsBase64) {
    // Base64 works on groups of three bytes, so a piece that ends inside a group must carry its
    // rest into the next one; otherwise padding would appear in the middle of the text. The sizes
    // below end just before, at and after a boundary, and the smallest cover each possible
    // remainder.
    const std::size_t piece = kReferencePieceBytes;
    for (std::size_t size : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5}, piece - 1, piece,
                             piece + 1, piece + 2, 2 * piece, 2 * piece + 2}) {
        SCOPED_TRACE(size);
        std::string content = "BM";  // a bitmap's signature is two bytes
        // The fill follows the position: at offset 2 it is 2 × 131 % 251 = 11, and it repeats
        // after 251 bytes. A piece that is lost, doubled or swapped therefore shows up in the
        // comparison, which a constant fill would hide.
        content.reserve(size);
        while (content.size() < size) content += static_cast<char>(content.size() * 131 % 251);
        const fs::path path = env.root() / "ref.bmp";
        test::write_file(path, content);
        auto reader = ReferenceFileReader::open(path.string(), path);
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(reader->size(), size);
        // Text already in the buffer must survive, since the reader appends.
        std::string out = "head:";
        ASSERT_TRUE(reader->append_base64(out));
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        EXPECT_EQ(out, "head:" + base64_encode(bytes));
    }
}

// Every refusal the whole-file reference read makes, with the same text, and
// made when the reader opens.
TEST_F(SourceReading, ReferenceFileRefusesLikeTheWholeRead) {
    const fs::path dir = env.root() / "refs";
    fs::create_directories(dir);
    // An image name on plain text: the refusal must come from the content, not from the extension.
    test::write_file(dir / "notes.png", "HOME=/home/me\n");
    test::write_file(dir / "empty.png", "");
    const std::string fifo = (dir / "pipe.png").string();
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader
    // that did not guard against that would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link has an image name but leads to a file of the proc system, so the target has to be
    // judged, not the link's name.
    fs::create_symlink("/proc/self/environ", dir / "link.png");
    // /dev/zero never ends, so a read that waited for the end of the file would not return.
    const std::string sources[] = {
        (dir / "missing.png").string(), dir.string(), (dir / "notes.png").string(),
        (dir / "empty.png").string(),   fifo,         (dir / "link.png").string(),
        "/proc/self/environ",           "/dev/zero",  "file://" + (dir / "notes.png").string()};
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        auto whole = read_reference_source_bytes(source);
        ASSERT_FALSE(whole);
        // Each source must resolve to a path even though the read fails; this is what hands it to
        // the streaming reader.
        const auto path = local_file_of_source(source);
        ASSERT_TRUE(path);
        auto reader = ReferenceFileReader::open(source, *path);
        ASSERT_FALSE(reader);
        // The texts must be equal, so a caller sees the same message whichever way the reference
        // is read.
        EXPECT_EQ(reader.error(), whole.error());
    }
}

// A reference stored as an original is what the whole-file read stores, with
// the same refusals; a local file reaches the writer as the opened file, from
// its first byte, after its signature was judged.
TEST_F(SourceReading, AStoredReferenceIsWhatTheWholeReadStores) {
    const fs::path dir = env.root() / "stored";
    fs::create_directories(dir);
    const std::vector<std::uint8_t> png = fixture::png_of(fixture::gradient(30, 20));
    // 5000 bytes are more than the 4096-byte buffer of the writer below, so storing this file
    // takes more than one read.
    std::string bitmap = "BM";
    while (bitmap.size() < 5000) bitmap += static_cast<char>(bitmap.size() * 131 % 251);
    test::write_file(dir / "a.png", fixture::text_of(png));
    test::write_file(dir / "b.BMP", bitmap);
    test::write_file(dir / "noext", fixture::text_of(png));
    test::write_file(dir / "bm", "BM");
    test::write_file(dir / "notes.png", "HOME=/home/me\n");
    test::write_file(dir / "empty.png", "");
    // Mixes sources that should be stored with ones that should be refused. The expected result is
    // not listed here; the loop takes it from the whole-file read.
    const std::string sources[] = {(dir / "a.png").string(),
                                   "  file://" + (dir / "b.BMP").string() + " ",
                                   (dir / "noext").string(),
                                   (dir / "bm").string(),
                                   (dir / "notes.png").string(),
                                   (dir / "empty.png").string(),
                                   (dir / "missing.png").string(),
                                   dir.string(),
                                   "/proc/self/environ",
                                   "data:image/png;base64," + base64_encode(png),
                                   "data:image/png;base64," + base64_encode(std::vector<std::uint8_t>{'h', 'i'}),
                                   ""};
    struct Stored {
        std::vector<std::uint8_t> bytes;
        std::string extension;
        // Records which of the writer's two callables ran.
        bool as_file = false;
    };
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // Starts empty for each source, so a value after the call proves that the writer ran for
        // this one.
        std::optional<Stored> stored;
        // The writer has two ways in: the first callable receives bytes in memory, the second an
        // opened file. Both record what they get in the same form, so the checks below need not
        // know which one ran.
        const PersistMedia writer(
            [&](std::span<const std::uint8_t> bytes, std::string_view extension,
                std::string_view role) -> base::Result<std::string> {
                EXPECT_EQ(role, "original");
                stored = Stored{{bytes.begin(), bytes.end()}, std::string(extension), false};
                return std::string("stored");
            },
            [&](const storage::MediaSource& file, std::string_view extension,
                std::string_view role) -> base::Result<std::string> {
                EXPECT_EQ(role, "original");
                stored = Stored{{}, std::string(extension), true};
                char piece[4096];
                ssize_t n = 0;
                // Reads from wherever the descriptor stands, without seeking. If the signature
                // check had left it past the first bytes, they would be missing from the
                // comparison below. The callback does not close the descriptor.
                while ((n = ::read(file.fd, piece, sizeof piece)) > 0)
                    stored->bytes.insert(stored->bytes.end(), piece, piece + n);
                return std::string("stored");
            });
        const auto answer = persist_reference_image_file(source, writer);
        const std::string_view trimmed = base::trim_unicode_white_space(source);
        // A blank source must be refused, but its text is not compared with the whole-file read.
        if (trimmed.empty()) {
            EXPECT_FALSE(answer);
            continue;
        }
        const auto whole = read_reference_source_bytes(source);
        ASSERT_EQ(answer.has_value(), whole.has_value()) << (answer ? *answer : answer.error());
        if (!whole) {
            EXPECT_EQ(answer.error(), whole.error());
            // A refusal has to come before the writer is called, so that nothing is stored for it.
            EXPECT_FALSE(stored);
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->bytes, whole->bytes);
        // The stored extension goes through safe_file_extension, because it ends up in a file
        // name.
        EXPECT_EQ(stored->extension, safe_file_extension(whole->extension));
        // Local files must arrive through the file callable and data URLs through the bytes one.
        EXPECT_EQ(stored->as_file, local_file_of_source(trimmed).has_value());
    }
}

TEST_F(SourceReading, RemoteFetches) {
    test::FakeHttpServer server;
    // The type in the reply goes before the extension in the URL: /typed.bin gives jpg, and
    // /octet.webp gives png because an unknown type falls back to png. The control character in
    // the type for /photo.WEBP makes that header unusable, and there the URL decides.
    server.on("GET", "/typed.bin", test::Reply::bytes("J", "image/jpeg"));
    server.on("GET", "/charset.jpg", test::Reply::bytes("C", "image/jpeg; charset=utf-8"));
    server.on("GET", "/octet.webp", test::Reply::bytes("O", "application/octet-stream"));
    server.on("GET", "/photo.WEBP", test::Reply::bytes("W", "image/\x01jpeg"));
    server.on("GET", "/plain", test::Reply::empty(200));
    server.on("GET", "/gone.png", test::Reply::text("not here", 404));
    server.on("GET", "/odd.png", test::Reply::text("odd", 599));
    // The fragment and query must not end up in the extension. /plain also shows that an empty
    // body with status 200 is accepted.
    const std::pair<std::string, std::string> ok[] = {
        {"/typed.bin", "jpg"}, {"/charset.jpg", "png"}, {"/octet.webp", "png"}, {"/photo.WEBP?x=1#frag", "webp"},
        {"/plain", "png"},
    };
    for (const auto& [target, extension] : ok) {
        auto read = read_image_source_bytes(server.url(target));
        ASSERT_TRUE(read) << target << ": " << read.error();
        EXPECT_EQ(read->extension, extension) << target;
    }
    auto missing = read_image_source_bytes(server.url("/gone.png"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Remote image request failed with status 404 Not Found");
    auto odd = read_image_source_bytes(server.url("/odd.png"));
    ASSERT_FALSE(odd);
    // 599 has no standard reason phrase, so a fixed placeholder stands in its place.
    EXPECT_EQ(odd.error(), "Remote image request failed with status 599 <unknown status code>");
    server.stop();
    // Nothing is expected to listen on port 1. The connection fails before any status arrives,
    // which has its own error text.
    auto refused = read_image_source_bytes("http://127.0.0.1:1/a.png");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to download remote image: ")) << refused.error();
}

TEST_F(SourceReading, BodyThatBreaksOffIsAReadFailure) {
    test::FakeHttpServer server;
    // The reply promises 1000 bytes and breaks off after 10. The status has already arrived as a
    // success by then, so the error must name the body and not the download.
    server.on("GET", "/cut.png", test::Reply::bytes(std::string(1000, 'x'), "image/png").drop_after(10));
    auto cut = read_image_source_bytes(server.url("/cut.png"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Failed to read remote image body: ")) << cut.error();
}

TEST_F(SourceReading, ClientFollowsAChangedPolicy) {
    // A custom proxy chosen after the first fetch is used by the next one.
    test::FakeHttpServer origin;
    origin.on("GET", "/a.png", test::Reply::bytes("A", "image/png"));
    test::FakeHttpServer proxy;
    // Answers whatever address is asked for, with a body that differs from the origin's, so the
    // bytes show which server replied.
    proxy.set_default(test::Reply::bytes("P", "image/png"));
    // This fetch has to come before the policy change: a client kept from it with the old settings
    // would go to the origin again.
    ASSERT_TRUE(read_image_source_bytes(origin.url("/a.png")));
    ASSERT_TRUE(
        net::store_runtime_network_policy({net::NetworkMode::Custom, net::AiRequestMode::Direct, proxy.base_url()}));
    auto via_proxy = read_image_source_bytes(origin.url("/a.png"));
    ASSERT_TRUE(via_proxy) << via_proxy.error();
    EXPECT_EQ(fixture::text_of(via_proxy->bytes), "P");
    // One request each: the second fetch went through the proxy alone, and the origin saw just the
    // first.
    EXPECT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(origin.request_count(), 1u);
}

}  // namespace
}  // namespace quorvane::image
