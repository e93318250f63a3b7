#pragma once
// An isolated home with the job commands registered on a command host whose
// providers are fakes, and helpers to read the job table directly.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/fake_provider.hpp"
#include "ai/registry.hpp"
#include "codec/value.hpp"
#include "generation/job_commands.hpp"
#include "generation/job_store.hpp"
#include "sqlite/sqlite.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::generation::testing {

// The most of `times` (polls a service saw) that fall within any one second.
inline std::size_t most_within_a_second(std::vector<std::chrono::steady_clock::time_point> times) {
    std::ranges::sort(times);
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
        while (last < times.size() && times[last] - times[first] < std::chrono::seconds(1)) ++last;
        most = std::max(most, last - first);
    }
    return most;
}

// A PNG of one pixel, as a data URL.
inline constexpr std::string_view kPngDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5E"
    "rkJggg==";

class JobsTest : public ::testing::Test {
protected:
    JobsTest() { fake = std::make_shared<ai::testing::FakeProvider>("fake", std::vector<std::string>{"fake-model"}); }

    // Registers the commands with the providers made so far; the settings
    // may be changed before the first call.
    test::CommandCalls& calls() {
        if (!calls_) {
            std::vector<std::shared_ptr<ai::AiProvider>> providers{fake};
            providers.insert(providers.end(), more_providers.begin(), more_providers.end());
            registry_ = std::make_unique<ai::AiProviderRegistry>(std::move(providers));
            settings.providers = [this]() -> ai::AiProviderRegistry& { return *registry_; };
            register_generation_job_commands(host.registry, settings);
            calls_ = std::make_unique<test::CommandCalls>(host.registry, host.shell);
        }
        return *calls_;
    }
    shell::AppHandle app() { return host.app(); }

    static codec::Json request(std::string prompt = "a cat") {
        return {{"prompt", std::move(prompt)}, {"model", "fake-model"}, {"size", "1K"}, {"aspect_ratio", "1:1"}};
    }
    std::string submit(codec::Json body = request()) {
        codec::Json id = calls().ok("submit_generate_image_job", {{"request", std::move(body)}});
        return id.is_string() ? id.get<std::string>() : std::string();
    }
    codec::Json status(std::string_view job_id, codec::Json extra = codec::Json::object()) {
        extra["jobId"] = std::string(job_id);
        return calls().ok("get_generate_image_job", std::move(extra));
    }
    // The answer as written, keys in their order.
    std::string raw_status(std::string_view job_id) {
        const shell::Answer answer = calls().call("get_generate_image_job", {{"jobId", std::string(job_id)}});
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.json;
    }
    // Polls until the job is neither queued, running nor submitting (a few
    // seconds at most).
    codec::Json final_status(std::string_view job_id) {
        codec::Json answer;
        for (int i = 0; i < 500; ++i) {
            answer = status(job_id);
            const std::string state = answer.value("status", "");
            if (state != "queued" && state != "running" && state != "submitting") return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answer;
    }

    sqlite::Database jobs_db() {
        auto db = open_ai_jobs_database(app());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    // "status|result|error" of the row, "NULL" for null; empty when no row.
    std::string row(std::string_view job_id) {
        auto db = jobs_db();
        auto statement = sqlite::first_row(
            db,
            "SELECT status || '|' || IFNULL(result, 'NULL') || '|' || IFNULL(error, 'NULL') FROM ai_generation_jobs "
            "WHERE job_id = ?1",
            job_id);
        if (!statement) return "";
        return statement->text(0).value_or("?");
    }
    // "status|external_task_id|error" of the row, "NULL" for null.
    std::string task_row(std::string_view job_id) {
        auto db = jobs_db();
        auto statement = sqlite::first_row(db,
                                           "SELECT status || '|' || IFNULL(external_task_id, 'NULL') || '|' || "
                                           "IFNULL(error, 'NULL') FROM ai_generation_jobs WHERE job_id = ?1",
                                           job_id);
        if (!statement) return "";
        return statement->text(0).value_or("?");
    }
    // "status|external_task_meta_json" of the newest row.
    std::string newest_row_with_meta() {
        auto db = jobs_db();
        auto statement = sqlite::first_row(db,
                                           "SELECT status || '|' || IFNULL(external_task_meta_json, 'NULL') FROM "
                                           "ai_generation_jobs ORDER BY created_at DESC, rowid DESC LIMIT 1");
        if (!statement) return "";
        return statement->text(0).value_or("?");
    }
    void insert_row(const NewGenerationJob& job) {
        auto inserted = insert_generation_job(app(), job);
        ASSERT_TRUE(inserted) << inserted.error();
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
    std::shared_ptr<ai::testing::FakeProvider> fake;
    // Registered beside `fake` when added before the first call.
    std::vector<std::shared_ptr<ai::testing::FakeProvider>> more_providers;
    GenerationJobSettings settings;

private:
    std::unique_ptr<ai::AiProviderRegistry> registry_;
    std::unique_ptr<test::CommandCalls> calls_;
};

}  // namespace quorvane::generation::testing
