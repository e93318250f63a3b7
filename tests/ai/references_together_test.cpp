// Several references of one form hold their bytes together: none of them
// waits for room while the earlier ones are held. Two forms side by side,
// each fitting the budget alone but not both at once, both go out; were a
// later reference to wait, each would hold its first and wait for the other
// until the memory deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/providers/bltcy/bltcy_requests.hpp"
#include "ai/providers/comfly/comfly_provider.hpp"
#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/memory_budget.hpp"
#include "image/base64.hpp"
#include "image_provider_support.hpp"
#include "net/network_policy.hpp"
#include "net/service_origins.hpp"
#include "support/fake_http_server.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::references_together_test {
namespace {

using namespace std::chrono_literals;

// A data URL decoded and held, and a download held beside it.
constexpr std::size_t kInlineBytes = 1 << 20;
constexpr std::size_t kDownloadBytes = 256 << 10;
// Room for one form (its data URL, and its download counted three times
// while read) with some to spare, but not for two forms' data URLs and a
// download beside them.
constexpr std::uint64_t kRoom = kInlineBytes + 3 * kDownloadBytes + (512 << 10);

// Holds the first two downloads until both have arrived, so each form holds
// its data URL when it meets its download; later ones pass at once.
class Rendezvous {
public:
    void arrive() {
        std::unique_lock lock(mutex_);
        if (++arrived_ > 2) return;
        arrived_cv_.notify_all();
        arrived_cv_.wait_for(lock, 10s, [&] { return arrived_ >= 2; });
    }
    void reset() {
        std::lock_guard lock(mutex_);
        arrived_ = 0;
    }
    // Every download passes at once.
    void pass_all() {
        std::lock_guard lock(mutex_);
        arrived_ = 2;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_cv_;
    int arrived_ = 0;
};

class ReferencesTogether : public testing::FakeServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(net::store_runtime_network_policy({}));
        route_to_fake({net::service_origin::comfly});
        const std::string download = testing::picture(std::string(kDownloadBytes - 8, 'd'));
        images.on("GET", "/ref.png", [this, download](const test::RecordedRequest&) {
            meeting.arrive();
            return test::Reply::bytes(download, "image/png");
        });
        const std::string held = testing::picture(std::string(kInlineBytes - 8, 'h'));
        references = {"data:image/png;base64," + image::base64_encode(kit::Bytes(held.begin(), held.end())),
                      images.url("/ref.png")};
        // The compatible service's own address; Comfly's is `server`.
        compatible_service.on("POST", "/v1/images/edits",
                              test::Reply::json(R"({"data":[{"url":"https://cdn/e.png"}]})"));
        server.on("POST", "/v1/images/edits", test::Reply::json(R"({"task_id":"c1"})"));
        server.on("GET", "/v1/images/tasks/c1",
                  test::Reply::json(R"({"status":"SUCCESS","data":{"data":[{"url":"u"}]}})"));
    }
    void TearDown() override {
        images.stop();
        compatible_service.stop();
        testing::FakeServiceFixture::TearDown();
    }

    test::FakeHttpServer images;
    test::FakeHttpServer compatible_service;
    Rendezvous meeting;
    std::vector<std::string> references;
};

TEST_F(ReferencesTogether, TwoFormsThatFitOnlyOneAtATimeBothGoOut) {
    testing::CountingSleeper sleeper;
    // Each road builds (and sends) one form with both references; "" when it went.
    const std::pair<const char*, std::function<std::string()>> roads[] = {
        {"bltcy edit form",
         [&] {
             GenerateRequestDto request = testing::image_request("gpt-image-2");
             request.reference_images = references;
             auto form = bltcy::build_bltcy_edit_form("gpt-image-2", request);
             return form ? std::string() : form.error().text();
         }},
        {"compatible edit form",
         [&] {
             compatible::CompatibleProvider provider(sleeper);
             (void)provider.set_api_key("k");
             GenerateRequestDto request = testing::image_request("compatible/x");
             request.extra_params.emplace();
             (*request.extra_params)["compatible_config"] = {{"api_format", "openai-edits"},
                                                             {"endpoint_url", compatible_service.base_url()},
                                                             {"request_model", "img-3"},
                                                             {"display_name", "Mine"}};
             request.reference_images = references;
             auto got = provider.generate(request);
             return got ? std::string() : got.error().text();
         }},
        {"comfly edit form",
         [&] {
             comfly::ComflyProvider provider(sleeper);
             (void)provider.set_api_key("k");
             auto got = provider.generate(testing::task_request("comfly/nano-banana-pro", "2K", "16:9", references));
             return got ? std::string() : got.error().text();
         }},
    };
    const std::uint64_t before = base::memory_budget_held();
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        meeting.reset();
        auto others = base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - kRoom, "others",
                                           {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        const auto began = std::chrono::steady_clock::now();
        std::string first = "not run";
        std::string second = "not run";
        std::thread one([&] { first = road(); });
        std::thread two([&] { second = road(); });
        one.join();
        two.join();
        EXPECT_EQ(first, "");
        EXPECT_EQ(second, "");
        // Far below the minute a wait for memory may last.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
        *others = base::MemoryShare();
        EXPECT_EQ(base::memory_budget_held(), before);
    }
}

// A build that lacked room holds nothing while it waits for the whole it
// wanted: when that never comes, it ends with the budget's words, and gives
// back everything it took.
TEST_F(ReferencesTogether, ABuildThatNeverFindsRoomEndsWithTheBudgetsWords) {
    const std::uint64_t before = base::memory_budget_held();
    auto others = base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - kRoom, "others", {},
                                       base::memory_wait_deadline());
    ASSERT_TRUE(others);
    // Room for one data URL, then a second that never fits beside it.
    auto built = kit::build_references_together({}, base::MemoryClock::now() + 100ms, [&]() -> Result<int> {
        auto first = kit::reference_image_part(references[0]);
        if (!first) return std::unexpected(first.error());
        auto held = base::reserve_memory(kRoom, "a second reference", {}, base::memory_wait_deadline());
        if (!held) return std::unexpected(AiError::invalid_request(held.error()));
        return 1;
    });
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message.starts_with(std::string(kit::kReferencesTogetherWhat) + " waited "))
        << built.error().message;
    EXPECT_TRUE(built.error().message.ends_with(" of memory and found no room")) << built.error().message;
    *others = base::MemoryShare();
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A body that holds a reference meets a download: the download takes only
// room there is now, and a refusal is the budget's (no road leaves it out
// as unreadable), not a wait of a minute while the body holds its share.
TEST_F(ReferencesTogether, ADownloadBesideHeldReferencesNeverWaits) {
    meeting.pass_all();
    const std::uint64_t before = base::memory_budget_held();
    // Room for the data URL with its Base64 and the body's shape, not for
    // the download beside them.
    auto others = base::reserve_memory(
        base::memory_budget_bytes() - base::memory_budget_held() - (kInlineBytes * 7 / 3 + (320 << 10)), "others", {},
        base::memory_wait_deadline());
    ASSERT_TRUE(others);
    {
        kit::InlineBody body({}, base::memory_wait_deadline());
        auto held = body.read_image_source(references[0]);
        ASSERT_TRUE(held) << held.error().text();
        const auto began = std::chrono::steady_clock::now();
        auto downloaded = body.read_image_source(references[1]);
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(kit::is_budget_failure(downloaded.error())) << downloaded.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    *others = base::MemoryShare();
    EXPECT_EQ(base::memory_budget_held(), before);
}

}  // namespace
}  // namespace quorvane::ai::references_together_test
