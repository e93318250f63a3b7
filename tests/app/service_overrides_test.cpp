// The service overrides hold in the real binary: a fixed origin reaches a
// fake over verified TLS, and a bad overrides file stops start-up.
#include "support/service_overrides.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// Each test gets a private home and its own TLS fake that serves one PNG at /a.png, so request
// counts start at zero. The tests run the real binary as a child process and judge it by its first
// output line, exit code, stderr file and log.
class ServiceOverridesBinary : public ::testing::Test {
protected:
    ServiceOverridesBinary() {
        testing::make_child_home(root.path());
        fake.on("GET", "/a.png", test::Reply::bytes(testing::kOnePixelPng, "image/png"));
    }
    // The extra entries go after the base environment of the private home. Each call in a test
    // names the same stderr.txt, so a test looks at stderr_text() before it starts the next child.
    std::unique_ptr<Child> call(std::string json, std::vector<std::string> extra_env) {
        std::vector<std::string> env = testing::child_home_env(root.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return std::make_unique<Child>(std::vector<std::string>{QUORVANE_BINARY, "call", "persist_image_source", json},
                                       std::move(env), (root / "stderr.txt").string());
    }
    std::string stderr_text() const { return test::read_file(root / "stderr.txt"); }

    test::TempDir root;
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
};

TEST_F(ServiceOverridesBinary, PersistImageSourceReachesTheFakeThroughTheOverride) {
    auto file = test::write_service_overrides(root.path(), {{"https://images.example.test", &fake}});
    auto child = call(R"({"source":"https://images.example.test/a.png?v=1&w=%20"})", file.env_entries());
    auto line = child->read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(child->wait(), 0) << *line << "\n" << stderr_text();
    // The answer is a JSON string, so the path sits between two quotes: for "/x.png" with its
    // quotes, 8 characters, substr(1, 6) gives /x.png. Escapes are not decoded.
    ASSERT_EQ(line->front(), '"') << *line;
    fs::path stored = line->substr(1, line->size() - 2);
    ASSERT_TRUE(fs::exists(stored)) << *line;
    EXPECT_EQ(test::read_file(stored), testing::kOnePixelPng);
    ASSERT_EQ(fake.request_count(), 1u);
    // The query arrives byte for byte, with %20 neither decoded nor encoded again, while the route
    // was registered by its path alone.
    EXPECT_EQ(fake.requests()[0].target, "/a.png?v=1&w=%20");
    std::string log;
    // The log's file name is not assumed: all entries of the folder are joined and searched as one
    // text.
    for (const auto& entry : fs::directory_iterator(root / "tmp/quorvane/logs")) log += test::read_file(entry.path());
    EXPECT_NE(log.find("WARN quorvane_lib::network: service overrides in effect: QUORVANE_SERVICE_OVERRIDES maps 1 "
                       "origin(s); QUORVANE_EXTRA_CA adds a trusted CA file"),
              std::string::npos)
        << log;

    // Without the extra CA, TLS verification fails: it is never turned off.
    auto untrusted = call(R"({"source":"https://images.example.test/a.png"})", {file.env_entries()[0]});
    auto error = untrusted->read_line();
    EXPECT_EQ(untrusted->wait(), 1);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("\"Failed to download remote image: error trying to connect")) << *error;
    // The count is still the 1 of the first call, so the failed connection delivered no request to
    // the fake.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ServiceOverridesBinary, BadOverridesFilesStopStartUp) {
    auto file = test::write_service_overrides(root.path(), {{"https://images.example.test", &fake}});
    const std::string overrides = "QUORVANE_SERVICE_OVERRIDES=" + file.file.string();

    ::chmod(file.file.c_str(), 0666);
    // Mode 0666 lets other users write, and chmod sets it regardless of the umask. The content is
    // still valid, so only the mode can stop this run.
    auto world_writable = call(R"({"source":"https://images.example.test/a.png"})", {overrides});
    EXPECT_EQ(world_writable->wait(), 101);
    EXPECT_NE(stderr_text().find("QUORVANE_SERVICE_OVERRIDES: " + file.file.string() + " is writable by other users"),
              std::string::npos)
        << stderr_text();

    // With the mode back at 0600 the permission check passes, and start-up gets as far as checking
    // the origins in the file.
    test::write_file(file.file, R"({"not a url": "x"})");
    ::chmod(file.file.c_str(), 0600);
    auto not_an_origin = call(R"({"source":"https://images.example.test/a.png"})", {overrides});
    EXPECT_EQ(not_an_origin->wait(), 101);
    EXPECT_NE(stderr_text().find("QUORVANE_SERVICE_OVERRIDES: "), std::string::npos) << stderr_text();
    EXPECT_NE(stderr_text().find("\"not a url\" is not an http or https origin"), std::string::npos) << stderr_text();
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::app
