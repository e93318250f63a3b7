// Service answers at their caps through the real executable: eight status
// polls of 64 MiB with the page's status calls beside them, a planning
// answer of 100 MB of small values beside its message in every gateway
// format, alone and side by side, eight compatible text answers of 64 MB at
// once, on both roads, six Copilot answers of 15 MiB of small values at once,
// and eight comfly jobs that each send a large reference file, in a form or
// as Base64 in a JSON body. The core's
// peak resident size (VmHWM) stays within the bounds the answers' memory
// budget gives, and every call and run ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "answer_fixtures.hpp"
#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::answer_memory_test {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using test::FakeGateway;
using test::RecordedRequest;
using test::Reply;
using testing::padded;
using testing::peak_resident_bytes;
using testing::resident_bound;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::string_view kComfly = "https://api.comfly.example";
constexpr std::string_view kDirectorEvent = "script-director-storyboard-stream";

std::string blueprint() {
    return codec::write_json(Json{{"rows", Json::array({{{"sketch", "shot 1"}, {"durationSeconds", 5}, {"seq", 1}}})}});
}

std::string prompts() {
    return codec::write_json(Json{{"rows", Json::array({{{"rowId", "row-1"}, {"imagePrompt", "prompt 1"}}})}});
}

class AnswerMemory : public ::testing::Test {
protected:
    AnswerMemory() {
        testing::make_child_home(root.path());
        overrides = test::write_service_overrides(root.path(), {{std::string(kComfly), &tasks}});
        // Eight comfly tasks, whose every poll answers "in progress" with
        // 64 MiB of small values beside the status.
        tasks.on("POST", "/v1/images/generations", [this](const RecordedRequest&) {
            return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", accepted++));
        });
        tasks.on("GET", "/v1/images/tasks/*", [this](const RecordedRequest&) {
            ++polls;
            return Reply::json(*poll_answer);
        });
        // Jobs with references and no size or ratio go the chat road, their
        // references as Base64 in the JSON body.
        tasks.on("POST", "/v1/chat/completions", [this](const RecordedRequest& request) {
            chat_bytes += request.body.size();
            ++chats;
            return Reply::json(R"({"choices":[{"message":{"content":"data:image/png;base64,iVBORw0KGgo="}}]})");
        });
        // Jobs with references send them to the edits endpoint.
        tasks.on("POST", "/v1/images/edits", [this](const RecordedRequest& request) {
            uploaded += request.body.size();
            return Reply::json(fmt::format(R"({{"task_id":"e-{}"}})", uploads++));
        });
        // The planning call answers 100 MB; the prompt-writing calls answer small.
        gateway.server().on("POST", "/v1/chat/completions", [this](const RecordedRequest&) {
            if (planning_calls++ == 0) return Reply::json(*plan_answer);
            return FakeGateway::chat_answer(codec::write_json(Json(prompts())));
        });
    }

    testing::CoreLines core() { return testing::CoreLines(root.path(), overrides.env_entries()); }

    static bool ok(testing::CoreLines& core, std::string_view command, Json args) {
        const int id = core.send(command, std::move(args));
        EXPECT_TRUE(core.pump_until([&] { return core.answered(id); }, 30s)) << command;
        return core.answered(id) && core.answer(id).value("ok", false);
    }

    // Eight comfly jobs submitted, each with its reference when given (on the
    // chat road when `chat`); their ids.
    std::vector<std::string> submit_eight(testing::CoreLines& core, const std::vector<std::string>& references = {},
                                          bool chat = false) {
        EXPECT_TRUE(ok(core, "set_api_key", {{"provider", "comfly"}, {"apiKey", "k-1"}}));
        std::vector<int> ids;
        for (std::size_t job = 0; job < 8; ++job) {
            Json request{{"prompt", fmt::format("job {}", job)},
                         {"model", "comfly/nano-banana-pro"},
                         {"size", chat ? "" : "1K"},
                         {"aspect_ratio", chat ? "" : "1:1"}};
            if (job < references.size()) request["reference_images"] = {references[job]};
            ids.push_back(core.send("submit_generate_image_job", {{"request", request}}));
        }
        EXPECT_TRUE(
            core.pump_until([&] { return std::ranges::all_of(ids, [&](int id) { return core.answered(id); }); }, 60s));
        std::vector<std::string> jobs;
        for (int id : ids) {
            if (!core.answered(id)) continue;
            const Json& answer = core.answer(id);
            EXPECT_TRUE(answer.value("ok", false)) << answer;
            if (answer.value("ok", false)) jobs.push_back(answer.at("value").get<std::string>());
        }
        return jobs;
    }

