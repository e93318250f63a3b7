/*
 * Checks the building blocks an AI provider is assembled from: holding a key, reading HTTP
 * answers, turning references into URLs, form parts or inlined JSON, and polling a task until it
 * ends. HTTP cases talk to a fake server, files live in temporary directories, and the polling
 * cases use a sleeper that records a pause and returns at once. Cases that touch the process-wide
 * memory budget note what is held at the start and expect that figure again at the end.
 * Cancellation cases run in child processes, since their effect lasts as long as the process.
 */
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ai/provider_codec.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "image/base64.hpp"
#include "net/multipart_body.hpp"
#include "net/shutdown_token.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::kit::provider_kit_test {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
codec::Json json(std::string_view text) {
    return *codec::parse_json(text);
}

// Presence and blankness are separate questions: require() accepts whatever was set, while
// require_non_blank() also refuses a key made of whitespace. Neither trims, so " k " comes back
// with its spaces.
TEST(ApiKeyCell, StoresUnchangedAndChecksPresenceOrBlankness) {
    ApiKeyCell cell;
    EXPECT_EQ(cell.require().error().text(), "Invalid request: API key not set");
    EXPECT_EQ(cell.require_non_blank().error().text(), "Invalid request: API key not set");
    // U+3000 is the ideographic space, so the blank check has to know Unicode whitespace and not
    // just ASCII.
    cell.set(" \u3000 ");
    EXPECT_EQ(cell.require(), " \u3000 ");
    EXPECT_EQ(cell.require_non_blank().error().text(), "Invalid request: API key not set");
    // An empty string still counts as set for require(); the cell tells "never set" apart from
    // "set to nothing".
    cell.set("");
    EXPECT_EQ(cell.require(), "");
    cell.set(" k ");
    EXPECT_EQ(cell.require_non_blank(), " k ");
}

TEST(ApiKeyCell, SettersAndReadersSideBySideSeeWholeKeys) {
    ApiKeyCell cell;
    // Set before the threads start, so a reader that runs first finds a key to dereference in
    // copy().
    cell.set("a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Threads 0 and 2 write, 1 and 3 read. Each written key repeats one letter 64
                // times, so a read that mixed two writes would show both letters and match none of
                // the accepted values.
                if (t % 2 == 0) {
                    cell.set(i % 2 ? std::string(64, 'x') : std::string(64, 'y'));
                    continue;
                }
                std::string key = *cell.copy();
                EXPECT_TRUE(key == "a" || key == std::string(64, 'x') || key == std::string(64, 'y'));
            }
        });
    for (auto& thread : threads) thread.join();
}

// Matching is exact and case-sensitive, and adjacent hits are replaced one by one: "kkk" with key
// "k" gives three markers.
TEST(ExchangeHelpers, RedactsEveryExactOccurrenceOfTheKey) {
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {R"({"error":"bad key k-123, k-123"})", "k-123", R"({"error":"bad key [redacted], [redacted]"})"},
        {"K-123 is other", "k-123", "K-123 is other"},
        {"nothing", "", "nothing"},
        {"kkk", "k", "[redacted][redacted][redacted]"},
    };
    // An empty key has to leave the text alone, because an empty search string would match at
    // every position.
    for (const auto& [text, key, expected] : rows) EXPECT_EQ(net::redact_key(text, key), expected) << text;
}

// The charset parameter decides the decoding, with or without quotes around its value. 0xE9 in
// Latin-1 becomes é, and the four GBK bytes become two characters.
TEST(ExchangeHelpers, BodyTextFollowsTheCharset) {
    const std::string content_types[] = {"text/plain; charset=ISO-8859-1", "text/plain;charset=\"latin1\""};
    for (const std::string& type : content_types)
        EXPECT_EQ(net::decode_body_text("caf\xE9", &type), "caf\u00e9") << type;
    const std::string gbk = "text/html; charset=GBK";
    EXPECT_EQ(net::decode_body_text("\xC4\xE3\xBA\xC3", &gbk), "\u4f60\u597d");
    // An unknown charset and an absent content type end the same way: the bytes are read as UTF-8,
    // and 0xFF, which no UTF-8 text contains, becomes U+FFFD.
    const std::string unknown = "text/plain; charset=no-such-charset";
    EXPECT_EQ(net::decode_body_text("ok\xFF", &unknown), "ok\uFFFD");
    EXPECT_EQ(net::decode_body_text("ok\xFF", nullptr), "ok\uFFFD");
}

// Credentials go out only to the same https host and port. Case in the host and a spelled-out 443
// make no difference, but a host that merely starts with the expected name, another port, a user
// part or another scheme is refused. Comparing by string prefix would let the longer host through.
TEST(ExchangeHelpers, CredentialGuard) {
    const std::tuple<const char*, bool> rows[] = {
        {"https://queue.fal.run/x/requests/1", true},
        {"https://QUEUE.fal.run:443/x", true},
        {"https://queue.fal.run", true},
        {"http://queue.fal.run/x", false},
        {"https://queue.fal.run.evil.example/x", false},
        {"https://queue.fal.run:8443/x", false},
        {"https://user@queue.fal.run/x", false},
        {"ftp://queue.fal.run/x", false},
    };
    for (const auto& [url, allowed] : rows)
        EXPECT_EQ(credentials_allowed_for(url, "https://queue.fal.run"), allowed) << url;
}

// Counts characters and not bytes: these ten take three bytes each in UTF-8, so a byte count would
// give 30.
TEST(ExchangeHelpers, CharacterCount) {
    EXPECT_EQ(character_count("\u4f60\u597d\u4e16\u754c\u4f60\u597d\u4e16\u754c\u4f60\u597d"), 10u);
    EXPECT_EQ(character_count(""), 0u);
}

