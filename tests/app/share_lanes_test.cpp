// A share that stops answering fills only its own lane, through the real
// core on --stdio: with more reads waiting on it than its lane has threads,
// a read of a local file and a download into the core's own folder answer, an image job is accepted,
// and a job whose service answers with the image inline ends succeeded with
// its file.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::share_lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;
using test::Reply;

// What a user sees within 1 s, with room for a loaded machine.
constexpr auto kPrompt = 3s;
// More than the share's lane has threads (1,024): the rest queue there.
constexpr int kStalledReads = 1100;
// A PNG of one pixel, as an images endpoint answers it inline.
constexpr std::string_view kInlineImage =
    R"({"data":[{"b64_json":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="}]})";

TEST(ShareLanes, ReadsWaitingOnAStalledShareLeaveDownloadsJobsAndInlineResultsGoing) {
    test::TempDir root;
    testing::make_child_home(root.path());
    test::FakeHttpServer service{test::ServerOptions{.tls = true}};
    service.on("GET", "/d", Reply::text("downloaded"));
    service.on("POST", "/v1/images/generations", Reply::json(std::string(kInlineImage)));
    // For its CA: the core trusts the fake as it trusts every service.
    const auto overrides = test::write_service_overrides(root.path(), {{"https://api.comfly.example", &service}});
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    testing::CoreLines core(root.path(), overrides.env_entries());

    const int key = core.send("set_api_key", {{"provider", "newapi"}, {"apiKey", "k-1"}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(key); }, 30s));

    std::vector<int> reads;
    for (int i = 0; i < kStalledReads; ++i) {
        const fs::path image =
            share.mount_point() / (std::string(test::StalledFuse::kHeldRead) + "-" + std::to_string(i) + ".png");
        reads.push_back(core.send("read_local_image_binary", {{"filePath", image.string()}}));
    }
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 1024; }, 120s)) << "held: " << share.held();

    // A file a user named on another file system has a lane of its own.
    const fs::path local = root.path() / "local.png";
    test::write_file(local, "\x89PNG\r\n\x1a\n local");
    const int local_read = core.send("read_local_image_binary", {{"filePath", local.string()}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(local_read); }, kPrompt))
        << "a read of a local file waited behind the share";
    EXPECT_TRUE(core.answer(local_read).value("ok", false)) << core.answer(local_read).dump();

    const int download =
        core.send("download_remote_file", {{"url", service.url("/d")}, {"relativeTarget", "lanes/d.bin"}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(download); }, kPrompt))
        << "a download into the core's own folder waited behind the share";
    EXPECT_TRUE(core.answer(download).value("ok", false)) << core.answer(download).dump();

    const Json request = {{"prompt", "a cat"},
                          {"size", "1K"},
                          {"aspect_ratio", "1:1"},
                          {"model", "newapi/img"},
                          {"extra_params",
                           {{"newapi_config",
                             {{"api_format", "openai-images"},
                              {"endpoint_url", service.url("/v1")},
                              {"request_model", "gpt-image-2"}}}}}};
    const int submit = core.send("submit_generate_image_job", {{"request", request}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(submit); }, kPrompt))
        << "an image job waited behind the share";
    ASSERT_TRUE(core.answer(submit).value("ok", false)) << core.answer(submit).dump();
    const std::string job_id = core.answer(submit).at("value").get<std::string>();

    Json status;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const int asked = core.send("get_generate_image_job", {{"jobId", job_id}});
        ASSERT_TRUE(core.pump_until([&] { return core.answered(asked); }, kPrompt));
        status = core.answer(asked).value("value", Json());
        const std::string state = status.is_object() ? status.value("status", "") : "";
        if (state != "queued" && state != "submitting" && state != "running") break;
        core.pump_until([] { return false; }, 100ms);
    }
    ASSERT_EQ(status.value("status", ""), "succeeded") << status.dump();
    const std::string result = status.value("result", "");
    ASSERT_FALSE(result.empty()) << status.dump();
    EXPECT_TRUE(fs::is_regular_file(result)) << result;
    EXPECT_GT(fs::file_size(result), 0u) << result;

    EXPECT_FALSE(core.answered(reads.front()));
    EXPECT_FALSE(core.answered(reads.back()));
    // The core is killed before the file system goes (declared after it).
}

}  // namespace
}  // namespace quorvane::app::share_lanes