    // The page asks for every job's status at once, beside the scheduler's
    // polls; each call answers.
    void ask_status_of(testing::CoreLines& core, const std::vector<std::string>& jobs) {
        std::vector<int> ids;
        for (const std::string& job : jobs) ids.push_back(core.send("get_generate_image_job", {{"jobId", job}}));
        EXPECT_TRUE(
            core.pump_until([&] { return std::ranges::all_of(ids, [&](int id) { return core.answered(id); }); }, 90s))
            << "a status call did not answer";
    }

    // A director run whose planning answer is the 100 MB one; its events.
    std::vector<Json> director_run(testing::CoreLines& core, std::string_view request_id,
                                   std::string_view api_format = "openai-chat") {
        const Json args{
            {"request",
             {{"content", "源"},
              {"request_id", request_id},
              {"model", "gpt-5"},
              {"provider", "mirevo"},
              {"api_key", "sk-plan"},
              {"extra_params",
               {{"newapi_config",
                 {{"api_format", api_format}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}}}};
        EXPECT_TRUE(ok(core, "start_script_director_storyboard_stream", args));
        std::vector<Json> events;
        const auto closed = [&] {
            events.clear();
            for (const auto& [name, payload] : core.events())
                if (name == kDirectorEvent && payload.value("requestId", std::string()) == request_id)
                    events.push_back(payload);
            return std::ranges::any_of(events, [](const Json& e) {
                const std::string type = e.at("type");
                return type == "stream_completed" || type == "stream_failed" || type == "stream_cancelled";
            });
        };
        EXPECT_TRUE(core.pump_until(closed, 90s)) << request_id << " did not end";
        return events;
    }

    test::TempDir root{"answer-memory"};
    test::ServiceOverridesFile overrides;
    std::atomic<int> accepted{0};
    std::atomic<int> polls{0};
    std::atomic<int> planning_calls{0};
    std::atomic<int> uploads{0};
    std::atomic<std::uint64_t> uploaded{0};
    std::atomic<int> chats{0};
    std::atomic<std::uint64_t> chat_bytes{0};
    std::shared_ptr<const std::string> poll_answer =
        padded(R"({"status":"IN_PROGRESS","data":{"progress":"10%","pad":@PAD@}})", 64 * kMiB);
    std::shared_ptr<const std::string> plan_answer =
        padded(R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":)" +
                   codec::write_json(Json(blueprint())) + R"(,"annotations":@PAD@}}],"usage":{"prompt_tokens":3}})",
               100'000'000);
    // Last, so that they stop before what their handlers use goes.
    test::FakeHttpServer tasks{test::ServerOptions{.tls = true}};
    FakeGateway gateway;
};

TEST_F(AnswerMemory, EightLargePollsAndThePagesStatusCallsStayUnder512MB) {
    auto core = this->core();
    const auto jobs = submit_eight(core);
    ASSERT_EQ(jobs.size(), 8u);
    ask_status_of(core, {jobs.begin(), jobs.begin() + 4});
    // The scheduler's first round and the page's calls, all answered.
    EXPECT_TRUE(core.pump_until([&] { return polls >= 12; }, 90s)) << polls << " polls";
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(512'000'000)) << peak / kMiB << " MiB";
}

TEST_F(AnswerMemory, AHundredMegabyteTextAnswerIsReadWithoutItsTree) {
    auto core = this->core();
    const auto events = director_run(core, "big-plan");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("type"), "stream_completed") << events.back();
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(512 * kMiB)) << peak / kMiB << " MiB";
}

// The gateway's other formats reach the planning call through its generation
// road, whose answer may hold an image: read for what its readers take, a
// large one is never a whole tree either.
TEST_F(AnswerMemory, AHundredMegabytePlanInTheOtherFormatsIsReadWithoutItsTree) {
    const std::string plan = codec::write_json(Json(blueprint()));
    const std::string small = codec::write_json(Json(prompts()));
    struct Format {
        std::string api_format, method_path;
        std::string around;  // the answer, its text at @TEXT@
    };
    const Format formats[] = {
        {"openai-responses", "/v1/responses",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":@TEXT@}]}],"pad":@PAD@})"},
        {"gemini", "/v1beta/models/*", R"({"candidates":[{"content":{"parts":[{"text":@TEXT@}]}}],"pad":@PAD@})"},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.api_format);
        const auto with_text = [&](const std::string& text) {
            std::string around = format.around;
            return around.replace(around.find("@TEXT@"), 6, text);
        };
        const auto big = padded(with_text(plan), 100'000'000);
        const auto answer_small = padded(with_text(small), 0);
        // The handler may outlive this round: it owns what it answers.
        auto calls = std::make_shared<std::atomic<int>>(0);
        gateway.server().on("POST", format.method_path, [calls, big, answer_small](const RecordedRequest&) {
            return Reply::json((*calls)++ == 0 ? *big : *answer_small);
        });
        auto core = this->core();
        const auto events = director_run(core, "plan-" + format.api_format, format.api_format);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("type"), "stream_completed") << events.back();
        EXPECT_GE(calls->load(), 1);
        const std::uint64_t peak = peak_resident_bytes(core.child().pid());
        EXPECT_LT(peak, resident_bound(512 * kMiB)) << peak / kMiB << " MiB";
    }
}

