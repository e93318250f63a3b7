/*
 * Sets up a test process in which the commands run against local fakes, and offers helpers to
 * build payloads and pick out recorded requests. The service overrides are process-wide state: the
 * constructor installs them through route, a test may call route again to move the provider
 * elsewhere, and the destructor clears them.
 */
#pragma once
// The Midjourney commands registered in an isolated home, with comfly's
// origin (and an outside image host) pointed at fakes on 127.0.0.1.
#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "midjourney/commands.hpp"
#include "net/curl_transport.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/command_calls.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/multipart.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::midjourney::testing {

inline constexpr const char* kComfly = "https://api.comfly.example";
inline constexpr const char* kOutside = "https://cdn.outside.example";

class MidjourneyCommandTest : public ::testing::Test {
protected:
    MidjourneyCommandTest() {
        register_midjourney_commands(registry);
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        route(server);
    }
    // Runs before the members are destroyed, so the overrides are gone while the fakes they point
    // to still exist.
    ~MidjourneyCommandTest() override { net::install_service_environment({}); }

    // comfly's origin to `provider`; the outside image host to `outside`.
    void route(const test::FakeHttpServer& provider) {
        // The order matters: the override file must be applied to the environment before the
        // install step reads the process environment.
        auto file = test::write_service_overrides(env.root(), {{kComfly, &provider}, {kOutside, &outside}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
    }

    // Entries in extra replace the defaults key by key, so a test names just the fields it cares
    // about. The default key is padded with blanks, which lets tests see it arrive trimmed as
    // "Bearer k-1".
    static codec::Json payload(codec::Json extra = codec::Json::object()) {
        codec::Json p{{"provider_id", "comfly"}, {"api_key", " k-1 "}};
        for (auto& [key, value] : extra.items()) p[key] = value;
        return {{"payload", p}};
    }

    std::vector<test::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<test::RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    test::IsolatedEnvironment env;
    test::ScopedPath programs;
    test::FakeHttpServer server;
    test::FakeHttpServer outside;
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    // Declared last because it is built from registry and shell, which must be constructed first.
    test::CommandCalls commands{registry, shell};
};

}  // namespace quorvane::midjourney::testing
