// The curl fallback reads none of the user's curl configuration: a .curlrc
// that turns verification off and traces requests to a file changes nothing.
#include <gtest/gtest.h>

#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

TEST(CurlConfiguration, APlantedCurlrcNeitherTrustsASelfSignedServiceNorTracesTheKey) {
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    fake.on("POST", "/mj/submit/imagine", test::Reply::json(R"({"code":1,"result":"t-1"})"));
    // Where curl looks for its configuration file of its own accord.
    const struct {
        const char* name;
        const char* folder;       // under the home root
        const char* environment;  // the variable that names it, if any
    } places[] = {
        {"home", "home", nullptr},
        {"XDG_CONFIG_HOME", "config", "XDG_CONFIG_HOME"},
        {"CURL_HOME", "curl-home", "CURL_HOME"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        test::TempDir root;
        testing::make_child_home(root.path());
        const fs::path trace = root / "trace.txt";
        fs::create_directories(root / place.folder);
        test::write_file(root / place.folder / ".curlrc",
                         "insecure\ntrace-ascii = \"" + trace.string() + "\"\nverbose\n");
        // The fake's CA is not named: its certificate is one nobody trusts.
        auto overrides = test::write_service_overrides(root.path(), {{"https://api.comfly.example", &fake}});
        std::vector<std::string> env = testing::child_home_env(root.path());
        env.push_back(overrides.env_entries().at(0));
        if (place.environment != nullptr)
            env.push_back(std::string(place.environment) + "=" + (root / place.folder).string());
        testing::Child core({QUORVANE_BINARY, "call", "submit_midjourney_imagine",
                             R"({"payload":{"provider_id":"comfly","api_key":"mj-secret-key","prompt":"cat",)"
                             R"("reference_images":[]}})"},
                            env, (root / "stderr.txt").string());
        const auto answer = core.read_line(std::chrono::seconds(60));
        ASSERT_TRUE(answer);
        EXPECT_EQ(core.wait(std::chrono::seconds(10)), 1) << *answer;
        // Both roads were taken and both refused the certificate.
        EXPECT_NE(answer->find("| curl fallback:"), std::string::npos) << *answer;
        EXPECT_EQ(answer->find("taskId"), std::string::npos) << *answer;
        EXPECT_EQ(answer->find("mj-secret-key"), std::string::npos) << *answer;
        EXPECT_FALSE(fs::exists(trace));
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::app