// Eight comfly jobs, each with a reference file of 32 MiB: the body reads
// each file as it is sent, so the core never holds the references, let alone
// twice.
TEST_F(AnswerMemory, EightJobsWithALargeReferenceEachHoldNoneOfThemWhole) {
    constexpr std::uint64_t kReferenceBytes = 32 * kMiB;
    const auto references = testing::write_reference_pictures(root.path(), 8, kReferenceBytes);
    auto core = this->core();
    EXPECT_EQ(submit_eight(core, references).size(), 8u);
    ASSERT_TRUE(core.pump_until([&] { return uploads >= 8; }, 120s)) << uploads << " uploads";
    // Every reference went out whole.
    EXPECT_GT(uploaded.load(), 8 * kReferenceBytes);
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(192 * kMiB)) << peak / kMiB << " MiB";
}

// Eight comfly jobs on the chat road, each with a reference file of 24 MiB
// sent as Base64 in a JSON body of 32 MiB, under a budget of 128 MiB: each
// job's file bytes and then its body hold their share from the read until
// the body is sent, so two jobs at most hold theirs at once. Under a budget
// that never binds the same jobs reach some 370 MiB, and bodies built
// uncounted held each reference three times more (data URL, tree and the
// transfer's copy).
TEST_F(AnswerMemory, EightJobsWithALargeReferenceAsBase64StayWithinTheBudget) {
    constexpr std::uint64_t kReferenceBytes = 24 * kMiB;
    const auto references = testing::write_reference_pictures(root.path(), 8, kReferenceBytes);
    std::vector<std::string> env = overrides.env_entries();
    env.push_back("QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(128 * kMiB));
    testing::CoreLines core(root.path(), env);
    EXPECT_EQ(submit_eight(core, references, /*chat=*/true).size(), 8u);
    ASSERT_TRUE(core.pump_until([&] { return chats >= 8; }, 180s)) << chats << " chat bodies";
    // Every reference went out whole, as Base64.
    EXPECT_GT(chat_bytes.load(), 8 * kReferenceBytes / 3 * 4);
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(288 * kMiB)) << peak / kMiB << " MiB";
}

// Both readers at their caps at once: each takes its share of the one budget,
// so together they hold about what their shares add up to.
TEST_F(AnswerMemory, PollsAndATextAnswerSideBySideStayUnderTheirShares) {
    auto core = this->core();
    const auto jobs = submit_eight(core);
    ASSERT_EQ(jobs.size(), 8u);
    const auto events = director_run(core, "beside-polls");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("type"), "stream_completed") << events.back();
    EXPECT_TRUE(core.pump_until([&] { return polls >= 8; }, 90s)) << polls << " polls";
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(700 * kMiB)) << peak / kMiB << " MiB";
}

// Compatible text answers, as generate_text reads them: a 64 MB answer of
// many small values beside its message. Half of the calls send a prompt
// long enough for the curl road.
class CompatibleAnswers : public ::testing::Test {
protected:
    CompatibleAnswers() {
        testing::make_child_home(root.path());
        service.on("POST", "/v1/chat/completions", [this](const RecordedRequest&) { return Reply::json(*answer); });
        huge_service.on("POST", "/v1/chat/completions",
                        [this](const RecordedRequest&) { return Reply::json(*huge_answer); });
    }

    static Json text_request(const test::FakeHttpServer& at, std::size_t prompt_bytes) {
        return {
            {"request",
             {{"prompt", std::string(prompt_bytes, 'p')},
              {"model", "compatible/x"},
              {"provider", "compatible"},
              {"api_key", "sk-compatible"},
              {"extra_params",
               {{"compatible_config",
                 {{"api_format", "openai-chat"}, {"endpoint_url", at.base_url() + "/"}, {"request_model", "m"}}}}}}}};
    }

