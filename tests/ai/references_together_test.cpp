// Several references of one form hold their bytes together: none of them
// waits for room while the earlier ones are held. Two forms side by side,
// each fitting the budget alone but not both at once, both go out; were a
// later reference to wait, each would hold its first and wait for the other
// until the memory deadline.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "ai/providers/bltcy/bltcy_requests.hpp"
#include "ai/providers/comfly/comfly_provider.hpp"
#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/newapi/provider.hpp"
#include "base/memory_budget.hpp"
#include "image/base64.hpp"
#include "image/reference_check.hpp"
#include "image_provider_support.hpp"
#include "net/network_policy.hpp"
#include "net/service_origins.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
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

// What a compatible provider's generate gave for `references` sent in
// `format` to `endpoint`: "" when it went.
std::string send_compatible(const kit::Sleeper& sleeper, const char* format, const std::string& endpoint,
                            const std::vector<std::string>& references) {
    compatible::CompatibleProvider provider(sleeper);
    (void)provider.set_api_key("k");
    GenerateRequestDto request = testing::image_request("compatible/x");
    request.extra_params.emplace();
    (*request.extra_params)["compatible_config"] = {
        {"api_format", format}, {"endpoint_url", endpoint}, {"request_model", "img-3"}, {"display_name", "Mine"}};
    request.reference_images = references;
    auto got = provider.generate(request);
    return got ? std::string() : got.error().text();
}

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
         [&] { return send_compatible(sleeper, "openai-edits", compatible_service.base_url(), references); }},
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

// A body's data URL (its bytes and Base64, with room for the body's shape)
// and a download beside it, as read_image_source counts them.
constexpr std::uint64_t kBodyDataUrl = kInlineBytes * 7 / 3 + (64 << 10);
constexpr std::uint64_t kBodyDownload = 3 * kDownloadBytes;

// The pieces of one body: the data URL, then (once both bodies hold theirs)
// the download; its written size.
Result<std::size_t> build_two_piece_body(kit::InlineBody& body, const std::vector<std::string>& references) {
    auto held = body.read_image_source(references[0]);
    RETURN_IF_ERROR(held);
    auto downloaded = body.read_image_source(references[1]);
    RETURN_IF_ERROR(downloaded);
    auto first = body.inline_bytes("", std::move(*held));
    RETURN_IF_ERROR(first);
    auto second = body.inline_bytes("", std::move(*downloaded));
    RETURN_IF_ERROR(second);
    auto written = body.write(codec::Json::array({*first, *second}));
    RETURN_IF_ERROR(written);
    return (*written)->size();
}

