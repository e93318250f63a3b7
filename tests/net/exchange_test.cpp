#include "net/exchange.hpp"

#include <gtest/gtest.h>

#include "process/runner.hpp"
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

// A child's answer on standard output is counted in the task answers' part of
// the budget as it arrives, and held until it is taken over; one that could
// never fit that part ends the child with the part named.
TEST(CountedOutput, CountsAChildsAnswerAsItArrives) {
    base::MemoryPool& pool = task_answer_memory();
    const std::uint64_t before = pool.held();
    {
        CountedOutput counted(&pool, {});
        process::RunOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "head -c 3000000 /dev/zero"};
        options.stdout_room = counted.room();
        auto ran = process::run(std::move(options));
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->stdout_bytes.size(), 3'000'000u);
        EXPECT_FALSE(counted.refusal());
        EXPECT_GE(pool.held(), before + 3 * 3'000'000);
        base::MemoryShare share = counted.take_share();
        EXPECT_GE(share.bytes(), 3u * 3'000'000);
    }
    EXPECT_EQ(pool.held(), before);

    CountedOutput counted(&pool, {});
    const std::uint64_t too_large = pool.ceiling_bytes() / kCountedAnswerBytesPerByte + 1;
    process::RunOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "head -c " + std::to_string(too_large) + " /dev/zero"};
    options.stdout_cap = too_large;
    options.stdout_room = counted.room();
    options.timeout = std::chrono::seconds(60);
    auto ran = process::run(std::move(options));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->end, process::RunResult::End::Overflowed);
    ASSERT_TRUE(counted.refusal());
    EXPECT_TRUE(counted.refusal()->starts_with("response body passed ")) << *counted.refusal();
    EXPECT_TRUE(counted.refusal()->ends_with(" bytes while the memory budget had no room for more"))
        << *counted.refusal();
}

}  // namespace exchange_test
}  // namespace quorvane::net