    // Eight calls at once, four on each road; their answers.
    std::vector<Json> eight_at_once(testing::CoreLines& core) {
        std::vector<int> ids;
        for (int call = 0; call < 8; ++call)
            ids.push_back(core.send("generate_text", text_request(service, call % 2 == 0 ? 7 : 70'000)));
        EXPECT_TRUE(
            core.pump_until([&] { return std::ranges::all_of(ids, [&](int id) { return core.answered(id); }); }, 240s))
            << "a text call did not answer";
        std::vector<Json> answers;
        for (int id : ids)
            if (core.answered(id)) answers.push_back(core.answer(id));
        return answers;
    }

    static void expect_all_read(const std::vector<Json>& answers) {
        EXPECT_EQ(answers.size(), 8u);
        for (const Json& got : answers) {
            ASSERT_TRUE(got.value("ok", false)) << got;
            EXPECT_EQ(got.at("value").at("text"), "ok");
        }
    }

    test::TempDir root{"compatible-answers"};
    std::shared_ptr<const std::string> answer =
        padded(R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"ok"}}],"pad":@PAD@})",
               64 * kMiB);
    std::shared_ptr<const std::string> huge_answer = padded(R"({"pad":@PAD@})", 100 * kMiB);
    // Last, so that they stop before what their handlers use goes.
    test::FakeHttpServer service;
    test::FakeHttpServer huge_service;
};

TEST_F(CompatibleAnswers, EightLargeTextAnswersSideBySideStayUnder768MiB) {
    testing::CoreLines core(root.path());
    expect_all_read(eight_at_once(core));
    EXPECT_EQ(service.request_count(), 8u);
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(768 * kMiB)) << peak / kMiB << " MiB";
}

// Under a budget of 256 MiB each answer's share (three times its 64 MiB) fits
// once at a time: the others wait for theirs instead of passing the budget,
// and every call still answers. An answer whose share could never fit is
// refused with its size and the budget named.
TEST_F(CompatibleAnswers, UnderASmallBudgetAnswersWaitForTheirShare) {
    testing::CoreLines core(root.path(), {"QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(256 * kMiB)});
    expect_all_read(eight_at_once(core));
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(320 * kMiB)) << peak / kMiB << " MiB";

    for (std::size_t prompt : {std::size_t{7}, std::size_t{70'000}}) {
        const int id = core.send("generate_text", text_request(huge_service, prompt));
        ASSERT_TRUE(core.pump_until([&] { return core.answered(id); }, 120s));
        const Json& refused = core.answer(id);
        ASSERT_FALSE(refused.value("ok", true)) << refused;
        EXPECT_NE(refused.at("error").get<std::string>().find(
                      fmt::format("a service's answer needs {} bytes, more than the memory budget of {} bytes",
                                  3 * huge_answer->size(), 256 * kMiB)),
                  std::string::npos)
            << refused;
    }
}

// Six Copilot runs that ask for one JSON answer, each answered with 15 MiB
// of small values beside its message: read for the values the run takes, not
// as six trees of twenty times their text.
TEST(CopilotAnswers, SixLargeJsonAnswersAtOnceAreReadWithoutTheirTrees) {
    test::TempDir root{"copilot-answers"};
    testing::make_child_home(root.path());
    const auto answer = testing::copilot_answer(15 * kMiB);
    FakeGateway gateway;
    gateway.on_chat(Reply::json(*answer));
    testing::CoreLines core(root.path());
    constexpr std::uint32_t kRuns = 6;
    for (std::uint32_t run = 0; run < kRuns; ++run)
        core.send("start_copilot_stream", testing::copilot_json_run_args(gateway.endpoint(), run));
    const auto terminal = [&](std::uint32_t run) -> const Json* {
        for (const Json& message : core.messages(run)) {
            const std::string type = message.value("type", std::string());
            if (type == "completed" || type == "incomplete" || type == "failed" || type == "cancelled") return &message;
        }
        return nullptr;
    };
    ASSERT_TRUE(core.pump_until(
        [&] {
            for (std::uint32_t run = 0; run < kRuns; ++run)
                if (terminal(run) == nullptr) return false;
            return true;
        },
        120s));
    for (std::uint32_t run = 0; run < kRuns; ++run) {
        const Json& end = *terminal(run);
        EXPECT_EQ(end.value("type", std::string()), "completed") << end.dump().substr(0, 300);
        EXPECT_NE(end.dump().find("\"ok\""), std::string::npos) << end.dump().substr(0, 300);
    }
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(512 * kMiB)) << peak / kMiB << " MiB";
}

}  // namespace
}  // namespace quorvane::app::answer_memory_test
