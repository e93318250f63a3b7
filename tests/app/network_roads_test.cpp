// The two roads a request takes to a service, through the real core: the
// in-process client, and curl for a large body. Both trust the same
// certificates, read once at start-up; neither sends a request again once it
// may have arrived; both answer a redirect they may not follow alike.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-roads-key";
constexpr std::string_view kChatAnswer = R"({"choices":[{"message":{"content":"https://cdn.example/c.png"}}]})";

// A prompt this long makes a body past the size that goes through curl.
constexpr std::size_t kCurlPrompt = 70000;

struct Road {
    const char* name;
    std::size_t prompt_bytes;
};
constexpr Road kRoads[] = {{"in-process", 7}, {"curl", kCurlPrompt}};

class NetworkRoads : public ::testing::Test {
protected:
    NetworkRoads() { testing::make_child_home(root.path()); }

    // A copy of `pem` as the extra CA file: the user's own, private.
    void use_extra_ca(const fs::path& pem) {
        test::write_file(extra_ca, test::read_file(pem));
        ::chmod(extra_ca.c_str(), 0600);
    }

    void start(bool with_extra_ca) {
        std::vector<std::string> env = testing::child_home_env(root.path());
        if (with_extra_ca) env.push_back("QUORVANE_EXTRA_CA=" + extra_ca.string());
        core = std::make_unique<testing::Child>(std::vector<std::string>{QUORVANE_BINARY, "--stdio"}, env,
                                                (root / "stderr.txt").string());
        core->write(testing::request_line(1, "set_api_key", {{"provider", "compatible"}, {"apiKey", kKey}}));
        const std::optional<std::string> set = core->read_line(30s);
        ASSERT_TRUE(set);
        ASSERT_NE(set->find(R"("ok":true)"), std::string::npos) << *set;
    }

    // The answer line of a chat-format image generation at `base`.
    std::string generate(const std::string& base, std::size_t prompt_bytes) {
        const codec::Json config = {{"api_format", "openai-chat"},
                                    {"endpoint_url", base + "/"},
                                    {"request_model", "vendor/img-3.0"},
                                    {"display_name", "Mine"}};
        const codec::Json request = {{"prompt", std::string(prompt_bytes, 'x')},
                                     {"model", "compatible/x"},
                                     {"size", ""},
                                     {"aspect_ratio", ""},
                                     {"extra_params", {{"compatible_config", config}}}};
        core->write(testing::request_line(++id, "generate_image", {{"request", request}}));
        return core->read_line(60s).value_or("(no answer)");
    }

    std::string log_text() const {
        std::string log;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root / "tmp/quorvane/logs", error))
            log += test::read_file(entry.path());
        return log;
    }

    test::TempDir root;
    fs::path extra_ca = root / "extra-ca.pem";
    std::unique_ptr<testing::Child> core;
    int id = 1;
};

bool ok(const std::string& answer) {
    return answer.find(R"("ok":true)") != std::string::npos;
}

// The file replaced after start-up by what would make another service
// trusted changes nothing on either road: that service is refused before it
// gets a request, and the service the file named at start-up is still trusted.
TEST_F(NetworkRoads, TheExtraCaIsReadOnceForBothRoads) {
    test::FakeHttpServer trusted{test::ServerOptions{.tls = true}};
    test::FakeHttpServer stranger{test::ServerOptions{.tls = true}};
    for (test::FakeHttpServer* server : {&trusted, &stranger})
        server->on("POST", "/v1/chat/completions", test::Reply::json(std::string(kChatAnswer)));
    use_extra_ca(trusted.ca_file());
    ASSERT_NO_FATAL_FAILURE(start(true));
    for (const Road& road : kRoads) {
        const std::string answer = generate(trusted.base_url(), road.prompt_bytes);
        EXPECT_TRUE(ok(answer)) << road.name << ": " << answer;
    }
    ASSERT_EQ(trusted.request_count(), 2u);

    use_extra_ca(stranger.ca_file());
    for (const Road& road : kRoads) {
        const std::string answer = generate(stranger.base_url(), road.prompt_bytes);
        EXPECT_FALSE(ok(answer)) << road.name << ": " << answer;
        EXPECT_NE(answer.find("connect"), std::string::npos) << road.name << ": " << answer;
        const std::string again = generate(trusted.base_url(), road.prompt_bytes);
        EXPECT_TRUE(ok(again)) << road.name << ": " << again;
    }
    EXPECT_EQ(stranger.request_count(), 0u);
    EXPECT_EQ(trusted.request_count(), 4u);
    EXPECT_NE(log_text().find("preferring curl transport"), std::string::npos);
}

