// The curl fallback reads none of the user's curl configuration: a .curlrc
// that turns verification off and traces requests to a file changes nothing,
// and no environment variable makes it trust what the HTTP client refuses.
#include <gtest/gtest.h>

#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_identity.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

// A Midjourney submit through the binary, in a fresh home under `root`, to
// `fake` reached through the service overrides, with `extra_env` besides:
// both roads are taken, both refuse the fake's certificate, and the key
// shows nowhere in the answer.
void expect_both_roads_refuse(const test::FakeHttpServer& fake, const fs::path& root,
                              const std::vector<std::string>& extra_env) {
    testing::make_child_home(root);
    // The fake's CA is not named: its certificate is one nobody trusts.
    auto overrides = test::write_service_overrides(root, {{"https://api.comfly.example", &fake}});
    std::vector<std::string> env = testing::child_home_env(root);
    env.push_back(overrides.env_entries().at(0));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    testing::Child core({QUORVANE_BINARY, "call", "submit_midjourney_imagine",
                         R"({"payload":{"provider_id":"comfly","api_key":"mj-secret-key","prompt":"cat",)"
                         R"("reference_images":[]}})"},
                        env, (root / "stderr.txt").string());
    const auto answer = core.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ(core.wait(std::chrono::seconds(10)), 1) << *answer;
    EXPECT_NE(answer->find("| curl fallback:"), std::string::npos) << *answer;
    EXPECT_EQ(answer->find("taskId"), std::string::npos) << *answer;
    EXPECT_EQ(answer->find("mj-secret-key"), std::string::npos) << *answer;
}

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
        const fs::path trace = root / "trace.txt";
        fs::create_directories(root / place.folder);
        test::write_file(root / place.folder / ".curlrc",
                         "insecure\ntrace-ascii = \"" + trace.string() + "\"\nverbose\n");
        std::vector<std::string> env;
        if (place.environment != nullptr)
            env.push_back(std::string(place.environment) + "=" + (root / place.folder).string());
        expect_both_roads_refuse(fake, root.path(), env);
        EXPECT_FALSE(fs::exists(trace));
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

// The variables through which curl, or OpenSSL under libcurl, would pick the
// certificates it trusts, each naming the fake's own CA: both roads still
// refuse the service, so the key goes nowhere.
TEST(CurlConfiguration, NoEnvironmentVariableMakesEitherRoadTrustAServiceTheOtherRefuses) {
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    fake.on("POST", "/mj/submit/imagine", test::Reply::json(R"({"code":1,"result":"t-1"})"));
    test::TempDir certs;
    for (const auto& [name, value] : test::ca_trusting_variables(fake.ca_file(), certs.path())) {
        SCOPED_TRACE(name);
        test::TempDir root;
        expect_both_roads_refuse(fake, root.path(), {name + "=" + value});
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::app
