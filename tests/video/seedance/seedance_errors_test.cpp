/*
 * Checks that error texts from the Ark task calls neither repeat the API key nor quote a huge
 * answer in full. The fixture routes Ark's origin to a local fake server through the service
 * overrides; create() then sends a minimal payload and the tests inspect the returned text. The
 * network policy and the overrides have to be in place before the first call.
 */
#include <gtest/gtest.h>

#include "net/network_policy.hpp"
#include "net/service_origins.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"
#include "video/seedance/seedance.hpp"

namespace quorvane::video::seedance::seedance_errors_test {
namespace {

using test::Reply;

constexpr const char* kKey = "ark-secret-key-5678";
constexpr const char* kTasks = "/api/v3/contents/generations/tasks";

// Ark's origin pointed at a fake on 127.0.0.1.
class SeedanceErrorsTest : public ::testing::Test {
protected:
    SeedanceErrorsTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(),
                                                  {{std::string(net::service_origin::volcengine_ark.origin), &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
    }
    // The environment was installed outside the fixture object, so an empty one is put back to
    // keep the routing from reaching later tests.
    ~SeedanceErrorsTest() override { net::install_service_environment({}); }

    base::Result<CreateSeedanceVideoTaskResponse> create() {
        CreateSeedanceVideoTaskPayload payload;
        // The spaces make the key as given differ from the key as sent, so redaction has to work
        // on the trimmed form.
        payload.api_key = std::string(" ") + kKey + " ";
        payload.model = "seedance-1";
        payload.content.push_back({"text", "a cat", {}, {}, {}, {}});
        // A sleep that returns at once, and no curl runner, which a body this small does not need.
        SeedanceRuntime runtime{[](std::chrono::milliseconds) {}, nullptr};
        return create_seedance_video_task(payload, runtime);
    }

    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
};

// Ark echoes the request back in some refusals; no text that reaches the
// page may hold the key, plain or JSON-escaped.
TEST_F(SeedanceErrorsTest, RefusalsAndBrokenAnswersNeverQuoteTheKey) {
    const Reply replies[] = {
        Reply::json(R"({"error":{"code":"AuthenticationError","message":"key ark-secret-key-5678 is bad"}})", 401),
        Reply::json(R"({"echo":"\u0061rk-secret-key-5678"})", 403),
        Reply::text("<html>ark-secret-key-5678", 502),
    };
    for (const Reply& reply : replies) {
        server.on("POST", kTasks, reply);
        auto created = create();
        ASSERT_FALSE(created);
        // Looks for a piece of the key, so that a partly redacted one fails too.
        EXPECT_EQ(created.error().find("secret-key"), std::string::npos) << created.error();
        EXPECT_NE(created.error().find("[redacted]"), std::string::npos) << created.error();
    }

    server.on("GET", std::string(kTasks) + "/cgt-1",
              Reply::json(R"({"id":"cgt-1","status":"failed","error":{"message":"\u0061rk-secret-key-5678"}})"));
    auto task = get_seedance_video_task({kKey, "cgt-1"});
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->error_message, "[redacted]");
}

// An error answer is quoted only in part, with its size.
TEST_F(SeedanceErrorsTest, LongBrokenAnswersAreQuotedInPart) {
    server.on("POST", kTasks, Reply::text(std::string(1 << 20, 'z'), 500));
    auto created = create();
    ASSERT_FALSE(created);
    // 1 << 20 is 1048576, the size the text must name while itself staying below 4096 bytes.
    EXPECT_LT(created.error().size(), 4096u);
    EXPECT_NE(created.error().find("(1048576 bytes)"), std::string::npos) << created.error().substr(0, 200);
}

}  // namespace
}  // namespace quorvane::video::seedance::seedance_errors_test
