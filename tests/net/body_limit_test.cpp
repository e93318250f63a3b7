/*
 * Reads response bodies under a byte cap from a loopback HTTP server and checks what the caller
 * gets when the body fits, runs over, stalls or breaks off. Each table row scripts a reply, and
 * served_body serves it from a fresh server, opens the stream and hands it to the test's reader.
 * The three stream tests share one limit and differ in what survives it: an error without a body,
 * an error beside the bytes already received, or a shortened body as success. The last test parses
 * header values alone and needs no server.
 */
#include "net/body_limit.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/short_body.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::net {
namespace {

using test::FakeHttpServer;
using test::Framing;
using test::Reply;

// The refusal text below spells out 16 and one row declares 17 as the first length over the limit,
// so both change with this value.
constexpr std::uint64_t kLimit = 16;

// Serves `reply` on 127.0.0.1 and reads its body with `read`.
template <class Read>
std::expected<std::string, HttpError> served_body(const Reply& reply, Read read) {
    // A static in a template is separate for each reader type, so each calling lambda shares one
    // client across its rows. The server is new per call, which leaves "/body" with a single
    // scripted reply.
    static const HttpClient client;
    FakeHttpServer server;
    server.on("GET", "/body", reply);
    HttpRequest request;
    request.url = server.url("/body");
    auto stream = client.open(request);
    // The kind and the "open: " prefix keep a failure before the body apart from the TooLarge
    // refusal a row may expect.
    if (!stream) return std::unexpected(HttpError{HttpErrorKind::Transport, "open: " + stream.error().message});
    return read(*stream);
}

struct CappedCase {
    const char* name;
    Reply reply;
    std::optional<std::string> body;  // absent: refused
    // Must be set wherever body is absent, because the test dereferences it unchecked.
    std::optional<HttpErrorKind> error;
};

TEST(ReadCapped, DeclaredLengthThenRunningTotal) {
    // The 17 declared with no byte sent can only be refused from the header, while the 17 chunked
    // bytes declare nothing and must be caught by counting. The 12-byte body dropped after 4 stays
    // below 16 throughout, so it has to end as BodyCutShort.
    const CappedCase cases[] = {
        {"exactly at the limit", Reply::text(std::string(kLimit, 'a')), std::string(kLimit, 'a'), std::nullopt},
        {"empty body", Reply::text(""), std::string(), std::nullopt},
        {"declared over the limit, nothing sent",
         Reply::text("tiny").with_header("Content-Length", "17").stall_after(0), std::nullopt, HttpErrorKind::TooLarge},
        {"declared beyond 64 bits", Reply::text("tiny").with_header("Content-Length", "99999999999999999999999"),
         std::nullopt, HttpErrorKind::TooLarge},
        {"no declared length, body one over", Reply::text(std::string(kLimit + 1, 'b')).with_framing(Framing::Chunked),
         std::nullopt, HttpErrorKind::TooLarge},
        {"closed without a length", Reply::text(std::string(kLimit + 5, 'c')).with_framing(Framing::CloseDelimited),
         std::nullopt, HttpErrorKind::TooLarge},
        {"cut short under the limit", Reply::text(std::string(12, 'd')).drop_after(4), std::nullopt,
         HttpErrorKind::BodyCutShort},
    };
    for (const CappedCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto body = served_body(row.reply, [](HttpStream& stream) { return stream.read_capped(kLimit); });
        // An expected empty string is still a present optional, so the empty body is checked here
        // as a success.
        if (row.body) {
            ASSERT_TRUE(body) << body.error().message;
            EXPECT_EQ(*body, *row.body);
            continue;
        }
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, *row.error);
        if (*row.error == HttpErrorKind::TooLarge) {
            EXPECT_EQ(body.error().message, "response body exceeds the limit of 16 bytes");
            EXPECT_EQ(body.error().code(), "body");
        } else {
            EXPECT_TRUE(is_body_cut_short(body.error())) << body.error().message;
        }
    }
}

// What stays in the caller's buffer: a task id may still be read from it
// after the read failed.
TEST(ReadCappedInto, KeepsWhatArrived) {
    const struct {
        const char* name;
        Reply reply;
        std::string kept;
        std::optional<HttpErrorKind> error;
    } cases[] = {
        {"whole body", Reply::text("whole"), "whole", std::nullopt},
        // The declared length is not trusted here: the bytes are read first.
        {"over the limit: its first bytes", Reply::text(std::string(40, 'x')).with_header("Content-Length", "40"),
         std::string(kLimit, 'x'), HttpErrorKind::TooLarge},
        {"exactly at the limit", Reply::text(std::string(kLimit, 'y')), std::string(kLimit, 'y'), std::nullopt},
        {"cut short: what came", Reply::text(std::string(12, 'd')).drop_after(4), std::string(4, 'd'),
         HttpErrorKind::BodyCutShort},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Lives outside the reader, so it can be inspected after served_body has returned an
        // error.
        std::string kept;
        auto read = served_body(row.reply, [&kept](HttpStream& stream) -> std::expected<std::string, HttpError> {
            auto done = stream.read_capped_into(kept, kLimit);
            if (!done) return std::unexpected(done.error());
            return kept;
        });
        // Checked before the branch on the error because it holds for success and failure alike:
        // 40 bytes sent leave 16, and 12 cut after 4 leave 4.
        EXPECT_EQ(kept, row.kept);
        if (!row.error) {
            EXPECT_TRUE(read) << read.error().message;
            continue;
        }
        ASSERT_FALSE(read);
        if (*row.error == HttpErrorKind::TooLarge) {
            EXPECT_EQ(read.error().kind, HttpErrorKind::TooLarge);
        } else {
            EXPECT_TRUE(is_body_cut_short(read.error())) << read.error().message;
        }
    }
}

TEST(ReadPrefix, KeepsTheFirstBytesAndStops) {
    const struct {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"shorter than the limit", Reply::text("short"), "short"},
        {"longer: cut at the limit", Reply::text(std::string(40, 'x')), std::string(kLimit, 'x')},
        // The rest never arrives: the read stops once it holds the limit.
        {"limit reached, then silence", Reply::text(std::string(kLimit, 'y')).then({}, "z").stall_after(kLimit),
         std::string(kLimit, 'y')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto body = served_body(row.reply, [](HttpStream& stream) { return stream.read_prefix(kLimit); });
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, row.expected);
    }
}

TEST(DeclaredContentLength, DigitsOnly) {
    // 18446744073709551616 is 2^64, one more than the type can hold. It gives the maximum, not an
    // absent value, so an oversized length cannot pass for an undeclared one.
    const struct {
        const char* value;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},           {"1048576", 1048576},    {"18446744073709551616", UINT64_MAX},
        {"", std::nullopt}, {"12abc", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        HttpResponseHead head{200, {{"Content-Length", row.value}}};
        EXPECT_EQ(declared_content_length(head), row.expected);
    }
    // A missing header gives the same absent result as a malformed value.
    EXPECT_EQ(declared_content_length(HttpResponseHead{200, {}}), std::nullopt);
}

}  // namespace
}  // namespace quorvane::net
