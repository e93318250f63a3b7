#include "net/exchange.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"

namespace quorvane::net {
namespace exchange_test {

using test::FakeHttpServer;
using test::Reply;

// The head always comes back; the body is the bytes under the cap, or why
// they could not be had.
TEST(Exchange, HeadAlwaysBodyUnderTheCap) {
    const struct {
        const char* name;
        Reply reply;
        std::uint64_t cap;
        std::uint16_t status;
        std::optional<HttpErrorKind> body_error;
        std::string text;
    } cases[] = {
        {"text by its charset", Reply::bytes("caf\xE9", "text/plain; charset=latin1"), 64, 200, std::nullopt,
         "caf\u00e9"},
        {"an error status is still an answer", Reply::json(R"({"error":"no"})", 503), 64, 503, std::nullopt,
         R"({"error":"no"})"},
        {"over the cap: head, no body", Reply::text(std::string(65, 'x'), 200), 64, 200, HttpErrorKind::TooLarge, ""},
    };
    static const HttpClient client;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeHttpServer server;
        server.on("GET", "/answer", row.reply);
        HttpRequest request;
        request.url = server.url("/answer");
        auto answer = exchange(client, request, CancelToken{}, row.cap);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->head.status, row.status);
        EXPECT_EQ(answer->body.has_value(), !row.body_error);
        if (row.body_error) {
            EXPECT_EQ(answer->body.error().kind, *row.body_error);
        }
        EXPECT_EQ(answer_text(*answer), row.text);
    }
}

TEST(Exchange, ARaisedCancelEndsItBeforeAnyAnswer) {
    FakeHttpServer server;
    server.on("GET", "/answer", Reply::stall());
    HttpRequest request;
    request.url = server.url("/answer");
    CancelToken cancel;
    cancel.cancel();
    auto answer = exchange(HttpClient(), request, cancel, 64);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Cancelled);
}

}  // namespace exchange_test
}  // namespace quorvane::net
