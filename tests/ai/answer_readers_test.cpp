// Each provider's reader of its answers, against a fake on 127.0.0.1: an
// answer longer than the reader's cap is refused naming the cap, before a
// byte of it is held; one within the cap is counted against the memory budget
// (three times its size) from the moment its length is known until the reader
// lets it go, and is read as before.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/providers/alibaba/alibaba_provider.hpp"
#include "ai/providers/bltcy/bltcy_provider.hpp"
#include "ai/providers/comfly/comfly_provider.hpp"
#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/ppio/ppio_provider.hpp"
#include "ai/providers/volcengine/volcengine_provider.hpp"
#include "base/memory_budget.hpp"
#include "image_provider_support.hpp"
#include "net/network_policy.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::answer_readers_test {
namespace {

using namespace std::chrono_literals;
using testing::image_request;
using testing::outcome;
using testing::task_request;

// 1048576 bytes, typed as 64 bits so that products with it match the budget's counters.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// This provider takes its endpoint and model from the request itself, under `compatible_config`,
// which is how the fake's address reaches it without any routing.
GenerateRequestDto compatible_request(std::string endpoint) {
    GenerateRequestDto request;
    request.prompt = "a cat";
    request.model = "compatible/x";
    request.extra_params.emplace();
    (*request.extra_params)["compatible_config"] = {{"api_format", "openai-chat"},
                                                    {"endpoint_url", std::move(endpoint)},
                                                    {"request_model", "m"},
                                                    {"display_name", "Mine"}};
    return request;
}

// Carries a reference image, which goes with the image-edit path that the ppio road answers on.
GenerateRequestDto ppio_request() {
    GenerateRequestDto request = image_request("ppio/gemini-3.1-flash");
    request.reference_images = std::vector<std::string>{"data:image/png;base64,QUJD"};
    return request;
}

GenerateRequestDto alibaba_request() {
    GenerateRequestDto request;
    request.prompt = "hi";
    request.model = "qwen-plus";
    return request;
}

// One reader: where its service answers, the answer it reads ("@PAD@" marks
// where a long text goes), what it makes of it, its cap, and how it is run.
struct Road {
    const char* name;
    // The fixed origins to send to the fake. Empty when the provider is told its address through
    // `base_url` instead.
    std::vector<net::FixedServiceOrigin> services;
    const char* path;
    const char* answer;
    const char* read;
    // In bytes; the refusal is expected to contain this number in decimal digits.
    std::uint64_t cap;
    // Builds a new provider for the run, so neither key nor state passes from one road to the
    // next.
    std::function<Result<std::string>(const std::string& base_url)> run;
};

// A static, so the one sleeper outlives the providers that are built with it inside the roads.
const kit::Sleeper& no_pause() {
    static const testing::CountingSleeper sleeper;
    return sleeper;
}

std::vector<Road> roads() {
    // Shared by the chat roads. The padding stands before `choices`, so a reader has to get
    // through the long text before it meets the part it wants.
    constexpr const char* kChat = R"({"pad":"@PAD@","choices":[{"message":{"content":"ok"}}]})";
    return {
        {"alibaba",
         {net::service_origin::dashscope},
         "/api/v1/services/aigc/text-generation/generation",
         R"({"output":{"text":"ok"},"pad":"@PAD@"})",
         "ok",
         kit::kMaxTextAnswerBytes,
         [](const std::string&) {
             alibaba::AlibabaProvider provider;
             (void)provider.set_api_key("k-1");
             return provider.generate(alibaba_request());
         }},
        {"volcengine",
         {net::service_origin::volcengine_ark},
         "/api/v3/chat/completions",
         kChat,
         "ok",
         kit::kMaxTextAnswerBytes,
         [](const std::string&) {
             volcengine::VolcengineProvider provider;
             (void)provider.set_api_key("k-1");
             return provider.generate(task_request("volcengine/ep-1"));
         }},
        {"compatible",
         {},
         "/v1/chat/completions",
         kChat,
         "ok",
         kit::kMaxTextAnswerBytes,
         [](const std::string& base_url) {
             compatible::CompatibleProvider provider(no_pause());
             (void)provider.set_api_key("k-1");
             // The base address is given with a trailing slash, and the request still has to
             // arrive at /v1/chat/completions.
             return provider.generate(compatible_request(base_url + "/"));
         }},
        {"comfly chat",
         {net::service_origin::comfly},
         "/v1/chat/completions",
         kChat,
         "ok",
         kit::kMaxTextAnswerBytes,
         [](const std::string&) {
             comfly::ComflyProvider provider(no_pause());
             (void)provider.set_api_key("k-1");
             return provider.generate(task_request("comfly/gpt-image-2", " "));
         }},
        {"bltcy chat",
         {net::service_origin::bltcy},
         "/v1/chat/completions",
         kChat,
         "ok",
         kit::kMaxInlineImageAnswerBytes,
         [](const std::string&) {
             bltcy::BltcyProvider provider;
             (void)provider.set_api_key("k-1");
             return provider.generate(image_request("bltcy/some-model"));
         }},
        {"ppio",
         {net::service_origin::ppio},
         "/v3/gemini-3.1-flash-image-edit",
         R"({"pad":"@PAD@","image_urls":["https://cdn/1.png"]})",
         "https://cdn/1.png",
         kit::kMaxInlineImageAnswerBytes,
         [](const std::string&) {
             ppio::PpioProvider provider;
             (void)provider.set_api_key("k-1");
             return provider.generate(ppio_request());
         }},
    };
}

// Fills the mark so that the whole answer is exactly `bytes` long. `{"pad":"@PAD@","choices":[]}`
// has 28 characters, 23 without the mark, so 2 MiB (2097152) takes 2097129 letters. The answer has
// to contain the mark, and `bytes` must be no less than the rest, or the unsigned subtraction
// wraps.
std::string answer_of(std::string_view answer, std::size_t bytes) {
    std::string text(answer);
    const std::size_t at = text.find("@PAD@");
    text.replace(at, 5, std::string(bytes - (text.size() - 5), 'p'));
    return text;
}

class ProviderAnswerReaders : public testing::FakeServiceFixture {
protected:
    // Stores the default network policy and leaves routing to serve(), because the origins differ
    // from road to road.
    void SetUp() override { ASSERT_TRUE(net::store_runtime_network_policy({})); }
    void serve(const Road& road) {
        std::vector<std::pair<net::FixedServiceOrigin, const test::FakeHttpServer*>> routes;
        for (const net::FixedServiceOrigin& service : road.services) routes.emplace_back(service, &server);
        // The compatible road has no origin to route; it reaches the fake by its base address.
        if (!routes.empty()) route(routes);
    }
    test::IsolatedEnvironment env;
};

TEST_F(ProviderAnswerReaders, AnAnswerPastItsCapIsRefusedNamingTheCap) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        serve(road);
        // Only the length is declared: nothing past it is ever asked for.
        server.on("POST", road.path,
                  test::Reply::json("{}").with_header("Content-Length", std::to_string(road.cap + 1)));
        // The server is shared by all roads and its count keeps growing, so the check is made
        // against the count before this run.
        const std::size_t before = server.request_count();
        const std::string got = outcome(road.run(server.base_url()));
        EXPECT_NE(got.find(std::to_string(road.cap)), std::string::npos) << got;
        // Exactly one more request: a refused answer must not be asked for again.
        EXPECT_EQ(server.request_count(), before + 1) << got;
        EXPECT_EQ(base::memory_budget_held(), 0u);
    }
}

