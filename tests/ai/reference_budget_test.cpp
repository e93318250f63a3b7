// References inlined into a JSON body are counted in the memory budget from
// their first byte, on every road that builds such a body: a reference that
// finds no room is refused before it is read, never read whole first.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/providers/compatible/compatible_bodies.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/newapi/generate_content.hpp"
#include "ai/providers/newapi/message_list.hpp"
#include "ai/providers/ppio/models/gemini_3_1_flash.hpp"
#include "ai/providers/ppio/ppio_provider.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image/reference_check.hpp"
#include "image_provider_support.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai {
namespace {

using namespace std::chrono_literals;
using kit::Bytes;
using kit::InlineBody;

std::string base64_of(const std::string& bytes) {
    return image::base64_encode(Bytes(bytes.begin(), bytes.end()));
}

// The counted read answers what the image reader's plain read answers, byte
// for byte and error for error, for every form of source; it holds the bytes
// and room for their Base64 while they wait for the body.
TEST(CountedReferenceReads, AnswerAsThePlainReadAndHoldTheirShare) {
    test::TempDir dir;
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    const std::string picture = ai::testing::picture(std::string(5000, 'p'));
    test::write_file(dir / "a b.png", picture);
    test::write_file(dir / "notes.png", "dear diary");
    test::FakeHttpServer server;
    server.on("GET", "/r.png", test::Reply::bytes(picture, "image/png"));
    server.on("GET", "/gone.png", test::Reply::text("no", 404));
    const std::string data_url = "data:image/png;base64," + base64_of(picture);
    const std::string sources[] = {
        data_url,
        " " + base64_of(picture) + " ",
        (dir / "a b.png").string(),
        "file://" + (dir / "a%20b.png").string(),
        server.url("/r.png"),
        "",
        "data:image/png;base64,@@@@",
        "data:text/plain,abc",
        "data:image/png;base64," + base64_of("dear diary"),
        (dir / "notes.png").string(),
        (dir / "missing.png").string(),
        server.url("/gone.png"),
    };
    const std::uint64_t before = base::memory_budget_held();
    for (const std::string& source : sources) {
        SCOPED_TRACE(source.substr(0, 60));
        auto plain = kit::read_reference_image_bytes(source);
        InlineBody body({}, base::memory_wait_deadline());
        auto counted = body.read_image_source(source);
        ASSERT_EQ(bool(plain), bool(counted));
        if (!plain) {
            EXPECT_EQ(counted.error().text(), plain.error().text());
            EXPECT_EQ(body.held_bytes(), 0u);
            continue;
        }
        EXPECT_EQ(*counted, *plain);
        EXPECT_GE(body.held_bytes(), counted->size() + (counted->size() + 2) / 3 * 4);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A file sent as it is stays on disk until the body is written: only its
// Base64's room is held before; a text passed on is counted and escaped.
TEST(CountedReferenceReads, AFileIsEncodedFromDiskAndATextAsJsonWritesIt) {
    test::TempDir dir;
    const std::string picture = ai::testing::picture(std::string(300'000, 'q'));
    test::write_file(dir / "a.png", picture);
    const std::uint64_t before = base::memory_budget_held();
    {
        InlineBody body({}, base::memory_wait_deadline());
        const std::string source = (dir / "a.png").string();
        auto file = image::ReferenceFileReader::open(source, source);
        ASSERT_TRUE(file) << file.error();
        auto from_disk = body.inline_file("data:image/png;base64,", std::move(*file));
        auto text = body.inline_text("say \"hi\"");
        ASSERT_TRUE(from_disk && text);
        const std::uint64_t base64 = (picture.size() + 2) / 3 * 4;
        EXPECT_GE(body.held_bytes(), base64);
        EXPECT_LT(body.held_bytes(), base64 + picture.size());
        const std::string file_stand_in = *from_disk;
        const std::string text_stand_in = *text;
        auto written = body.write(codec::Json{{"a", file_stand_in}, {"b", text_stand_in}});
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(**written, codec::write_json(codec::Json{{"a", "data:image/png;base64," + base64_of(picture)},
                                                           {"b", "say \"hi\""}}));
        EXPECT_EQ(body.held_bytes(), (*written)->size());
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// Each road that builds a JSON body, given a picture of a MiB while all but
// half a MiB of the budget is held elsewhere: the body's first share waits
// for room until its deadline and the road fails with the budget's words,
// having read nothing; everything it took is given back.
TEST(InlinedReferenceRoads, AReferenceWithoutRoomIsRefusedBeforeItIsRead) {
    test::TempDir dir;
    const std::string picture = ai::testing::picture(std::string(1 << 20, 'r'));
    const std::string path = (dir / "big.png").string();
    test::write_file(path, picture);
    const std::string data_url = "data:image/png;base64," + base64_of(picture);

    GenerateRequestDto request = ai::testing::image_request("m");
    using Road = std::function<Result<void>(const std::string& source, InlineBody& counted)>;
    const auto content_attempts = newapi::generate_content_attempts(true);
    const std::pair<const char*, Road> roads[] = {
        {"generateContent, a file sent as it is",
         [&](const std::string& source, InlineBody& counted) -> Result<void> {
             request.reference_images = std::vector<std::string>{source};
             RETURN_IF_ERROR(newapi::write_generate_content_body(request, content_attempts.back(), "m", counted));
             return {};
         }},
        {"generateContent, a data URL",
         [&](const std::string&, InlineBody& counted) -> Result<void> {
             request.reference_images = std::vector<std::string>{data_url};
             RETURN_IF_ERROR(newapi::write_generate_content_body(request, content_attempts.back(), "m", counted));
             return {};
         }},
        {"PPIO gemini-3.1-flash edit",
         [&](const std::string& source, InlineBody& counted) -> Result<void> {
             request.reference_images = std::vector<std::string>{source};
             RETURN_IF_ERROR(ppio::Gemini31FlashModel().build_request(request, "https://base", counted));
             return {};
         }},
        {"compatible generateContent",
         [&](const std::string& source, InlineBody& counted) -> Result<void> {
             request.reference_images = std::vector<std::string>{source};
             RETURN_IF_ERROR(compatible::build_gemini_generate_content_body(request, "m", counted));
             return {};
         }},
        {"NewAPI message list",
         [&](const std::string& source, InlineBody& counted) -> Result<void> {
             const codec::Json list =
                 codec::Json::array({{{"role", "user"}, {"content", "c"}, {"images", {{{"imageUrl", source}}}}}});
             RETURN_IF_ERROR(newapi::build_newapi_message_list(
                 std::map<std::string, codec::Json>{{"text_messages", list}}, true, counted));
             return {};
         }},
    };
    const std::uint64_t before = base::memory_budget_held();
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto others = base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - (1 << 19),
                                           "others", {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        InlineBody counted({}, base::MemoryClock::now() + 50ms);
        auto built = road(path, counted);
        ASSERT_FALSE(built);
        EXPECT_TRUE(kit::is_budget_failure(built.error())) << built.error().text();
        EXPECT_TRUE(built.error().message.starts_with("a reference image with its Base64 waited "))
            << built.error().message;
        EXPECT_EQ(counted.held_bytes(), 0u);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A PPIO call whose reference finds no room waits its turn: nothing reaches
// the service while others hold the budget, and once they let go the call
// goes on and sends the reference whole.
class PpioBudget : public ai::testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::ppio}); }
};

TEST_F(PpioBudget, ACallWaitsForRoomAndThenSendsTheReference) {
    server.on("POST", "/v3/gemini-3.1-flash-image-edit", test::Reply::json(R"({"image_urls":["https://cdn/1.png"]})"));
    test::TempDir dir;
    const std::string picture = ai::testing::picture(std::string(1 << 20, 's'));
    test::write_file(dir / "big.png", picture);
    ppio::PpioProvider provider;
    ASSERT_TRUE(provider.set_api_key("ppio-key"));
    GenerateRequestDto request = ai::testing::image_request("ppio/gemini-3.1-flash");
    request.reference_images = std::vector<std::string>{(dir / "big.png").string()};

    auto others = base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - (1 << 19), "others",
                                       {}, base::memory_wait_deadline());
    ASSERT_TRUE(others);
    Result<std::string> outcome = std::unexpected(AiError::io("not run"));
    std::thread call([&] { outcome = provider.generate(request); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.request_count(), 0u);
    *others = base::MemoryShare();
    call.join();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, "https://cdn/1.png");
    const codec::Json sent = codec::parse_json(server.requests().at(0).body).value();
    EXPECT_EQ(sent["image_base64s"][0], base64_of(picture));
}

}  // namespace
}  // namespace quorvane::ai