// A service that takes the whole body and closes without a word: the
// request may be generating there, so it is not sent again by either road.
TEST_F(NetworkRoads, ARequestThatMayHaveArrivedIsNeverSentAgain) {
    test::FakeHttpServer service;
    service.on("POST", "/v1/chat/completions", test::Reply::drop());
    ASSERT_NO_FATAL_FAILURE(start(false));
    for (const Road& road : kRoads) {
        const std::size_t before = service.request_count();
        const std::string answer = generate(service.base_url(), road.prompt_bytes);
        EXPECT_FALSE(ok(answer)) << road.name << ": " << answer;
        ASSERT_EQ(service.request_count(), before + 1) << road.name << ": " << answer;
        EXPECT_GE(service.requests().back().body.size(), road.prompt_bytes) << road.name;
    }
    EXPECT_NE(log_text().find("preferring curl transport"), std::string::npos);
}

// Answers that may mean the image is being made (and paid for): a cut 200,
// a 502; and a 400 saying our body could not be read, sent again once only.
// Neither road sends more than that, and each answers a clear error.
TEST_F(NetworkRoads, AnAnswerThatMayMeanTheWorkWasDoneIsNotSentAgain) {
    const struct {
        const char* name;
        test::Reply reply;
        std::size_t posts;
        const char* error;
    } cases[] = {
        {"cut 200", test::Reply::json(R"({"choices":[{"mess)"), 1, "Failed to parse compatible response"},
        {"502", test::Reply::json("upstream gone", 502), 1, "Compatible API request failed 502: upstream gone"},
        {"400 json decode", test::Reply::json("json decode error", 400), 2,
         "Compatible API request failed 400: json decode error"},
    };
    ASSERT_NO_FATAL_FAILURE(start(false));
    for (const auto& c : cases) {
        test::FakeHttpServer service;
        service.on("POST", "/v1/chat/completions", c.reply);
        for (const Road& road : kRoads) {
            const std::size_t before = service.request_count();
            const std::string answer = generate(service.base_url(), road.prompt_bytes);
            EXPECT_FALSE(ok(answer)) << c.name << ", " << road.name << ": " << answer;
            EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ", " << road.name << ": " << answer;
            EXPECT_EQ(service.request_count(), before + c.posts) << c.name << ", " << road.name;
        }
    }
}

// A 307 from https to plain http: neither road follows it, both answer the
// redirect alike, and the plain side gets nothing (no prompt in clear).
TEST_F(NetworkRoads, ARedirectFromHttpsToHttpIsRefusedAlikeByBothRoads) {
    test::FakeHttpServer plain;
    plain.on("*", "*", test::Reply::json(std::string(kChatAnswer)));
    test::FakeHttpServer secure{test::ServerOptions{.tls = true}};
    secure.on("POST", "/v1/chat/completions",
              test::Reply::json(R"({"moved":true})", 307).with_header("Location", plain.url("/v1/chat/completions")));
    use_extra_ca(secure.ca_file());
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::vector<std::string> answers;
    for (const Road& road : kRoads) {
        answers.push_back(generate(secure.base_url(), road.prompt_bytes));
        EXPECT_FALSE(ok(answers.back())) << road.name << ": " << answers.back();
        EXPECT_NE(answers.back().find("Compatible API request failed 307"), std::string::npos)
            << road.name << ": " << answers.back();
    }
    // The same words, the call's own id aside.
    const auto error_of = [](const std::string& answer) { return answer.substr(answer.find(R"("error")")); };
    EXPECT_EQ(error_of(answers[0]), error_of(answers[1]));
    EXPECT_EQ(secure.request_count(), 2u);
    EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::app
