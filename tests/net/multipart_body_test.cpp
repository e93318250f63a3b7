#include "net/multipart_body.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/client_helpers.hpp"
#include "support/fake_http_server.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::net {
namespace {

// A source that hands out `text` in pieces of `piece` bytes and says when it was released.
std::shared_ptr<MultipartSource> pieces_of(std::string text, std::size_t piece, std::shared_ptr<bool> released,
                                           std::uint64_t announced) {
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
    auto holder = std::make_shared<std::shared_ptr<bool>>(std::move(released));
    auto source = std::make_shared<MultipartSource>();
    source->length = announced;
    source->read = [state, piece, holder]() -> base::Result<std::string> {
        auto& [bytes, at] = *state;
        std::string out = bytes.substr(at, piece);
        at += out.size();
        if (out.empty() && *holder) {
            **holder = true;
            holder->reset();
        }
        return out;
    };
    return source;
}

TEST(MultipartBody, StreamedFormsGoOutWithTheirExactLength) {
    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
    server.on("POST", "/v1/videos", test::Reply::json("{}"));
    const std::string file(200'000, 'q');
    auto released = std::make_shared<bool>(false);

    HttpRequest request = nettest::get(server.url("/v1/videos"));
    request.method = "POST";
    request.body = StreamedForm{{
        {{"prompt", "a \"quoted\" cat", std::nullopt, std::nullopt}, nullptr},
        {{"image", "", "ref\r\n.png", "image/png"}, pieces_of(file, 65'536, released, file.size())},
        {{"model", "m1", std::nullopt, std::nullopt}, nullptr},
    }};
    auto response = nettest::client(NetworkTrafficClass::Ai).send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_TRUE(*released);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_FALSE(requests[0].header("Transfer-Encoding"));
    const auto parts = test::read_multipart(requests[0]);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].bytes, "a \"quoted\" cat");
    EXPECT_EQ((*parts)[1].file_name, "ref%0D%0A.png");
    EXPECT_EQ((*parts)[1].content_type, "image/png");
    EXPECT_EQ((*parts)[1].bytes, file);
    EXPECT_EQ((*parts)[2].bytes, "m1");
}

TEST(MultipartBody, ASourceThatFailsOrMiscountsStopsTheRequest) {
    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
    server.on("POST", "/up", test::Reply::json("{}"));
    const auto send = [&](std::shared_ptr<MultipartSource> source) {
        HttpRequest request = nettest::get(server.url("/up"));
        request.method = "POST";
        request.body = StreamedForm{{{{"file", "", "a.bin", "application/octet-stream"}, std::move(source)}}};
        return nettest::client(NetworkTrafficClass::Ai).send(request);
    };
    auto failing = std::make_shared<MultipartSource>();
    failing->length = 10;
    failing->read = [] { return base::Result<std::string>(base::fail("disk gone")); };
    const auto failed = send(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "body");
    EXPECT_EQ(send(pieces_of("abc", 2, nullptr, 5)).error().code(), "body");     // shorter than announced
    EXPECT_EQ(send(pieces_of("abcdef", 2, nullptr, 5)).error().code(), "body");  // longer
}

// A same-origin 307 or 308 resends the body; a part read from its source
// cannot be read again, so there the redirect itself is the answer, never a
// second request with the part left empty.
TEST(MultipartBody, AFormThatCannotBeReadAgainTakesA307Or308AsItsAnswer) {
    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
    for (int status : {307, 308})
        server.on("POST", "/moved-" + std::to_string(status),
                  test::Reply::empty(status).with_header("Location", "/here"));
    server.on("POST", "/here", test::Reply::json("{}"));
    const struct {
        int status;
        bool streamed;  // the file part read from a source
        int answered;
    } rows[] = {{307, true, 307}, {308, true, 308}, {307, false, 200}, {308, false, 200}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.status << (row.streamed ? " streamed" : " in memory"));
        const std::size_t before = server.requests().size();
        HttpRequest request = nettest::get(server.url("/moved-" + std::to_string(row.status)));
        request.method = "POST";
        StreamedPart file{{"image", row.streamed ? "" : "png bytes", "ref.png", "image/png"}, nullptr};
        if (row.streamed) file.source = pieces_of("png bytes", 4, nullptr, 9);
        request.body = StreamedForm{{{{"prompt", "a cat", std::nullopt, std::nullopt}, nullptr}, std::move(file)}};
        auto response = nettest::client(NetworkTrafficClass::Ai).send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, row.answered);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + (row.streamed ? 1 : 2));
        const auto parts = test::read_multipart(requests.back());
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), 2u);
        EXPECT_EQ((*parts)[1].bytes, "png bytes");
    }
}

TEST(MultipartBody, ContentTypesTheBuilderRefuses) {
    for (std::string_view good : {"image/png", "video/mp4; codecs=avc1", "application/x-thing+json"})
        EXPECT_TRUE(is_valid_multipart_content_type(good)) << good;
    const std::string_view refused[] = {
        "image", "/png", "image/", "ima ge/png", "image/png\r\nX-Evil: 1", {"image/png\0", 10}, "image/p\ng"};
    for (std::string_view bad : refused) EXPECT_FALSE(is_valid_multipart_content_type(bad)) << bad;
    EXPECT_FALSE(MultipartBody::encode(StreamedForm{{{{"f", "x", "a", "text/plain\r\n"}, nullptr}}}, "b"));
}

}  // namespace
}  // namespace quorvane::net
