#pragma once
// The fake tool as the profile's copy, bash from the machine, and a clock
// that moves only when the wait sleeps.
#include <chrono>
#include <vector>

#include "codec/value.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina_fixture.hpp"
#include "support/fake_dreamina_cli.hpp"

namespace quorvane::dreamina::testing {

struct GenerationFixture {
    GenerationFixture() {
        fixture.system_bash = {"/bin/bash"};
        (void)dreamina_workspace_dir(fixture.context());
    }

    DreaminaContext context() {
        DreaminaContext context = fixture.context();
        context.now = [this] { return clock; };
        context.sleep = [this](std::chrono::milliseconds pause) {
            sleeps.push_back(pause);
            clock += pause;
        };
        return context;
    }

    // Queued answers for a key of the fake's scenario.
    void answer(const std::string& key, std::vector<codec::Json> responses) {
        scenario[key] = std::move(responses);
        cli.set_scenario(scenario);
    }
    static codec::Json json(const codec::Json& value) { return test::dreamina_json_answer(value); }
    static codec::Json finished(std::vector<codec::Json> images) {
        return json({{"gen_status", "success"}, {"result_json", {{"images", std::move(images)}}}});
    }
    static codec::Json image(const std::string& path) { return {{"path", path}, {"width", 10}, {"height", 20}}; }

    ContextFixture fixture;
    test::FakeDreaminaCli cli{fixture.profile() / "bin/dreamina.exe", fixture.root / "fake-state"};
    codec::Json scenario = codec::Json::object();
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::chrono::milliseconds> sleeps;
};

}  // namespace quorvane::dreamina::testing