// The two readers disagree on purpose about what comes first. Status-first turns a failing status
// into an error before looking at the body; parse-first returns whatever JSON came, with the
// status beside it for the caller to judge.
TEST(ExchangeHelpers, ReadingOrders) {
    net::ExchangeAnswer failed{{401, {{"Content-Type", "application/json"}}},
                               std::string(R"({"message":"key k1 bad"})")};
    EXPECT_EQ(read_text_status_first(failed, "X API error", "k1").error().text(),
              R"(Provider error: X API error 401 Unauthorized: {"message":"key [redacted] bad"})");
    // With a failing status the body's own read error is dropped and the body counts as empty, so
    // the message ends right after the colon. 599 has no standard reason phrase, hence the
    // placeholder.
    net::ExchangeAnswer unreadable{{599, {}}, std::unexpected(net::HttpError{net::HttpErrorKind::Body, "cut"})};
    EXPECT_EQ(read_text_status_first(unreadable, "X", "").error().text(),
              "Provider error: X 599 <unknown status code>: ");
    // With status 200 nothing outranks the read failure, so it becomes the result, as a network
    // error.
    net::ExchangeAnswer cut{{200, {}}, std::unexpected(net::HttpError{net::HttpErrorKind::Body, "cut"})};
    EXPECT_EQ(read_text_status_first(cut, "X", "").error().text(), "Network error: cut");

    // A 401 with a JSON body still parses successfully. This reader takes no key, so error_message
    // holds the text as the service wrote it.
    auto parsed = read_json_parse_first(failed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 401);
    EXPECT_EQ(parsed->error_message, "key k1 bad");
    // A body that is not JSON is reported as a decode error even though the status is 502, because
    // parsing comes before the status.
    net::ExchangeAnswer html{{502, {}}, std::string("<html>")};
    auto refused = read_json_parse_first(html);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ai_error_code(refused.error()), "decode");
}

