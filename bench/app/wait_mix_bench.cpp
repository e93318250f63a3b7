// Many waits at once, mixed, through the real executable on --stdio:
// Midjourney polls on a silent service, seedance polls on a slow one (two
// bytes every half second), remote fetches on the slow one, text streams on
// the silent one and get-selection waits on an image-editor plug-in that
// never answers. Reports how many reached their peer, the core's threads and
// resident memory, how long other calls (a file listing, a file save, a
// status read) and a cancel take to answer meanwhile (median and worst), and
// how long SIGTERM takes to end the core.
//
// Usage: wait_mix_bench [waits]   (default 5,000, split evenly by kind)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "http_server/raw_client.hpp"
#include "proc_status.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::codec::Json;
namespace test = quorvane::test;
using Clock = std::chrono::steady_clock;

// Starts two fake services, the core and a registered plug-in connection, then sends equal numbers
// of five kinds of wait and measures the core while they hang. CoreLines carries all commands:
// send() returns an id, and pump_until runs until a condition on the answers holds or its time is
// up. Thread and memory figures are printed before the waits, during them and after the side
// calls, which time_calls times one by one. SIGTERM comes last, because it ends the core that the
// earlier steps measure.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Answer times of `rounds` calls made one after another.
void time_calls(quorvane::app::testing::CoreLines& core, const char* label, int rounds,
                const std::function<int()>& send) {
    // The clock starts before send(), so a sample covers writing the command as well as waiting
    // for its answer. A call that gets no answer stays in the list with the time spent waiting,
    // which pushes the worst figure up to about 30 seconds.
    std::vector<double> times;
    int unanswered = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto asked = Clock::now();
        const int id = send();
        if (!core.pump_until([&] { return core.answered(id); }, 30s)) ++unanswered;
        times.push_back(ms_since(asked));
    }
    std::ranges::sort(times);
    // With 20 sorted samples, index 10 is the 11th smallest, the upper of the two middle values.
    // rounds must be at least 1, since an empty list has neither a middle nor a last element.
    std::printf("  %-28s median %8.2f ms, worst %8.2f ms%s\n", label, times[times.size() / 2], times.back(),
                unanswered ? " (some unanswered in 30 s)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which max lifts to 5, so there is at least one wait
    // of each kind. The division rounds down: 1,234 becomes 246 of each kind and 1,230 in all.
    const int total = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5000;
    const int each = total / 5;
    test::TempDir root;
    quorvane::app::testing::make_child_home(root.path());
    test::FakeHttpServer silent;
    silent.set_default(test::Reply::stall());
    test::FakeHttpServer slow;
    test::Reply trickle = test::Reply::text("");
    // 2,400 steps of half a second keep a slow reply going for 20 minutes, so that it does not
    // finish by itself during an ordinary run.
    for (int i = 0; i < 2400; ++i) trickle.then(500ms, "ab");
    slow.set_default(trickle);
    // Points two service hosts at the fake servers. The core receives these entries when it is
    // constructed, so the servers and the overrides must exist first.
    const auto overrides = test::write_service_overrides(
        root.path(), {{"https://api.comfly.example", &silent}, {"https://ark.cn-beijing.volces.com", &slow}});
    quorvane::app::testing::CoreLines core(root.path(), overrides.env_entries());
    const pid_t pid = core.child().pid();

    // The bridge, with a plug-in that registers and never answers.
    const int started = core.send("start_ps_server", Json::object());
    if (!core.pump_until([&] { return core.answered(started); }, 30s) || !core.answer(started).value("ok", false)) {
        std::fprintf(stderr, "the editor bridge did not start\n");
        return 1;
    }
    // The answer to start_ps_server carries the bridge's port as its value; the plug-in connection
    // below needs it.
    const auto port = core.answer(started).at("value").get<std::uint16_t>();
    test::RawConnection plugin(port);
    plugin.send("POST /api/ps/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: 0\r\n\r\n");
    // Waiting for the reply makes sure the registration has been handled before the first
    // get_ps_selection goes out.
    if (!plugin.read(10s)) {
        std::fprintf(stderr, "the plug-in could not register\n");
        return 1;
    }
    std::printf("idle: threads %s, VmRSS %s\n", status_field(pid, "Threads:").c_str(),
                status_field(pid, "VmRSS:").c_str());

    // The endpoint is part of the request itself, so streams reach the silent server without an
    // entry in the overrides.
    const Json stream_request = {{"prompt", "a scene"},
                                 {"model", "deepseek/deepseek-chat"},
                                 {"provider", "deepseek"},
                                 {"api_key", "sk-bench-key"},
                                 {"extra_params",
                                  {{"compatible_config",
                                    {{"api_format", "openai-chat"},
                                     {"endpoint_url", silent.url("/v1/")},
                                     {"request_model", "deepseek/deepseek-chat"}}}}}};
    const auto sent = Clock::now();
    std::vector<int> waits;
    // The order within a round matters further down: each round adds five ids, so the stream of
    // round i sits at index 5 * i + 3.
    for (int i = 0; i < each; ++i) {
        const std::string n = std::to_string(i);
        waits.push_back(core.send(
            "query_midjourney_tasks",
            {{"payload", {{"provider_id", "comfly"}, {"api_key", "sk-bench-key"}, {"task_ids", {"t-" + n}}}}}));
        waits.push_back(core.send("get_seedance_video_task",
                                  {{"payload", {{"api_key", "sk-bench-key"}, {"task_id", "cgt-" + n}}}}));
        waits.push_back(core.send("fetch_remote_text", {{"url", slow.url("/t/" + n)}}));
        waits.push_back(
            core.send("start_text_stream",
                      {{"requestId", "r-" + n}, {"request", stream_request}, {"onEvent", "__CHANNEL__:" + n}}));
        waits.push_back(core.send("get_ps_selection", Json::object()));
    }
    // Selection waits go to the plug-in and not to a fake service, so four of the five kinds are
    // counted: 5,000 waits give 4,000 service requests.
    const std::size_t service_waits = 4 * static_cast<std::size_t>(each);
    // The result is not needed, as the next line prints how many requests arrived even when the
    // minute runs out.
    core.pump_until([&] { return silent.request_count() + slow.request_count() >= service_waits; }, 60s);
    std::printf("%d waits sent; %zu of %zu service waits reached their service in %.1f s\n", 5 * each,
                silent.request_count() + slow.request_count(), service_waits, ms_since(sent) / 1000);
    // The condition is never true, so no answer can cut this short; the core gets up to two
    // seconds to settle before its threads and memory are read.
    core.pump_until([] { return false; }, 2s);
    std::printf("waiting: threads %s, VmRSS %s\n", status_field(pid, "Threads:").c_str(),
                status_field(pid, "VmRSS:").c_str());

    std::printf("other calls beside them (20 each, one after another):\n");
    time_calls(core, "list_asset_libraries", 20, [&] { return core.send("list_asset_libraries", Json::object()); });
    int saves = 0;
    time_calls(core, "save_text_file", 20, [&] {
        // The counter gives each save a new file name, so every call creates a file and none
        // overwrites an earlier one.
        return core.send("save_text_file", {{"path", (root.path() / ("saved-" + std::to_string(saves++))).string()},
                                            {"content", "kept"}});
    });
    time_calls(core, "get_active_text_model_status", 20,
               [&] { return core.send("get_active_text_model_status", Json::object()); });
    time_calls(core, "list_project_summaries", 20, [&] { return core.send("list_project_summaries", Json::object()); });
    int cancelled = 0;
    time_calls(core, "cancel_text_stream", 20, [&] {
        // Cancels r-0 to r-19, one stream per call. All twenty exist only when there are at least
        // 20 waits of each kind, that is 100 in total.
        return core.send("cancel_text_stream", {{"requestId", "r-" + std::to_string(cancelled++)}});
    });
    // Index 3 is the stream of round 0, the one with request id r-0 that was cancelled first.
    std::printf("  the first cancelled stream answered: %s\n", core.answered(waits[3]) ? "yes" : "no");
    std::printf("after the calls: threads %s, VmRSS %s\n", status_field(pid, "Threads:").c_str(),
                status_field(pid, "VmRSS:").c_str());

    const auto stopping = Clock::now();
    ::kill(pid, SIGTERM);
    core.pump_until([] { return false; }, 30s);
    const auto status = core.child().wait(20ms);
    // Covers the whole run: cancelled streams and waits answered before SIGTERM count too, not
    // just those answered during the shutdown.
    const auto answered = std::ranges::count_if(waits, [&](int id) { return core.answered(id); });
    // The temporary string made for the status lives until the printf call is complete, so its
    // c_str() stays valid there.
    std::printf("SIGTERM: core ended %s in %.2f s; %td of %zu waits answered\n",
                status ? ("with status " + std::to_string(*status)).c_str() : "NOT", ms_since(stopping) / 1000,
                answered, waits.size());
    return 0;
}
