/*
 * Points fixed service origins at a local HTTP server by writing the routes as a JSON object,
 * parsing it into overrides and installing them as the current environment. A derived fixture
 * calls a routing method before it builds a provider, and afterwards reads back what the server
 * recorded.
 */
#pragma once
// A fake service on 127.0.0.1 standing in for fixed service origins, with
// the overrides installed in-process; providers built inside the fixture
// build their clients against it.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/service_origins.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::ai::testing {

class FakeServiceFixture : public ::testing::Test {
protected:
    void route_to_fake(std::initializer_list<net::FixedServiceOrigin> services) {
        std::vector<std::pair<net::FixedServiceOrigin, const test::FakeHttpServer*>> routes;
        for (const net::FixedServiceOrigin& service : services) routes.emplace_back(service, &server);
        route(routes);
    }
    // The ASSERT leaves only this method, so a test goes on after a failed parse. Origins go in
    // unescaped and must hold no quotes or backslashes.
    void route(const std::vector<std::pair<net::FixedServiceOrigin, const test::FakeHttpServer*>>& routes) {
        std::string json = "{";
        for (const auto& [service, fake] : routes) {
            // A size above 1 means an entry already follows the brace.
            if (json.size() > 1) json += ",";
            json += "\"" + std::string(service.origin) + "\":\"" + fake->base_url() + "\"";
        }
        json += "}";
        auto overrides = net::ServiceOverrides::parse(json);
        ASSERT_TRUE(overrides) << overrides.error();
        net::ServiceEnvironment environment;
        environment.overrides = std::move(*overrides);
        net::install_service_environment(std::move(environment));
    }
    std::vector<test::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<test::RecordedRequest> out;
        for (auto& request : server.requests())
            if (request.path == path) out.push_back(request);
        return out;
    }
    // Resetting the environment keeps later tests from being routed to a stopped server.
    void TearDown() override {
        server.stop();
        net::install_service_environment({});
    }

    test::FakeHttpServer server;
};

}  // namespace quorvane::ai::testing
