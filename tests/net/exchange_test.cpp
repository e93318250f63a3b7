#include "net/exchange.hpp"

#include <chrono>
#include <future>
#include <thread>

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

// A declared length is no reservation: an answer that declares much and
// trickles holds only the share of what arrived, so a large share beside it
// (a picture's decode) is taken at once; one that declares more than could
// ever fit is refused before a byte is read.
TEST(ExchangeCounted, ADeclaredLengthHoldsOnlyWhatArrived) {
    const std::uint64_t budget = base::memory_budget_bytes();
    const std::uint64_t declared = budget / kCountedAnswerBytesPerByte - 1;
    FakeHttpServer server;
    server.on("GET", "/trickle",
              Reply::text("ab").with_header("Content-Length", std::to_string(declared)).stall_after(2));
    server.on("GET", "/never",
              Reply::text("ab").with_header("Content-Length", std::to_string(declared + 2)).stall_after(2));
    static const HttpClient client;
    HttpRequest request;
    request.url = server.url("/never");
    auto refused = exchange_counted(client, request, CancelToken{}, budget, nullptr);
    ASSERT_TRUE(refused) << refused.error().message;
    ASSERT_FALSE(refused->body);
    EXPECT_EQ(refused->body.error().kind, HttpErrorKind::TooLarge);
    EXPECT_EQ(refused->body.error().message, base::memory_refusal("a service's answer", (declared + 2) * 3));

    const std::uint64_t before = base::memory_budget_held();
    CancelToken cancel;
    request.url = server.url("/trickle");
    auto reading =
        std::async(std::launch::async, [&] { return exchange_counted(client, request, cancel, budget, nullptr); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (base::memory_budget_held() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t held = base::memory_budget_held() - before;
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, std::uint64_t{64} << 10 << 2);
    EXPECT_TRUE(base::try_reserve_memory(budget - before - held));
    cancel.cancel();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto ended = reading.get();
    EXPECT_TRUE(!ended || !ended->body);
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A declared length whose bytes stop coming gives its promise back: another
// service's answer, which waited its turn behind it, then goes through
// instead of failing once the wait for memory gives up, while what the
// trickle sent stays counted until it ends.
TEST(ExchangeCounted, APromiseWhoseBytesStopComingLetsAnotherAnswerThrough) {
    const std::uint64_t budget = base::memory_budget_bytes();
    const std::uint64_t before = base::memory_budget_held();
    const std::uint64_t declared = (budget - before) / kCountedAnswerBytesPerByte - 1;
    FakeHttpServer trickling;
    trickling.on("GET", "/trickle",
                 Reply::text("ab").with_header("Content-Length", std::to_string(declared)).stall_after(2));
    FakeHttpServer other;
    const std::string answer(std::size_t{1} << 20, 'x');
    other.on("GET", "/answer", Reply::text(answer));
    static const HttpClient client;
    CancelToken cancel;
    HttpRequest slow;
    slow.url = trickling.url("/trickle");
    auto reading =
        std::async(std::launch::async, [&] { return exchange_counted(client, slow, cancel, budget, nullptr); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (base::memory_budget_held() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(base::memory_budget_held(), before) << "the trickle never took its first room";

    HttpRequest request;
    request.url = other.url("/answer");
    auto second = exchange_counted(client, request, CancelToken{}, budget, nullptr);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(second->body) << second->body.error().message;
    EXPECT_EQ(*second->body, answer);
    second->share = base::MemoryShare();
    // The trickle still reads, holding what it has.
    EXPECT_GT(base::memory_budget_held(), before);
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    cancel.cancel();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto ended = reading.get();
    EXPECT_TRUE(!ended || !ended->body);
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A child's answer on standard output is counted in the task answers' part of
// the budget as it arrives, and held until it is taken over; one that could
// never fit that part ends the child with the part named.
TEST(CountedOutput, CountsAChildsAnswerAsItArrives) {
    base::MemoryPool& pool = task_answer_memory();
    const std::uint64_t before = pool.held();
    {
        CountedOutput counted(&pool, std::stop_token());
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

    CountedOutput counted(&pool, std::stop_token());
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