// With the flag set, whitespace and backquotes are peeled off together until neither is left, so
// nested quotes with spaces between them go too. Without it the backquotes stay.
TEST(References, FormsOfASource) {
    EXPECT_EQ(trim_reference("  `https://x/a.png`  ", true), "https://x/a.png");
    EXPECT_EQ(trim_reference(" ` `x` ` ", true), "x");
    EXPECT_EQ(trim_reference(" `x` "), "`x`");

    // The media type may be empty, but the payload may not. "data:" must be lower case, and
    // ";base64" must stand directly before the comma, which is why "data:a;base64;x,A" is refused.
    const std::tuple<const char*, bool> data_urls[] = {
        {"data:image/png;base64,AAAA", true}, {"data:;base64,A", true},           {"data:image/png;base64,", false},
        {"data:image/png,AAAA", false},       {"DATA:image/png;base64,A", false}, {"data:a;base64;x,A", false},
    };
    for (const auto& [text, expected] : data_urls) EXPECT_EQ(is_base64_data_url(text), expected) << text;

    // Text counts as raw Base64 from 257 characters on, which keeps shorter strings available as
    // file paths. The last case is 301 characters long and fails because of its line break alone.
    EXPECT_FALSE(is_raw_base64(std::string(256, 'A')));
    EXPECT_TRUE(is_raw_base64(std::string(257, 'A')));
    EXPECT_FALSE(is_raw_base64(std::string(200, 'A') + "\n" + std::string(100, 'A')));

    // Three characters do not fill a Base64 group of four; one byte would need "QQ==". Finding the
    // prefix at position 0 checks the start of the message and leaves its detail open.
    EXPECT_EQ(decode_base64_payload("QQ=").error().text().rfind("Invalid request: invalid base64 payload: ", 0), 0u);
    // The limit is 200 characters, not bytes. In the last case 100 + 1 + 100 makes 201 characters,
    // so one "b" goes and the three-byte character stays whole; a cut by bytes would keep fewer
    // letters.
    EXPECT_EQ(quote_reference(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(quote_reference(std::string(201, 'a')), std::string(200, 'a') + "...");
    EXPECT_EQ(quote_reference(std::string(100, 'a') + "\u4f60" + std::string(100, 'b')),
              std::string(100, 'a') + "\u4f60" + std::string(99, 'b') + "...");
}

TEST(References, InlineSourcesBecomeDataUrls) {
    test::TempDir dir;
    test::write_file(dir / "my pics/a.JPEG", "\xff\xd8\xffjpeg-bytes");
    // The length 8 is passed because the NUL inside the literal would otherwise end the string
    // after "MM".
    test::write_file(dir / "b.tiff", std::string("MM\0*tiff", 8));
    test::write_file(dir / "notes.png", "dear diary");
    // 300 characters are over the raw Base64 threshold and a multiple of four, so this is taken as
    // a payload and not as a path.
    const std::string raw(300, 'A');
    const std::tuple<std::string, std::string> rows[] = {
        {" https://h/a.png ", "https://h/a.png"},
        {"\tdata:image/webp;base64,UklG\n", "data:image/webp;base64,UklG"},
        {(dir / "my pics/a.JPEG").string(), "data:image/jpeg;base64,/9j/anBlZy1ieXRlcw=="},
        {"file://" + (dir / "my%20pics/a.JPEG").string(), "data:image/jpeg;base64,/9j/anBlZy1ieXRlcw=="},
        {(dir / "b.tiff").string(), "data:image/png;base64,TU0AKnRpZmY="},
        {raw, "data:image/png;base64," + raw},
    };
    for (const auto& [source, expected] : rows) {
        auto url = reference_image_url(source);
        ASSERT_TRUE(url) << source << ": " << url.error().text();
        EXPECT_EQ(*url, expected);
    }

    const std::tuple<std::string, std::string> failures[] = {
        {" \u3000 ", "Invalid request: image source is empty"},
        {std::string(200, 'A'), "IO error: No such file or directory (os error 2)"},
        {"HTTPS://h/a.png", "IO error: No such file or directory (os error 2)"},
        {dir.path().string(), "IO error: Is a directory (os error 21)"},
        // Only pictures leave the machine.
        {(dir / "notes.png").string(),
         "Invalid request: Reference image is not an image: " + (dir / "notes.png").string()},
        {"/proc/self/environ", "Invalid request: Reference image is not an image: /proc/self/environ"},
    };
    for (const auto& [source, expected] : failures)
        EXPECT_EQ(reference_image_url(source).error().text(), expected) << source;
}

// A download keeps its bytes together with their share of the memory budget, sends no
// Authorization header, and turns an error status into a provider error that leaves out the HTML
// body.
TEST(References, OneDownloadWithoutProviderHeaders) {
    test::FakeHttpServer server;
    server.on("GET", "/ok.png", test::Reply::bytes("PNGDATA", "image/png"));
    server.on("GET", "/missing.png", test::Reply::text("<html>not here</html>", 404));
    server.on("GET", "/big.png", test::Reply::bytes(std::string(1024, 'x'), "image/png"));
    net::HttpClient client;

    auto ok = download_reference(client, server.url("/ok.png"), "failed to download image");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(std::string(ok->bytes.begin(), ok->bytes.end()), "PNGDATA");
    EXPECT_EQ(ok->content_type, "image/png");
    // requests()[0] is the request for /ok.png, the first one this server received.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
    // Counted while the bytes are held.
    EXPECT_EQ(ok->share.bytes(), ok->bytes.size());

    EXPECT_EQ(download_reference(client, server.url("/missing.png"), "failed to download image").error().text(),
              "Provider error: failed to download image: HTTP 404 Not Found");

    net::HttpRequest request;
    request.url = server.url("/big.png");
    // The 1024 bytes of /big.png go over a cap of 1000. The exchange itself succeeds, since a
    // status arrived; the cap shows up as an error in the body, so callers have to check both
    // levels.
    auto capped = net::exchange_counted(client, request, net::CancelToken{}, 1000, nullptr);
    ASSERT_TRUE(capped);
    ASSERT_FALSE(capped->body);
    EXPECT_EQ(capped->body.error().message, "response body exceeds the limit of 1000 bytes");
}

// A form with one reference part, sent whole: its bytes, or the body's error.
base::Result<std::string> sent_part(ReferencePart part) {
    net::StreamedForm form;
    form.parts.push_back({{"image", std::string(), "image_0.png", "image/png"}, std::move(part)});
    // The fixed boundary "b" makes the framing around the part predictable, which the head and
    // tail comparison below relies on.
    auto body = net::MultipartBody::encode(form, "b");
    if (!body) return std::unexpected(body.error());
    std::string sent;
    // The buffer is smaller than the multi-megabyte pictures sent through here, so those take many
    // reads and the body has to keep its position between them.
    std::string buffer(100'000, '\0');
    while (true) {
        auto n = body->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        // A read of zero bytes marks the end of the body; an error is returned separately above.
        if (*n == 0) break;
        sent.append(buffer, 0, *n);
    }
    // The length is announced before the body is sent, so a difference of a single byte would
    // break the framing of a real request.
    EXPECT_EQ(sent.size(), body->content_length());
    const std::string head =
        "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"image_0.png\"\r\n"
        "Content-Type: image/png\r\n\r\n";
    const std::string tail = "\r\n--b--\r\n";
    if (!sent.starts_with(head) || !sent.ends_with(tail)) return std::unexpected(std::string("not a form: ") + sent);
    return sent.substr(head.size(), sent.size() - head.size() - tail.size());
}

// A reference file goes out from its descriptor a piece at a time, under the
// checks of a whole read; bytes in memory go with their share.
TEST(References, FilePartsAreReadAsTheBodyIsSent) {
    test::TempDir dir;
    // The signature makes the file pass as a PNG. The letters after it repeat every 26 bytes, and
    // no power of two is a multiple of 26, so a buffer-sized piece that is lost or sent twice
    // shifts the pattern and is noticed. The extra 5 bytes leave a short last piece.
    std::string picture = "\x89PNG\r\n\x1a\n";
    while (picture.size() < (std::size_t{3} << 20) + 5) picture += static_cast<char>('a' + picture.size() % 26);
    test::write_file(dir / "big.png", picture);
    test::write_file(dir / "notes.png", "dear diary");
    for (const std::string& source : {(dir / "big.png").string(), "file://" + (dir / "big.png").string()}) {
        auto part = open_reference_file_part(source);
        ASSERT_TRUE(part) << part.error().text();
        // The length is known as soon as the file is open, before a byte of it is sent, because
        // the form's content length is built from it.
        EXPECT_EQ((*part)->length, picture.size());
        auto sent = sent_part(std::move(*part));
        ASSERT_TRUE(sent) << sent.error();
        // Comparing inside EXPECT_TRUE keeps megabytes of picture out of the failure message.
        EXPECT_TRUE(*sent == picture) << source;
    }

    // A bad source fails when the part is opened, with the same words reference_image_url gives,
    // so no request has begun by then.
    const std::tuple<std::string, std::string> failures[] = {
        {(dir / "missing.png").string(), "IO error: No such file or directory (os error 2)"},
        {dir.path().string(), "IO error: Is a directory (os error 21)"},
        {(dir / "notes.png").string(),
         "Invalid request: Reference image is not an image: " + (dir / "notes.png").string()},
        {"/proc/self/environ", "Invalid request: Reference image is not an image: /proc/self/environ"},
    };
    for (const auto& [source, expected] : failures)
        EXPECT_EQ(open_reference_file_part(source).error().text(), expected) << source;

    // A file cut short after it was judged ends the body instead of sending less.
    auto part = open_reference_file_part((dir / "big.png").string());
    ASSERT_TRUE(part);
    // The part announced 3,145,733 bytes and the open descriptor now sees 1000. Ending the body
    // with an error is the one honest outcome, as the announced length can no longer be met.
    std::filesystem::resize_file(dir / "big.png", 1000);
    auto cut = sent_part(std::move(*part));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "a streamed part ended before the length it announced");
}

TEST(References, HeldBytesGoWithTheirShareOnceSent) {
    // Measured first and used as the baseline, so the test does not depend on the budget being
    // empty when it starts.
    const std::uint64_t before = base::memory_budget_held();
    auto share = base::reserve_memory(3'000'000, "a reference image", {}, base::memory_wait_deadline());
    ASSERT_TRUE(share);
    Bytes bytes(3'000'000);
    // Multiplying by 7 and keeping the low byte runs through all 256 values, NUL and line breaks
    // included: index 37 gives 259, stored as 3. A part that treated its bytes as text would be
    // caught.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    // Copied out before the bytes are moved into the part on the next line.
    const std::string expected(bytes.begin(), bytes.end());
    auto part = held_reference_part(std::move(bytes), std::move(*share));
    // The part has taken over the share: the bytes are counted once, neither twice nor dropped at
    // the handover.
    EXPECT_EQ(base::memory_budget_held(), before + 3'000'000);
    auto sent = sent_part(std::move(part));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(*sent == expected);
    // sent_part took the part over and its form is gone by now, so nothing may still count the
    // three million bytes.
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A redirect that keeps the body encodes the form again: a file part and
// bytes held until the part goes send themselves whole again; bytes let go
// once sent end the second body rather than send less.
TEST(References, APartSentAgainSendsItsBytesWholeOrEndsTheBody) {
    test::TempDir dir;
    std::string picture = "\x89PNG\r\n\x1a\n";
    while (picture.size() < (std::size_t{2} << 20) + 7) picture += static_cast<char>('a' + picture.size() % 26);
    test::write_file(dir / "big.png", picture);
    // Const, so the two held rows below receive copies of the same picture.
    const Bytes bytes(picture.begin(), picture.end());
    // "again" tells whether a second body made from the same part carries the whole picture once
    // more.
    struct Row {
        std::string name;
        ReferencePart part;
        bool again;
    };
    // The held rows pass an empty share, since what matters here is how long the bytes live and
    // not how they are counted.
    const Row rows[] = {
        {"file", *open_reference_file_part((dir / "big.png").string()), true},
        {"held until the part goes", held_reference_part(bytes, {}, HeldUntil::PartGoes), true},
        {"let go once sent", held_reference_part(bytes, {}, HeldUntil::Sent), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Passes a copy of the part and keeps the row's own. Copies stand for the same underlying
        // bytes, which is why the first send can leave the second without any in the last row.
        auto first = sent_part(row.part);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(*first == picture);
        auto second = sent_part(row.part);
        if (row.again) {
            ASSERT_TRUE(second) << second.error();
            EXPECT_TRUE(*second == picture);
        } else {
            ASSERT_FALSE(second);
            // The message is the one a shortened file gives: in both cases the source runs dry
            // before the announced length.
            EXPECT_EQ(second.error(), "a streamed part ended before the length it announced");
        }
    }
}

// A picture of `size` bytes at `path`, its text.
std::string write_picture(const std::filesystem::path& path, std::size_t size) {
    // Content is checked when a reference is read, so the eight-byte PNG signature has to survive.
    // A size below 8 would cut it.
    std::string picture = "\x89PNG\r\n\x1a\n";
    picture.resize(size, 'p');
    test::write_file(path, picture);
    return picture;
}

// References inlined into a JSON body: the tree holds stand-ins, the body is
// what writing their data URLs would give, and the budget holds the bytes
// until they are written, then the body alone, then nothing.
TEST(InlineBody, WritesTheDataUrlsAndHoldsOnlyWhatIsLeft) {
    test::TempDir dir;
    const std::string picture = write_picture(dir / "a.png", 300'000);
    // 400 Base64 characters decode to 300 bytes, the figure used in the sum below.
    const std::string raw(400, 'A');
    const std::uint64_t before = base::memory_budget_held();
    std::string expected;
    {
        // The inner block destroys the body and its written text before the last check, which
        // expects their shares back.
        InlineBody body({}, base::memory_wait_deadline());
        auto file = body.read_file("file://" + (dir / "a.png").string());
        ASSERT_TRUE(file) << file.error().text();
        auto decoded = body.decode(raw);
        ASSERT_TRUE(decoded) << decoded.error().text();
        // The bytes, and room for their Base64 in the body to come.
        const std::uint64_t read = picture.size() + 300 + (picture.size() + 2) / 3 * 4 + 400;
        // The sum is 300,000 file bytes, 300 decoded bytes, 400,000 characters for the file's
        // Base64 and 400 for the raw one: 700,700. It is a lower bound, so some overhead may be
        // counted on top.
        EXPECT_GE(base::memory_budget_held(), before + read);
        auto file_url = body.data_url("image/png", std::move(*file));
        // An empty prefix puts bare Base64 into the field, for services that want no "data:" in
        // front.
        auto bare = body.inline_bytes("", std::move(*decoded));
        auto uncounted = body.data_url("image/webp", Bytes{'R', 'I', 'F', 'F'});
        ASSERT_TRUE(file_url && bare && uncounted);
        // A stand-in is short: the tree never holds the Base64.
        EXPECT_LT(file_url->size(), 80u);
        // The four RIFF bytes came without a share, so data_url had to count them itself: 4 bytes
        // plus 8 characters of Base64.
        EXPECT_GE(base::memory_budget_held(), before + read + 4 + 8);
        const codec::Json tree{{"z", {*file_url, "https://x/a.png"}},
                               {"a", {{"data", *bare}, {"again", *bare}}},
                               {"m", *uncounted},
                               {"prompt", "say \"hi\""}};
        auto text = body.write(tree);
        ASSERT_TRUE(text) << text.error().text();
        const codec::Json inlined{
            {"z",
             {"data:image/png;base64," + image::base64_encode(Bytes(picture.begin(), picture.end())),
              "https://x/a.png"}},
            {"a", {{"data", raw}, {"again", raw}}},
            {"m", "data:image/webp;base64,UklGRg=="},
            {"prompt", "say \"hi\""}};
        // Written by the ordinary codec from a tree with the full data URLs, so key order and
        // escaping must agree byte for byte.
        expected = codec::write_json(inlined);
        EXPECT_EQ(**text, expected);
        // After writing, the source bytes are gone and room not needed is given back; what stays
        // counted is exactly the length of the text.
        EXPECT_EQ(body.held_bytes(), (*text)->size());
        EXPECT_EQ(base::memory_budget_held(), before + (*text)->size());
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// Read failures keep read_reference_file's words and give their share back;
// a budget with no room refuses by name: the first share after its wait,
// later ones at once (a holder never waits), the body when it cannot grow.
TEST(InlineBody, FailuresAndABudgetWithNoRoomNameTheirCause) {
    test::TempDir dir;
    // One MiB with its Base64 needs 1,048,576 + 1,398,104 = 2,446,680 bytes, far more than the
    // half MiB left free below.
    write_picture(dir / "a.png", 1 << 20);
    test::write_file(dir / "notes.png", "dear diary");
    const std::uint64_t before = base::memory_budget_held();
    {
        InlineBody body({}, base::memory_wait_deadline());
        EXPECT_EQ(body.read_file((dir / "notes.png").string()).error().text(),
                  "Invalid request: Reference image is not an image: " + (dir / "notes.png").string());
        EXPECT_EQ(body.read_file((dir / "missing.png").string()).error().text(),
                  "IO error: No such file or directory (os error 2)");
        // 401 characters cannot split into groups of four, so decoding fails whatever the letters
        // are.
        EXPECT_TRUE(
            body.decode(std::string(401, 'A')).error().text().starts_with("Invalid request: invalid base64 payload:"));
        // Checked while the body is still alive: a failed read gives its share back at once and
        // not when the body is destroyed.
        EXPECT_EQ(base::memory_budget_held(), before);
    }

    const std::uint64_t room = base::memory_budget_bytes() - base::memory_budget_held();
    {
        // Everything but half a MiB is held elsewhere: the first read waits
        // until its deadline.
        auto others = base::reserve_memory(room - (1 << 19), "others", {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        // The short deadline bounds the test. This body holds nothing yet, so its first read is
        // allowed to wait for room and runs into the 50 ms.
        InlineBody body({}, base::MemoryClock::now() + 50ms);
        auto read = body.read_file((dir / "a.png").string());
        ASSERT_FALSE(read);
        // Start and end are compared separately, which leaves the part of the message between them
        // open.
        EXPECT_TRUE(read.error().message.starts_with("a reference image with its Base64 waited "))
            << read.error().message;
        EXPECT_TRUE(read.error().message.ends_with("found no room")) << read.error().message;
    }
    {
        // The first read happens while there is room, so this body is now a holder. If it waited
        // for more, two holders could wait on each other without end.
        InlineBody body({}, base::memory_wait_deadline());
        auto first = body.read_file((dir / "a.png").string());
        ASSERT_TRUE(first);
        auto url = body.data_url("image/png", std::move(*first));
        ASSERT_TRUE(url);
        // The free room is computed anew, since the body's own reference is now part of what is
        // held. Half a MiB is left over again.
        auto others = base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - (1 << 19),
                                           "others", {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        // 2446680 is the file plus its Base64, and the full message can be compared because a
        // refusal without waiting has no varying part.
        EXPECT_EQ(body.read_file((dir / "a.png").string()).error().message,
                  "a reference image with its Base64 of 2446680 bytes found no room in the memory budget beside "
                  "what is held");
        // The body's room came with the reference; a prompt of a MiB needs more.
        auto text = body.write(codec::Json{{"u", *url}, {"prompt", std::string(1 << 20, 'p')}});
        // The reference brought room for its 1,398,104 characters of Base64, but the prompt adds
        // another 1,048,576 and just 524,288 are free, so the body cannot grow.
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().message.starts_with("a request body with its reference images of "))
            << text.error().message;
    }
    // Refused reads and the refused write leave nothing behind once the body and the other holder
    // are gone.
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A body written whole elsewhere is counted from the moment it is handed
// over until its holder lets it go; the text itself is shared, not copied.
TEST(InlineBody, AWrittenBodyIsCountedWhileHeld) {
    const std::uint64_t before = base::memory_budget_held();
    {
        std::string text(3 << 20, 'b');
        // Taken before the move. A long string hands its buffer over when moved, so finding the
        // same address afterwards proves that the text was not copied.
        const char* bytes = text.data();
        auto counted = counted_text(std::move(text), {}, base::memory_wait_deadline());
        ASSERT_TRUE(counted) << counted.error().text();
        EXPECT_EQ(base::memory_budget_held(), before + (3 << 20));
        EXPECT_EQ(counted->text->data(), bytes);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// Status and submission answers: the small cap, the larger one where an
// image may come inline, and the share of the budget each holds while kept,
// whether the length is declared, chunked or unknown until the close.
TEST(TaskAnswers, AreCappedAndCountedWhileTheyAreKept) {
    test::FakeHttpServer server;
    // 5 MiB lies above the small cap of 4 MiB and within the larger one, so the same answer is
    // refused by one call and accepted by the next.
    const std::string five_mib(5 << 20, 'x');
    net::HttpClient client;
    // Answers are tracked by their own counter with its own ceiling, so the baseline comes from
    // there.
    const std::uint64_t before = task_answer_memory().held();
    for (const test::Framing framing :
         {test::Framing::ContentLength, test::Framing::Chunked, test::Framing::CloseDelimited}) {
        // Declared, chunked and close-delimited answers reveal their size at different moments,
        // yet the cap, the message and the count must come out the same.
        server.on("GET", "/status", test::Reply::json(five_mib).with_framing(framing));
        net::HttpRequest request;
        request.url = server.url("/status");
        auto small = exchange_task_answer(client, request);
        // The call succeeds although the answer was too large; the cap is reported in the body,
        // where the status stays available beside it.
        ASSERT_TRUE(small);
        ASSERT_FALSE(small->body);
        EXPECT_EQ(small->body.error().message, "response body exceeds the limit of 4194304 bytes");
        EXPECT_EQ(small->share.bytes(), 0u) << "an unread body holds nothing";

        // The same request with the larger cap passed explicitly; without that argument the small
        // cap applies.
        auto inline_image = exchange_task_answer(client, request, {}, kMaxInlineImageAnswerBytes);
        ASSERT_TRUE(inline_image);
        ASSERT_TRUE(inline_image->body) << inline_image->body.error().message;
        EXPECT_EQ(*inline_image->body, five_mib);
        // An answer is counted at no less than three times its size, here 15,728,640 bytes for 5
        // MiB.
        EXPECT_GE(inline_image->share.bytes(), 3 * five_mib.size());
        EXPECT_EQ(task_answer_memory().held(), before + inline_image->share.bytes());
        *inline_image = net::ExchangeAnswer{};
        // Assigning an empty answer destroys the old one and its share, so the count falls back
        // without an explicit release.
        EXPECT_EQ(task_answer_memory().held(), before);
    }
    // An answer that could never fit the part of the budget answers hold.
    const std::uint64_t too_large = task_answer_memory().ceiling_bytes() / 3 + 1;
    // Tripled, this size is just over the ceiling: with a ceiling of 100 it would be 34, and 34 ×
    // 3 = 102. The body sent is just "{}", so the refusal must come from the declared length,
    // before any memory is taken for it.
    server.on("GET", "/huge", test::Reply::json("{}").with_header("Content-Length", std::to_string(too_large)));
    net::HttpRequest huge;
    huge.url = server.url("/huge");
    // The cap is raised to the declared size so that the memory ceiling refuses the answer and not
    // the size cap.
    auto refused = exchange_task_answer(client, huge, {}, too_large);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(refused->body);
    EXPECT_EQ(refused->body.error().message, "a service's answer needs " + std::to_string(3 * too_large) +
                                                 " bytes, more than the " +
                                                 std::to_string(task_answer_memory().ceiling_bytes()) +
                                                 " bytes the memory budget leaves status and submission answers");
}

// Counts each pause; cut short when told to.
class RecordingSleeper final : public Sleeper {
public:
    // Notes the duration and returns at once, so tests covering minutes of polling run without
    // waiting. True means the pause ran to its end, false that it was cut short.
    bool pause(std::chrono::milliseconds duration) const override {
        std::lock_guard guard(mutex_);
        pauses.push_back(duration);
        // Compared after the push, so cut_at counts from 1: a value of 2 cuts the second pause.
        return static_cast<int>(pauses.size()) != cut_at;
    }
    // The default of -1 matches no count, so no pause is cut.
    int cut_at = -1;
    // Mutable because pause() is const in the interface. Writes are guarded, but tests read it
    // without the lock, so polling must be over by then.
    mutable std::vector<std::chrono::milliseconds> pauses;

private:
    mutable std::mutex mutex_;
};

// The first poll goes out at once and no pause follows the last one, so a finished task is not
// held up by another interval: 150 polls make 149 pauses.
TEST(PollLoop, PausesOnlyAfterEachRunningPoll) {
    RecordingSleeper sleeper;
    int polls = 0;
    // An empty step means the task is still running, a value ends the loop with that result, and
    // an error ends it as a failure.
    std::function<PollStep<int>()> poll = [&]() -> PollStep<int> {
        if (++polls < 150) return std::nullopt;
        return 7;
    };
    auto done = poll_until_done<int>({2500ms, std::nullopt}, sleeper, poll);
    EXPECT_EQ(done, 7);
    EXPECT_EQ(polls, 150);
    EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::milliseconds>(149, 2500ms));
}

TEST(PollLoop, LimitErrorsAndCancelledPauses) {
    std::function<PollStep<int>()> running = []() -> PollStep<int> { return std::nullopt; };
    RecordingSleeper limited;
    // The limit carries the error to return, so the caller chooses the wording and the loop just
    // hands it back.
    auto over = poll_until_done<int>({1s, PollLimit{3, AiError::provider("timed out after 3 polls").of_our_own()}},
                                     limited, running);
    EXPECT_EQ(over.error().text(), "Provider error: timed out after 3 polls");
    // Polls 1 and 2 are followed by a pause; poll 3 reaches the limit and returns without a third.
    EXPECT_EQ(limited.pauses.size(), 2u);

    RecordingSleeper cut;
    // The second pause reports that it was cut, and the loop stops there with a cancellation
    // instead of polling again.
    cut.cut_at = 2;
    EXPECT_EQ(poll_until_done<int>({1s, std::nullopt}, cut, running).error().text(),
              "Network error: request cancelled");

    // An error from the poll ends this loop at the first try; retrying transient failures belongs
    // to poll_task_until_done.
    RecordingSleeper first;
    std::function<PollStep<int>()> failing = []() -> PollStep<int> {
        return std::unexpected(AiError::provider("x").answered(200));
    };
    EXPECT_EQ(poll_until_done<int>({1s, std::nullopt}, first, failing).error().text(), "Provider error: x");
    EXPECT_TRUE(first.pauses.empty());
}

// Transient failures are asked again after 2 s doubled per failure in a row
// (up to 30 s); a running answer pauses the interval and starts the doubling
// over; a verdict ends the wait at once.
TEST(PollLoop, TransientFailuresBackOffUntilAnAnswer) {
    const AiError reset = AiError::network(net::HttpError{net::HttpErrorKind::Transport, "connection reset"});
    // A script with one character for each poll: "t" fails for a passing reason, "-" is still
    // running, "s" succeeds. at() throws if the loop polls beyond the end.
    const std::string steps = "tttttt-tt-s";
    std::size_t at = 0;
    auto poll = [&]() -> TaskPollAttempt {
        const char step = steps.at(at++);
        if (step == 't') return std::unexpected(PollFailure(reset, true));
        if (step == '-') return ResumableTaskPoll{};
        return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, "https://out/1.png", ""};
    };
    RecordingSleeper sleeper;
    EXPECT_EQ(poll_task_until_done({5s, std::nullopt}, sleeper, "test", "t-1", poll), "https://out/1.png");
    // Six failures give 2, 4, 8, 16, 30 and 30 seconds, the fifth being 32 cut to the cap. The
    // running answer pauses the 5 s interval and resets the doubling, so the next two failures
    // start at 2 again. Eleven steps make ten pauses.
    EXPECT_EQ(sleeper.pauses, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 5s, 2s, 4s, 5s}));

    // Without the second argument a PollFailure is not transient, so these count as the service's
    // final word on the task.
    const std::tuple<PollFailure, std::string> verdicts[] = {
        {PollFailure(AiError::provider("refused 400: {\"error\":\"bad id\"}").answered(400)),
         "Provider error: refused 400: {\"error\":\"bad id\"}"},
        {PollFailure(AiError::task_failed("nsfw")), "Task failed: nsfw"},
    };
    for (const auto& [verdict, text] : verdicts) {
        RecordingSleeper once;
        std::size_t polls = 0;
        // A transient failure comes first and the verdict second, which shows that a loop already
        // backing off still stops at once: two polls and one pause of 2 s.
        auto ended = poll_task_until_done({5s, std::nullopt}, once, "test", "t-1", [&]() -> TaskPollAttempt {
            if (++polls == 1) return std::unexpected(PollFailure(reset, true));
            return std::unexpected(verdict);
        });
        EXPECT_EQ(ended.error().text(), text);
        EXPECT_EQ(polls, 2u);
        EXPECT_EQ(once.pauses, std::vector<std::chrono::milliseconds>{2s});
    }

    // With a limit, a transient failure on the last poll is the answer.
    RecordingSleeper limited;
    auto over =
        poll_task_until_done({1s, PollLimit{3, AiError::provider("timed out").of_our_own()}}, limited, "test", "t-1",
                             [&]() -> TaskPollAttempt { return std::unexpected(PollFailure(reset, true)); });
    EXPECT_EQ(over.error().text(), "Network error: connection reset");
    // The third failure uses up the limit, so the 8 s pause that would follow is not taken, and
    // the caller sees the connection error instead of "timed out".
    EXPECT_EQ(limited.pauses, (std::vector<std::chrono::milliseconds>{2s, 4s}));

    RecordingSleeper cut;
    cut.cut_at = 1;
    // A pause cut short by the stop answers the task's id as one the service may have taken.
    const AiError stopped = poll_task_until_done({1s, std::nullopt}, cut, "test", "t-1", [&]() -> TaskPollAttempt {
                                return std::unexpected(PollFailure(reset, true));
                            }).error();
    // Never judged as a task the service did not take.
    EXPECT_FALSE(stopped.work_not_taken());
    EXPECT_EQ(stopped.answer, AnswerFact::unanswered());
    // The text names the task id so the original can be looked up. poll_until_done answers a cut
    // pause with a plain "request cancelled"; here a task already exists, and a resubmission could
    // be paid for twice.
    EXPECT_EQ(stopped.message,
              "submission_unknown: image task may have been taken and paid for (the app stopped while waiting for its "
              "result; task id t-1). Do not resubmit; verify the original task on the site.");
}

// Server errors, 429 and 408 are asked again whatever the body says. A 404 depends on its body:
// empty or an HTML page may come from something in front of the service, while a JSON error is the
// service's own answer about the task and is final.
TEST(PollLoop, WhichRefusalsAreWorthAskingAgain) {
    const std::tuple<std::uint16_t, std::string_view, bool> rows[] = {
        {500, R"({"error":"x"})", true},
        {502, "", true},
        {503, "<html>", true},
        {429, "slow down", true},
        {408, "", true},
        {404, "", true},
        {404, " <!doctype html>", true},
        {404, R"({"error":"no such task"})", false},
        {400, "bad", false},
        {401, "{}", false},
    };
    for (const auto& [status, body, transient] : rows)
        EXPECT_EQ(is_transient_status(status, body), transient) << status << " " << body;
    // A timeout brought no answer, so asking again can help. An error made from an answer the
    // service did give is taken as final.
    EXPECT_TRUE(poll_failure_of(AiError::network(net::HttpError{net::HttpErrorKind::Timeout, "slow"})).transient);
    EXPECT_FALSE(poll_failure_of(AiError::provider("no").answered(200)).transient);
}

// A provider whose resumable task runs for `running_polls` polls, then ends as told.
class TaskProvider final : public AiProvider {
public:
    std::string_view id() const override { return "task"; }
    bool supports_model(std::string_view) const override { return true; }
    std::vector<std::string> list_models() const override { return {}; }
    Result<void> set_api_key(std::string) const override { return {}; }
    Result<std::string> generate(GenerateRequestDto) const override { return "direct"; }
    // The prompt picks the path: "at once" finishes during submission, and any other text yields
    // task t-1 with metadata that the polls are expected to bring back.
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override {
        if (request.prompt == "at once") return ResumableTaskSubmission::completed("https://out/now.png");
        return ResumableTaskSubmission::submitted("t-1", json(R"({"m":1})"));
    }
    // The call is recorded before the outcome is chosen, so seen.size() counts the current poll
    // too. With running_polls at 3, polls 1 to 3 report running and the fourth ends the task.
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken) const override {
        seen.emplace_back(task_id, metadata);
        if (static_cast<int>(seen.size()) <= running_polls) return ResumableTaskPoll{};
        if (fail) return ResumableTaskPoll{ResumableTaskPoll::State::Failed, "", "content refused"};
        return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, "https://out/1.png", ""};
    }
    int running_polls = 0;
    bool fail = false;
    // Doubles as the poll counter, so clearing it also starts the provider's script from the
    // beginning.
    mutable std::vector<std::pair<std::string, std::optional<codec::Json>>> seen;
};

// Connects the driver to the provider's own poll method, passing on the id and metadata from the
// submission. The kit:: in front reaches the driver and not this wrapper of the same name.
Result<std::string> run_resumable_task(const TaskProvider& provider, GenerateRequestDto request,
                                       const PollSettings& settings, const Sleeper& sleeper) {
    return kit::run_resumable_task(provider, std::move(request), settings, sleeper, "test",
                                   [&](const ResumableTaskSubmission::Submitted& task) -> TaskPollAttempt {
                                       auto polled = provider.poll_resumable_task(task.external_task_id,
                                                                                  task.external_task_meta, {});
                                       if (!polled) return std::unexpected(std::move(polled.error()));
                                       return std::move(*polled);
                                   });
}

TEST(ResumableDriver, SubmitsPollsAtOnceThenEveryInterval) {
    TaskProvider provider;
    provider.running_polls = 3;
    RecordingSleeper sleeper;
    GenerateRequestDto request;
    EXPECT_EQ(run_resumable_task(provider, request, {5s, std::nullopt}, sleeper), "https://out/1.png");
    ASSERT_EQ(provider.seen.size(), 4u);
    EXPECT_EQ(provider.seen[0].first, "t-1");
    EXPECT_EQ(provider.seen[0].second, json(R"({"m":1})"));
    // Four polls and three pauses: the first poll follows the submission directly. This is checked
    // before the later runs, which go on adding to the same sleeper.
    EXPECT_EQ(sleeper.pauses.size(), 3u);

    // Clearing restarts the count, so the second run again sees three running polls before the
    // failure.
    provider.seen.clear();
    provider.fail = true;
    auto failed = run_resumable_task(provider, request, {5s, std::nullopt}, sleeper);
    // A failed task surfaces as its own error kind with the service's message unchanged, distinct
    // from a poll that could not be made.
    EXPECT_EQ(failed.error().kind, AiErrorKind::TaskFailed);
    EXPECT_EQ(failed.error().message, "content refused");

    provider.seen.clear();
    request.prompt = "at once";
    EXPECT_EQ(run_resumable_task(provider, request, {5s, std::nullopt}, sleeper), "https://out/now.png");
    // A submission that is already complete hands back its result without a single poll.
    EXPECT_TRUE(provider.seen.empty());
}

// A count that was not set is left out, while a set zero is written. Input tokens are set last
// here and still printed first, so the order is fixed and not that of assignment.
TEST(TokenUsageJson, PresentCountsOnlyInTableOrder) {
    TokenUsage usage;
    EXPECT_EQ(codec::to_text(usage), "{}");
    usage.output_tokens = 12;
    EXPECT_EQ(codec::to_text(usage), R"({"outputTokens":12})");
    // The largest 64-bit value must keep all its digits; written by way of a double it would be
    // rounded, as a double is exact just up to 2^53.
    usage.cache_write_tokens = UINT64_MAX;
    usage.input_tokens = 0;
    EXPECT_EQ(codec::to_text(usage), R"({"inputTokens":0,"outputTokens":12,"cacheWriteTokens":18446744073709551615})");
    EXPECT_EQ(codec::to_text(CompletionStatus{CompletionState::Complete, std::nullopt}), R"({"status":"complete"})");
    EXPECT_EQ(codec::to_text(CompletionStatus{CompletionState::Incomplete, CompletionReason::Length}),
              R"({"status":"incomplete","reason":"length"})");
}

}  // namespace
}  // namespace quorvane::ai::kit::provider_kit_test

namespace quorvane::ai::kit::provider_kit_test {
namespace {

// The shutdown token is cancelled once per process, so this runs in a child.
TEST(ShutdownTokenDeathTest, CancellingShutdownEndsAHungExchangeAndPauses) {
    // This style starts the child by running the test program afresh, so threads of the parent
    // cannot leave it with locks held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::FakeHttpServer server;
            server.on("POST", "/hang", test::Reply::stall());
            net::HttpClient client;
            net::HttpRequest request;
            request.method = "POST";
            request.url = server.url("/hang");
            std::thread canceller([&] {
                // Cancels once the request has reached the server, so the exchange is truly under
                // way. The route stalls, which leaves the cancellation as the thing that ends it.
                server.wait_for_requests(1);
                net::cancel_process_shutdown();
            });
            auto answer = exchange_task_answer(client, request);
            canceller.join();
            bool paused = shutdown_aware_sleeper().pause(std::chrono::hours(1));
            // _Exit: the forked child must not run the parent's static destructors,
            // which remove folders the parent still uses.
            std::_Exit(!answer && answer.error().kind == net::HttpErrorKind::Cancelled && !paused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The stop's cut for paid requests wakes a pause at once, long before the
// shutdown comes; it is cancelled once per process, so this runs in a child.
TEST(ShutdownTokenDeathTest, ThePaidCutEndsAPauseAtOnce) {
    // Set here as well, so the test does not depend on the other death test having run before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread cutter([] {
                // Gives the main thread time to enter its pause, so the cut has a sleeper to wake.
                // Should the cut come first, the pause must still return false.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                net::end_paid_requests();
            });
            const bool paused = shutdown_aware_sleeper().pause(std::chrono::hours(1));
            cutter.join();
            std::_Exit(!paused && !net::process_shutdown_token().cancelled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::ai::kit::provider_kit_test
