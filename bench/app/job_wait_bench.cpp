// Paid image jobs waiting on their tasks, through the real executable: 1,000
// comfly jobs whose tasks stay in progress, each asked once for its status,
// against an HTTPS fake. Reports the core's threads and resident memory, and
// how long another call takes to answer meanwhile (median and worst of 20).
// The core's scheduler polls every running job by itself meanwhile (at most
// eight polls out, the provider's 2 s pause between a job's polls), so the
// figures after the burst are taken while it does: the polls it sent in the
// settled 15 s are reported too, as the fake saw them arrive: on average a
// second, and the most in any one-second window (at most 20: a poll holds its
// place in its service's rate from its hand-out until a second after its
// end). A job holds no thread between polls, and at
// most eight requests are out at once (the rest wait as queued rows), so the
// threads stay near the pool's size and the other call answers as on an idle
// core.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "proc_status.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::app::testing::Child;
using quorvane::codec::Json;
namespace test = quorvane::test;

constexpr int kJobs = 1000;

class Session {
public:
    explicit Session(Child& child) : child_(child) {}
    int send(std::string_view cmd, Json args) {
        const int id = ++next_id_;
        child_.write(
            quorvane::codec::to_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}}) +
            "\n");
        return id;
    }
    // Reads answers until `id` has one.
    Json wait(int id) {
        while (!answers_.contains(id)) {
            const auto line = child_.read_line(60s);
            if (!line) return Json("no answer");
            const Json answer = quorvane::codec::parse_json(*line).value();
            answers_[answer["id"].get<int>()] = answer["ok"] == true ? answer["value"] : answer["error"];
        }
        return answers_[id];
    }

private:
    Child& child_;
    std::map<int, Json> answers_;
    int next_id_ = 0;
};

}  // namespace

int main() {
    test::TempDir root;
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    std::atomic<int> next_task{0};
    fake.on("POST", "/v1/images/generations", [&](const test::RecordedRequest&) {
        return test::Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", next_task++));
    });
    fake.on("GET", "/v1/images/tasks/*", test::Reply::json(R"({"status":"IN_PROGRESS"})"));
    quorvane::app::testing::make_child_home(root.path());
    const auto overrides = test::write_service_overrides(root.path(), {{"https://api.comfly.example", &fake}});
    std::vector<std::string> env = quorvane::app::testing::child_home_env(root.path());
    for (const auto& entry : overrides.env_entries()) env.push_back(entry);
    Child child({QUORVANE_BINARY, "--stdio"}, env, (root.path() / "stderr.txt").string());
    Session session(child);
    session.wait(session.send("set_api_key", Json{{"provider", "comfly"}, {"apiKey", "k-1"}}));
    const pid_t pid = child.pid();
    std::printf("idle: threads %s, VmRSS %s\n", status_field(pid, "Threads:").c_str(),
                status_field(pid, "VmRSS:").c_str());

    const auto started = std::chrono::steady_clock::now();
    std::vector<int> submissions;
    for (int job = 0; job < kJobs; ++job)
        submissions.push_back(session.send("submit_generate_image_job", Json{{"request",
                                                                              {{"prompt", fmt::format("job {}", job)},
                                                                               {"model", "comfly/nano-banana-pro"},
                                                                               {"size", "1K"},
                                                                               {"aspect_ratio", "1:1"}}}}));
    std::vector<Json> job_ids;
    for (int id : submissions) job_ids.push_back(session.wait(id));
    // Jobs past the bound on requests out at once are sent as slots free:
    // each is asked until its task runs.
    std::map<std::string, int> first_seen;
    std::vector<Json> pending = job_ids;
    for (int round = 0; !pending.empty() && round < 600; ++round) {
        std::vector<std::pair<int, Json>> queries;
        for (const Json& job_id : pending)
            queries.emplace_back(session.send("get_generate_image_job", Json{{"jobId", job_id}}), job_id);
        pending.clear();
        for (const auto& [id, job_id] : queries) {
            const Json answer = session.wait(id);
            const std::string state = answer.is_object() ? answer.value("status", "?") : answer.dump();
            if (round == 0) ++first_seen[state];
            if (state != "running") pending.push_back(job_id);
        }
        if (!pending.empty()) std::this_thread::sleep_for(1s);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d jobs submitted and all running in %.2f s (%zu not running); at the first ask:", kJobs, seconds,
                pending.size());
    for (const auto& [state, count] : first_seen) std::printf(" %s %d", state.c_str(), count);
    std::printf("\n");
    std::printf("waiting: threads %s, VmRSS %s\n", status_field(pid, "Threads:").c_str(),
                status_field(pid, "VmRSS:").c_str());

    std::vector<double> waits;
    for (int call = 0; call < 20; ++call) {
        const auto asked = std::chrono::steady_clock::now();
        session.wait(session.send("list_asset_libraries", Json::object()));
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    }
    std::ranges::sort(waits);
    std::printf("list_asset_libraries beside them: median %.2f ms, worst %.2f ms\n", waits[waits.size() / 2],
                waits.back());
    // The lane's threads that answered the calls above end once idle.
    const auto polls = [&] {
        return std::ranges::count_if(fake.requests(),
                                     [](const test::RecordedRequest& request) { return request.method == "GET"; });
    };
    const auto polls_before = polls();
    const auto settle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(15s);
    const auto settle_end = std::chrono::steady_clock::now();
    std::printf("settled: threads %s, VmRSS %s; the scheduler's polls in those 15 s: %td\n",
                status_field(pid, "Threads:").c_str(), status_field(pid, "VmRSS:").c_str(), polls() - polls_before);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (const test::RecordedRequest& request : fake.requests())
        if (request.method == "GET" && request.received_at >= settle_start && request.received_at < settle_end)
            arrivals.push_back(request.received_at);
    std::ranges::sort(arrivals);
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; first < arrivals.size(); ++first) {
        while (last < arrivals.size() && arrivals[last] - arrivals[first] < 1s) ++last;
        most = std::max(most, last - first);
    }
    const double span = std::chrono::duration<double>(settle_end - settle_start).count();
    std::printf("polls at the fake while they wait: %.1f a second on average, at most %zu in any one second\n",
                static_cast<double>(arrivals.size()) / span, most);
    std::vector<double> settled_waits;
    for (int call = 0; call < 20; ++call) {
        const auto asked = std::chrono::steady_clock::now();
        session.wait(session.send("list_asset_libraries", Json::object()));
        settled_waits.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    }
    std::ranges::sort(settled_waits);
    std::printf("list_asset_libraries while they are polled: median %.2f ms, worst %.2f ms\n",
                settled_waits[settled_waits.size() / 2], settled_waits.back());
    child.close_input();
    child.wait();
    return 0;
}