// The reader runs on its own thread while this one samples the budget, since the share is gone
// again by the time the call returns.
TEST_F(ProviderAnswerReaders, AnAnswerIsCountedWhileItIsReadAndGivenBackAfter) {
    // 3 MiB fits within the caps, and at three times its size the share to look for is 9 MiB
    // (9437184 bytes).
    constexpr std::size_t kBytes = 3 * kMiB;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        serve(road);
        const std::string answer = answer_of(road.answer, kBytes);
        // Half of it, then a pause in which the reader holds its share.
        server.on("POST", road.path,
                  test::Reply::json(answer.substr(0, kBytes / 2)).then(400ms, answer.substr(kBytes / 2)));
        auto run = std::async(std::launch::async, [&] { return outcome(road.run(server.base_url())); });
        std::uint64_t seen = 0;
        // Samples every 5 ms and stops once the full share is seen. The 400 ms pause leaves room
        // for dozens of samples; the 10 s limit ends the loop if the share never shows up.
        for (auto waited = 0ms; waited < 10s && seen < 3 * kBytes; waited += 5ms) {
            seen = std::max(seen, base::memory_budget_held());
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(seen, 3 * kBytes);
        // get() has to come before the last check, because the share may be held until the reader
        // has finished.
        EXPECT_EQ(run.get(), road.read);
        EXPECT_EQ(base::memory_budget_held(), 0u);
    }
}

// A chat answer past the size that is parsed whole, without the text asked
// for, is quoted from its own text: its head and its whole size.
TEST_F(ProviderAnswerReaders, ALargeChatAnswerWithoutItsTextIsQuotedFromItsOwnText) {
    // The empty `choices` makes it valid JSON without a text, so the reader has to report it
    // instead of returning something.
    const std::string answer = answer_of(R"({"pad":"@PAD@","choices":[]})", 2 * kMiB);
    const struct {
        const char* road;
        const char* words;
    } rows[] = {
        {"volcengine", "Volcengine chat response did not include text data: {\"pad\":\"ppp"},
        {"comfly chat", "Comfly chat response did not include text data: {\"pad\":\"ppp"},
    };
    // Kept in a local because `road` below is an iterator into it.
    const std::vector<Road> all = roads();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.road);
        // Comparing with a std::string compares the characters; two `const char*` would be
        // compared by address.
        const auto road = std::ranges::find_if(all, [&](const Road& r) { return r.name == std::string(row.road); });
        ASSERT_NE(road, all.end());
        serve(*road);
        server.on("POST", road->path, test::Reply::json(answer));
        const std::string got = outcome(road->run(server.base_url()));
        EXPECT_NE(got.find(row.words), std::string::npos) << got.substr(0, 200);
        // The size quoted is that of the whole answer, 2097152 bytes, not of the part shown.
        EXPECT_TRUE(got.ends_with(fmt::format("… ({} bytes)", answer.size()))) << got.substr(got.size() - 60);
        // Bounds the message, so the 2 MiB answer cannot be carried along inside its own error.
        EXPECT_LT(got.size(), 2300u);
    }
}

}  // namespace
}  // namespace quorvane::ai::answer_readers_test