// Two bodies side by side each hold their data URL when they meet their
// download, for which neither has room: the one that lacked it gives all
// back and waits holding nothing, so the other finishes and then it does.
TEST_F(ReferencesTogether, TwoInlineBodiesThatFitOnlyOneAtATimeBothGetWritten) {
    const std::uint64_t before = base::memory_budget_held();
    // Both data URLs fit, a download beside them does not; one whole body does.
    const std::uint64_t room = 2 * kBodyDataUrl + kBodyDownload / 2;
    auto others =
        base::reserve_memory(base::memory_budget_bytes() - before - room, "others", {}, base::memory_wait_deadline());
    ASSERT_TRUE(others);
    const auto began = std::chrono::steady_clock::now();
    std::string outcomes[2] = {"not run", "not run"};
    const auto road = [&](std::string& outcome) {
        auto built = kit::build_inline_body({}, base::memory_wait_deadline(), [&](kit::InlineBody& body) {
            return build_two_piece_body(body, references);
        });
        outcome = built ? std::string() : built.error().text();
        // The written body stays counted until it goes.
        if (built) {
            EXPECT_GE(built->share.bytes(), built->value);
        }
    };
    std::thread one([&] { road(outcomes[0]); });
    std::thread two([&] { road(outcomes[1]); });
    one.join();
    two.join();
    EXPECT_EQ(outcomes[0], "");
    EXPECT_EQ(outcomes[1], "");
    // Far below the minute a wait for memory may last.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    *others = base::MemoryShare();
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A body whose whole never finds room ends with the budget's words: at once
// when it is larger than the budget, at its deadline when others hold the
// room; never after a minute's wait while it holds its first piece.
TEST_F(ReferencesTogether, AnInlineBodyThatNeverFitsEndsWithTheBudgetsWords) {
    meeting.pass_all();
    const std::uint64_t before = base::memory_budget_held();
    {
        // Room for the data URL, not for the download beside it.
        auto others = base::reserve_memory(base::memory_budget_bytes() - before - kBodyDataUrl - (64 << 10), "others",
                                           {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        const auto began = std::chrono::steady_clock::now();
        auto built = kit::build_inline_body({}, base::MemoryClock::now() + 200ms, [&](kit::InlineBody& body) {
            return build_two_piece_body(body, references);
        });
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().message.starts_with(std::string(kit::kReferencesTogetherWhat) + " waited "))
            << built.error().message;
        EXPECT_TRUE(built.error().message.ends_with(" of memory and found no room")) << built.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    // Each piece fits the budget alone; the two of them never do. Files
    // with holes: only their Base64 in the body is counted before writing.
    const std::uint64_t size = base::memory_budget_bytes() / 2;
    test::TempDir dir;
    const std::filesystem::path sparse = dir.path() / "large.png";
    test::write_file(sparse, testing::picture("x"));
    std::filesystem::resize_file(sparse, size);
    const auto began = std::chrono::steady_clock::now();
    auto built = kit::build_inline_body({}, base::memory_wait_deadline(), [&](kit::InlineBody& body) -> Result<int> {
        for (int i = 0; i < 2; ++i) {
            auto file = image::ReferenceFileReader::open(sparse.string(), sparse);
            if (!file) return std::unexpected(AiError::io(file.error()));
            auto stand_in = body.inline_file("", std::move(*file));
            RETURN_IF_ERROR(stand_in);
        }
        return 1;
    });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message,
              base::memory_refusal(kit::kReferencesTogetherWhat, 2 * ((size + 2) / 3 * 4) + (64 << 10)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(base::memory_budget_held(), before);
}

// Waits until a file is closed after a read: the moment a road has met it.
class ClosedAfterRead {
public:
    explicit ClosedAfterRead(const std::filesystem::path& path)
        : fd_(inotify_init1(IN_CLOEXEC)), watch_(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE)) {}
    ~ClosedAfterRead() { close(fd_); }
    ClosedAfterRead(const ClosedAfterRead&) = delete;
    ClosedAfterRead& operator=(const ClosedAfterRead&) = delete;
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }
    // False when `limit` passed first.
    bool wait(std::chrono::milliseconds limit) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
        alignas(inotify_event) char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
    int watch_;
};

// Two requests side by side whose bodies each fit alone but not together.
// The first holds its written body until its answer comes, and that answer
// waits until the second has met its second reference (the file closed once
// it found no room beside the first). The second then gives everything back
// and waits holding nothing, so both go out with both references; a road
// whose later reference failed at once would end with the budget's words.
TEST_F(ReferencesTogether, TwoInlinedBodiesOfARoadThatFitOnlyOneAtATimeBothGoOut) {
    constexpr std::size_t kPiece = 512 << 10;
    test::TempDir dir;
    std::vector<std::string> files;
    for (const char* name : {"a1.png", "a2.png", "b1.png", "b2.png"}) {
        files.push_back((dir.path() / name).string());
        test::write_file(files.back(), testing::picture(std::string(kPiece - 8, name[0])));
    }
    const std::vector<std::string> first_refs{files[0], files[1]};
    const std::vector<std::string> second_refs{files[2], files[3]};
    testing::CountingSleeper sleeper;
    test::FakeGateway gateway;
    const auto compatible = [&](const char* format, const std::vector<std::string>& refs) {
        return send_compatible(sleeper, format, gateway.endpoint(), refs);
    };
    struct Road {
        const char* name;
        test::FakeHttpServer& service;
        test::Reply answer;
        std::function<std::string(const std::vector<std::string>&)> send;
    };
    const Road roads[] = {
        {"NewAPI chat", gateway.server(), test::FakeGateway::chat_answer(R"j("![x](https://cdn/e.png)")j"),
         [&](const std::vector<std::string>& refs) {
             newapi::ExchangeOptions options;
             options.sleep = [](std::chrono::milliseconds) {};
             newapi::NewApiProvider provider("newapi", options);
             (void)provider.set_api_key("k");
             GenerateRequestDto request = testing::image_request("newapi/x");
             request.extra_params.emplace();
             (*request.extra_params)["newapi_config"] = {{"api_format", "openai-chat"},
                                                         {"endpoint_url", gateway.endpoint()},
                                                         {"request_model", "my-image-model"},
                                                         {"display_name", "Gate"},
                                                         {"async_image_task", false}};
             request.reference_images = refs;
             auto got = provider.generate(request);
             return got ? std::string() : got.error().text();
         }},
        {"compatible chat", gateway.server(), test::FakeGateway::chat_answer(R"j("![x](https://cdn/e.png)")j"),
         [&](const std::vector<std::string>& refs) { return compatible("openai-chat", refs); }},
        {"compatible generations", gateway.server(), test::Reply::json(R"({"data":[{"url":"https://cdn/e.png"}]})"),
         [&](const std::vector<std::string>& refs) { return compatible("openai-generations", refs); }},
        {"Comfly chat", server, test::FakeGateway::chat_answer(R"j("![x](https://cdn/e.png)")j"),
         [&](const std::vector<std::string>& refs) {
             comfly::ComflyProvider provider(sleeper);
             (void)provider.set_api_key("k");
             auto got = provider.generate(testing::task_request("comfly/nano-banana-pro", "", "", refs));
             return got ? std::string() : got.error().text();
         }},
    };
    // The first request of each road waits for its answer until released.
    std::mutex mutex;
    std::condition_variable changed;
    bool first_arrived = false;
    bool released = false;
    const test::Reply* answer = nullptr;
    const auto hold_first = [&](const test::RecordedRequest&) {
        std::unique_lock lock(mutex);
        if (!first_arrived) {
            first_arrived = true;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return released; });
        }
        return *answer;
    };
    gateway.server().on("POST", "/v1/chat/completions", hold_first);
    gateway.server().on("POST", "/v1/images/generations", hold_first);
    server.on("POST", "/v1/chat/completions", hold_first);
    const std::uint64_t before = base::memory_budget_held();
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        {
            std::lock_guard lock(mutex);
            first_arrived = false;
            released = false;
            answer = &road.answer;
        }
        const std::size_t sent_before = road.service.requests().size();
        // A written body of two pieces and one body's two pieces while read
        // fit; a written body and a second's two pieces do not.
        auto others =
            base::reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - (6 * kPiece + (256 << 10)),
                                 "others", {}, base::memory_wait_deadline());
        ASSERT_TRUE(others);
        ClosedAfterRead second_met(files[3]);
        ASSERT_TRUE(second_met.watching());
        std::string first = "not run";
        std::string second = "not run";
        std::thread one([&] { first = road.send(first_refs); });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return first_arrived; }));
        }
        std::thread two([&] { second = road.send(second_refs); });
        EXPECT_TRUE(second_met.wait(30s));
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        one.join();
        two.join();
        EXPECT_EQ(first, "");
        EXPECT_EQ(second, "");
        const auto requests = road.service.requests();
        EXPECT_EQ(requests.size(), sent_before + 2);
        for (std::size_t i = sent_before; i < requests.size(); ++i) {
            const std::string& body = requests[i].body;
            std::size_t inlined = 0;
            for (auto at = body.find("data:image/png;base64,"); at != std::string::npos;
                 at = body.find("data:image/png;base64,", at + 1))
                ++inlined;
            EXPECT_EQ(inlined, 2u) << body.size();
        }
        *others = base::MemoryShare();
        EXPECT_EQ(base::memory_budget_held(), before);
    }
}

}  // namespace
}  // namespace quorvane::ai::references_together_test
