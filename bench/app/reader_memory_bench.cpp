// The readers of outside input at their caps, through the real executable,
// each in a core of its own: the core's peak resident size (VmHWM) printed
// beside the memory budget they all share. The readers: eight comfly status
// polls answering 64 MiB each with the page's status calls beside them, a
// planning answer of 100 MB of small values beside its message (chat, and
// the generation road of the Responses and generateContent formats) or in
// its usage, six Copilot JSON answers of 15 MiB of small values at once
// (beside the message, or in the usage), eight comfly jobs
// that each send a 100 MiB reference file (in a form, and as Base64 in a
// JSON body), four remote texts of 30 MiB at once, six of 32 MiB of control
// characters under a 128 MiB budget, the asset listing at 10,000 and 200,000
// items, eight
// compatible text answers at their 256 MiB cap (half through curl) and four
// Volcengine chat answers at it, all of small values, four 8×8
// storyboard sheets at 8192, the hostile interlaced PNG files with tRNS, and
// the hostile runtime-package archives (../shared/findings, when present),
// eight fal results of 64 MiB, a request line of 100 MB on --stdio, four
// bodies of 100 MB at once to the HTTP bridge and an archive member of
// 1 GiB of zeros.
// The services are fakes on 127.0.0.1; nothing leaves the machine.
//
//   reader_memory_bench [findings folder] [only the readers whose name starts with this]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "answer_fixtures.hpp"
#include "base/sha256_digest.hpp"
#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = quorvane::test;
using namespace std::chrono_literals;
using quorvane::app::testing::CoreLines;
using quorvane::app::testing::padded;
using quorvane::app::testing::peak_resident_bytes;
using quorvane::codec::Json;
using test::Reply;

// Sizes here come in two units: kMiB for powers of two, and plain decimal figures such as
// 100'000'000, which is about 95.4 MiB. Peaks are printed in MiB.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The lesser of 1 GiB and a quarter of physical memory: a machine with 2 GiB gives 512 MiB, and
// one with 16 GiB gives 1 GiB, its quarter being 4 GiB. The figure is printed above the table for
// comparison and is not passed to the cores.
std::uint64_t budget_bytes() {
    const std::uint64_t memory = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGE_SIZE));
    return std::min<std::uint64_t>(std::uint64_t{1} << 30, memory / 4);
}

// One printed line. cap and at_once are labels typed in by each reader's function, so changing a
// load or a limit means changing its text there too; peak is in bytes.
struct Row {
    std::string reader, cap, at_once;
    std::uint64_t peak = 0;
    double seconds = 0;
    std::string outcome = {};
};

void print(const Row& row) {
    std::printf("%-34s %-26s %-8s %8.0f MiB %7.1f s  %s\n", row.reader.c_str(), row.cap.c_str(), row.at_once.c_str(),
                double(row.peak) / double(kMiB), row.seconds, row.outcome.c_str());
    // Flushed row by row, so that finished readers stay visible through a pipe when a later one
    // takes minutes or ends the run.
    std::fflush(stdout);
}

// A home of its own for one core.
struct Home {
    // Declared first in each reader's function, so it is destroyed last and the folder outlasts
    // the core and the fakes that use it.
    Home() { quorvane::app::testing::make_child_home(dir.path()); }
    test::TempDir dir{"reader-memory"};
};

// Reads the core's output until each id has an answer or the time is up. Callers mostly ignore the
// result, as a call left without an answer shows up in outcome_of as "no answer". An empty list of
// ids counts as answered.
bool answered_all(CoreLines& core, const std::vector<int>& ids, std::chrono::milliseconds limit) {
    return core.pump_until([&] { return std::ranges::all_of(ids, [&](int id) { return core.answered(id); }); }, limit);
}

// Sorts the calls into answered ok, refused and silent, and keeps the first error alone, cut to
// 160 bytes, so that the row stays readable when many calls fail for the same reason.
std::string outcome_of(CoreLines& core, const std::vector<int>& ids) {
    int ok = 0, failed = 0, silent = 0;
    std::string first_error;
    for (int id : ids) {
        if (!core.answered(id)) {
            ++silent;
            continue;
        }
        const Json& answer = core.answer(id);
        if (answer.value("ok", false)) {
            ++ok;
        } else {
            ++failed;
            if (first_error.empty()) first_error = answer.value("error", std::string());
        }
    }
    std::string out = fmt::format("{} ok, {} refused, {} no answer", ok, failed, silent);
    if (!first_error.empty()) out += " (" + first_error.substr(0, 160) + ")";
    return out;
}

// Eight comfly jobs, each with its reference when given (on the chat road,
// the reference as Base64 in a JSON body, when `chat`); the calls' ids.
std::vector<int> submit_comfly_jobs(CoreLines& core, const std::vector<std::string>& references, bool chat = false) {
    // The key's answer is awaited before a job is sent, so no job can overtake it. Its id is left
    // out of the returned list, which holds the eight submits alone.
    std::vector<int> ids{core.send("set_api_key", {{"provider", "comfly"}, {"apiKey", "k-1"}})};
    answered_all(core, ids, 30s);
    std::vector<int> submits;
    // A job whose index lies past the end of `references` goes without a file: polls passes an
    // empty list and gets eight plain jobs, reference_uploads passes eight paths and gets one for
    // each.
    for (std::size_t job = 0; job < 8; ++job) {
        Json request{{"prompt", fmt::format("job {}", job)},
                     {"model", "comfly/nano-banana-pro"},
                     {"size", chat ? "" : "1K"},
                     {"aspect_ratio", chat ? "" : "1:1"}};
        if (job < references.size()) request["reference_images"] = {references[job]};
        submits.push_back(core.send("submit_generate_image_job", {{"request", request}}));
    }
    answered_all(core, submits, 120s);
    return submits;
}

// Submits eight jobs, asks the status of each accepted one, and goes on until the fake has had 16
// GETs, two a job on average. The fake keeps the tasks in progress, so that the jobs go on being
// polled while the peak builds up.
Row polls() {
    Home home;
    // What the fake's handlers use goes after the fake has stopped.
    const auto answer = padded(R"({"status":"IN_PROGRESS","data":{"pad":@PAD@}})", 64 * kMiB);
    std::atomic<int> accepted{0}, polled{0};
    test::FakeHttpServer tasks{test::ServerOptions{.tls = true}};
    const auto overrides = test::write_service_overrides(home.dir.path(), {{"https://api.comfly.example", &tasks}});
    tasks.on("POST", "/v1/images/generations", [&](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", accepted++));
    });
    tasks.on("GET", "/v1/images/tasks/*", [&](const test::RecordedRequest&) {
        ++polled;
        return Reply::json(*answer);
    });
    // Started after the overrides file is written, as its environment names the fake that takes
    // the place of the service's address.
    CoreLines core(home.dir.path(), overrides.env_entries());
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> submits = submit_comfly_jobs(core, {});
    std::vector<int> statuses;
    for (int id : submits)
        if (core.answered(id) && core.answer(id).value("ok", false))
            statuses.push_back(core.send("get_generate_image_job", {{"jobId", core.answer(id).at("value")}}));
    answered_all(core, statuses, 120s);
    core.pump_until([&] { return polled >= 16; }, 120s);
    Row row{"status polls, 64 MiB answers", "80 MiB inline, 4 MiB else", "8+8"};
    // Read while the core still runs, since the figure goes with the process. It is a high-water
    // mark from the core's start, so a peak already passed is still seen, and set-up work before
    // the clock's start counts too.
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = fmt::format("{} polls answered; status calls: {}", polled.load(), outcome_of(core, statuses));
    return row;
}

// The planning call in a gateway format: 100 MB of small values beside the
// plan's text (the chat format reads its text answer, the others the
// generation road's answer).
Row generation_road_plan(const std::string& api_format, const std::string& path, const std::string& around,
                         const std::string& padded_where = "") {
    Home home;
    // Encoded twice: the inner call writes the plan as JSON, the outer one turns that text into a
    // JSON string, quotes and escapes included. So {"rows":[]} becomes "{\"rows\":[]}", which can
    // replace @TEXT@ where a template has no quotes around it.
    const std::string plan = quorvane::codec::write_json(Json(quorvane::codec::write_json(
        Json{{"rows", Json::array({{{"sketch", "shot 1"}, {"durationSeconds", 5}, {"seq", 1}}})}})));
    const std::string prompts = quorvane::codec::write_json(Json(
        quorvane::codec::write_json(Json{{"rows", Json::array({{{"rowId", "row-1"}, {"imagePrompt", "prompt 1"}}})}})));
    const auto with_text = [&](const std::string& text) {
        std::string out = around;
        // `around` has to hold @TEXT@, six characters long: without it find gives npos and replace
        // throws std::out_of_range.
        return out.replace(out.find("@TEXT@"), 6, text);
    };
    // The first request gets the 100 MB answer and later ones the small one, so the load lies on
    // the reading of the plan. Both bodies are built in this process, before the core starts, and
    // do not count towards its peak.
    const auto big = padded(with_text(plan), 100'000'000);
    const auto small = padded(with_text(prompts), 0);
    std::atomic<int> calls{0};
    test::FakeGateway gateway;
    gateway.server().on("POST", path,
                        [&](const test::RecordedRequest&) { return Reply::json(calls++ == 0 ? *big : *small); });
    CoreLines core(home.dir.path());
    const auto start = std::chrono::steady_clock::now();
    // The request carries the gateway's own address, so no overrides file is needed here.
    core.send(
        "start_script_director_storyboard_stream",
        {{"request",
          {{"content", "源"},
           {"request_id", "plan"},
           {"model", "gpt-5"},
           {"provider", "mirevo"},
           {"api_key", "sk-plan"},
           {"extra_params",
            {{"newapi_config",
              {{"api_format", api_format}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}}}});
    std::string closing;
    core.pump_until(
        [&] {
            // The events received so far are gone through again at each check. The run counts as
            // over on completion, failure or cancellation alike; `closing` keeps which, with its
            // message, for the outcome.
            for (const auto& [name, payload] : core.events()) {
                const std::string type = payload.value("type", std::string());
                if (name == "script-director-storyboard-stream" &&
                    (type == "stream_completed" || type == "stream_failed" || type == "stream_cancelled")) {
                    closing = type + " " + payload.value("message", std::string());
                    return true;
                }
            }
            return false;
        },
        180s);
    Row row{"text answer, 100 MB, " + api_format + padded_where, "256 MiB", "1"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An empty `closing` means that the 180 s ran out.
    row.outcome = closing.empty() ? "the run did not end" : closing.substr(0, 160);
    return row;
}

// Six Copilot runs at once, each answered with one JSON answer of 15 MiB of
// small values beside its message, or in its usage (a value its reader keeps).
Row copilot_answers(bool in_usage) {
    Home home;
    const auto answer = in_usage ? padded(R"({"id":"c-1","model":"m","choices":[{"index":0,"finish_reason":"stop",)"
                                          R"("message":{"role":"assistant","content":"ok"}}],)"
                                          R"("usage":{"prompt_tokens":3,"completion_tokens":2,"pad":@PAD@}})",
                                          15 * kMiB)
                                 : quorvane::app::testing::copilot_answer(15 * kMiB);
    test::FakeGateway gateway;
    gateway.on_chat(Reply::json(*answer));
    CoreLines core(home.dir.path());
    const auto start = std::chrono::steady_clock::now();
    constexpr std::uint32_t kRuns = 6;
    for (std::uint32_t run = 0; run < kRuns; ++run)
        core.send("start_copilot_stream", quorvane::app::testing::copilot_json_run_args(gateway.endpoint(), run));
    int completed = 0, other = 0;
    core.pump_until(
        [&] {
            // Counted afresh from the messages kept so far: without the reset, a run completed at
            // an earlier check would be counted again at each later one, and six could be reached
            // with fewer runs ended.
            completed = other = 0;
            for (std::uint32_t run = 0; run < kRuns; ++run)
                for (const Json& message : core.messages(run)) {
                    const std::string type = message.value("type", std::string());
                    if (type == "completed") ++completed;
                    if (type == "incomplete" || type == "failed" || type == "cancelled") ++other;
                }
            return completed + other == int(kRuns);
        },
        300s);
    Row row{in_usage ? "copilot JSON, 15 MiB, in usage" : "copilot JSON, 15 MiB", "16 MiB", "6"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = fmt::format("{} completed, {} otherwise", completed, other);
    return row;
}

// Eight comfly jobs, each sending one reference file of 100 MiB: in a form,
// or on the chat road as Base64 in its JSON body.
Row reference_uploads(bool as_base64) {
    Home home;
    // Eight files, 800 MiB in all, are written to disk before the core starts and the clock runs.
    const auto references = quorvane::app::testing::write_reference_pictures(home.dir.path(), 8, 100 * kMiB);
    std::atomic<int> uploads{0};
    test::FakeHttpServer tasks{test::ServerOptions{.tls = true}};
    const auto overrides = test::write_service_overrides(home.dir.path(), {{"https://api.comfly.example", &tasks}});
    // The two roads end differently: the form road hands back a task id, and the GET handler keeps
    // that task in progress; the chat road gets its picture at once, as a data URL. Both count in
    // `uploads`, which the wait below watches.
    tasks.on("POST", "/v1/images/edits", [&](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"e-{}"}})", uploads++));
    });
    tasks.on("POST", "/v1/chat/completions", [&](const test::RecordedRequest&) {
        ++uploads;
        return Reply::json(R"({"choices":[{"message":{"content":"data:image/png;base64,iVBORw0KGgo="}}]})");
    });
    tasks.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS","data":{"progress":"10%"}})"));
    CoreLines core(home.dir.path(), overrides.env_entries());
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> submits = submit_comfly_jobs(core, references, as_base64);
    // What is awaited is the eighth upload reaching its handler, not the submits' answers, which
    // submit_comfly_jobs has waited for already.
    core.pump_until([&] { return uploads >= 8; }, 300s);
    Row row{as_base64 ? "comfly Base64 references, 100 MiB" : "comfly references, 100 MiB", "512 MiB file", "8"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = fmt::format("{} uploads; submits: {}", uploads.load(), outcome_of(core, submits));
    return row;
}

// A remote text of `bytes` fetched four times at once.
Row remote_texts(std::uint64_t bytes) {
    Home home;
    // The handler keeps its own reference to the text, so the two may be destroyed in any order.
    const auto text = std::make_shared<const std::string>(bytes, 't');
    test::FakeHttpServer site;
    site.on("GET", "/text", [text](const test::RecordedRequest&) { return Reply::text(*text); });
    CoreLines core(home.dir.path());
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(core.send("fetch_remote_text", {{"url", site.url("/text")}}));
    answered_all(core, ids, 120s);
    Row row{fmt::format("remote text, {} MiB", bytes / kMiB), "32 MiB", "4"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

// Six remote texts of 32 MiB of control characters at once under a 128 MiB
// budget: each answer writes every byte as \u00XX, six times the text.
Row remote_control_texts() {
    Home home;
    constexpr std::uint64_t kBudget = 128 * kMiB;
    const auto text = std::make_shared<const std::string>(32 * kMiB, '\x01');
    test::FakeHttpServer site;
    site.on("GET", "/text", [text](const test::RecordedRequest&) { return Reply::bytes(*text, "text/plain"); });
    // The variable sets the budget of this core alone; the figure printed above the table does not
    // apply to this row.
    CoreLines core(home.dir.path(), {"QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget)});
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(core.send("fetch_remote_text", {{"url", site.url("/text")}}));
    answered_all(core, ids, 300s);
    Row row{"remote text, 32 MiB of controls", "32 MiB, budget 128 MiB", "6"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

// `count` text answers at once through generate_text, each `bytes` of small
// values beside its message "ok"; every second one with a prompt long enough
// for the curl road where the provider has one.
Row text_answers(std::string reader, std::string provider, std::string model, bool fixed_origin, int count,
                 std::uint64_t bytes) {
    Home home;
    const auto answer = padded(R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"pad":@PAD@})", bytes);
    // A provider with a fixed HTTPS address is led to the fake through the overrides file, so the
    // fake must speak TLS. The compatible provider takes its address from the request and gets
    // plain HTTP.
    test::FakeHttpServer service{test::ServerOptions{.tls = fixed_origin}};
    const std::string path = fixed_origin ? "/api/v3/chat/completions" : "/v1/chat/completions";
    service.on("POST", path, [&](const test::RecordedRequest&) { return Reply::json(*answer); });
    std::vector<std::string> env;
    // Declared outside the branch, so that it lasts until the core is gone.
    std::optional<test::ServiceOverridesFile> overrides;
    if (fixed_origin) {
        overrides = test::write_service_overrides(home.dir.path(), {{"https://ark.cn-beijing.volces.com", &service}});
        env = overrides->env_entries();
    }
    CoreLines core(home.dir.path(), env);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    for (int call = 0; call < count; ++call) {
        // Even calls get a prompt of 7 bytes and odd ones 70,000, so eight calls make four of
        // each, which is the "4 curl" in the row's label.
        Json request{{"prompt", std::string(call % 2 == 0 ? 7 : 70'000, 'p')},
                     {"model", model},
                     {"provider", provider},
                     {"api_key", "sk-bench"}};
        if (!fixed_origin)
            request["extra_params"] = {
                {"compatible_config",
                 {{"api_format", "openai-chat"}, {"endpoint_url", service.base_url() + "/"}, {"request_model", "m"}}}};
        ids.push_back(core.send("generate_text", {{"request", request}}));
    }
    answered_all(core, ids, 600s);
    Row row{std::move(reader), "256 MiB", std::to_string(count)};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

// PNG files written as they are compressed: one colour, so they are small;
// interlaced (Adam7) when asked, with a tRNS chunk when asked.
constexpr std::string_view kPngWriter = R"(
import struct, sys, zlib
path, w, h, kind, interlaced = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == '1'
extra = []
if kind == 'rgb':
    depth, colour, bits, fill = 8, 2, 24, bytes([200, 120, 40])
elif kind == 'grey1trns':
    depth, colour, bits, fill = 1, 0, 1, b'\xaa'
    extra = [(b'tRNS', struct.pack('>H', 0))]
else:
    depth, colour, bits, fill = 1, 3, 1, b'\x00'
    extra = [(b'PLTE', bytes([10, 20, 30])), (b'tRNS', bytes([128]))]
def chunk(f, kind, data):
    f.write(struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data)))
def row_of(width):
    n = (width * bits + 7) // 8
    return b'\x00' + (fill * (n // len(fill) + 1))[:n]
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)] if interlaced else [(0, 0, 1, 1)]
with open(path, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n')
    chunk(f, b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, 1 if interlaced else 0))
    order = [b'PLTE', b'tRNS']
    for name in order:
        for kind_, data in extra:
            if kind_ == name:
                chunk(f, kind_, data)
    z, out = zlib.compressobj(9), bytearray()
    for x0, y0, dx, dy in passes:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw <= 0 or ph <= 0:
            continue
        row = row_of(pw)
        for _ in range(ph):
            out += z.compress(row)
            if len(out) > 1 << 20:
                chunk(f, b'IDAT', bytes(out))
                out = bytearray()
    out += z.flush()
    chunk(f, b'IDAT', bytes(out))
    chunk(f, b'IEND', b'')
)";

// Runs Python and waits for it, so the file is complete on return. The kind is rgb or grey1trns,
// and any other name gives the one-bit palette picture. Interlacing writes seven passes of their
// own width and height: at 23,000 pixels a side the first is (23000 + 7) / 8 = 2,875 columns and
// as many rows, the last 23,000 columns by 11,500 rows.
fs::path write_png(const fs::path& dir, const std::string& name, int w, int h, const std::string& kind,
                   bool interlaced) {
    const fs::path path = dir / name;
    test::Child python({"/usr/bin/python3", "-c", std::string(kPngWriter), path.string(), std::to_string(w),
                        std::to_string(h), kind, interlaced ? "1" : "0"},
                       {"PATH=/usr/bin:/bin"});
    python.wait(300s);
    return path;
}

Row sheets() {
    Home home;
    const fs::path frame = write_png(home.dir.path(), "frame.png", 2048, 2048, "rgb", false);
    CoreLines core(home.dir.path());
    // The 64 cells name the same file. Eight frames of 2,048 pixels side by side are 16,384, twice
    // the maxDimension of 8,192, so the sheet cannot hold them at full size within that limit.
    const Json payload = {{"frameSources", std::vector<std::string>(64, frame.string())},
                          {"rows", 8},
                          {"cols", 8},
                          {"cellGap", 8},
                          {"outerPadding", 16},
                          {"noteHeight", 0},
                          {"fontSize", 24},
                          {"backgroundColor", "#ffffff"},
                          {"maxDimension", 8192}};
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    // Sent without waiting between them, so that the four can overlap in the core.
    for (int i = 0; i < 4; ++i) ids.push_back(core.send("merge_storyboard_images", {{"payload", payload}}));
    answered_all(core, ids, 600s);
    Row row{"storyboard sheets 8x8 at 8192", "the decoding budget", "4"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

Row png(const std::string& label, int side, const std::string& kind) {
    Home home;
    // `side` is both width and height, and the file is interlaced whatever the kind. Writing it
    // lies outside the clock.
    const fs::path picture = write_png(home.dir.path(), "hostile.png", side, side, kind, true);
    CoreLines core(home.dir.path());
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> ids{core.send("prepare_node_image_source", {{"source", picture.string()}})};
    answered_all(core, ids, 300s);
    Row row{label, "the decoding budget", "1"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The file's size stands beside the peak to show how little input leads to it.
    row.outcome = fmt::format("{} KB file; {}", fs::file_size(picture) / 1000, outcome_of(core, ids));
    return row;
}

Row archive(const fs::path& finding, std::string label = {}) {
    Home home;
    const std::string bytes = test::read_file(finding);
    // The manifest must carry the digest of these very bytes: with another one, a checksum test
    // could turn the archive away before its contents were reached.
    quorvane::base::Sha256Digest digest;
    digest.update(bytes);
    const std::string sha = digest.finish_hex();
    test::FakeHttpServer packages{test::ServerOptions{.tls = true}};
    const auto overrides =
        test::write_service_overrides(home.dir.path(), {{"https://packages.quorvane.example", &packages}});
    // Both Linux architectures name the same file and digest, so the bench runs on either. The
    // file's address in the manifest is relative, and the next handler serves it below
    // /quillet/packages.
    packages.on("GET", "/quillet/packages/manifest.json",
                Reply::json(fmt::format(R"({{"packages":[{{"id":"ffmpeg","version":"1","platforms":{{"linux-x64":)"
                                        R"({{"url":"/files/ffmpeg.zip","sha256":"{0}"}},"linux-arm64":)"
                                        R"({{"url":"/files/ffmpeg.zip","sha256":"{0}"}}}}}}]}})",
                                        sha)));
    packages.on("GET", "/quillet/packages/files/ffmpeg.zip", Reply::bytes(bytes, "application/zip"));
    CoreLines core(home.dir.path(), overrides.env_entries());
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> ids{core.send("install_runtime_package", {{"packageId", "ffmpeg"}})};
    answered_all(core, ids, 300s);
    // The default label drops the 24 characters of the fixed prefix. A shorter stem makes substr
    // throw, so a caller whose file is named otherwise, as zeros.zip in archive_member, has to
    // pass a label.
    if (label.empty())
        label = "archive " + finding.stem().string().substr(std::string_view("runtime_package_archive-").size());
    Row row{std::move(label), "the member's dictionary", "1"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

// list_asset_libraries over `count` items of one library, each naming the
// same stored file (the plain form, settled: nothing is written).
Row asset_listing(std::uint64_t count) {
    Home home;
    const fs::path picture = write_png(home.dir.path(), "item.png", 8, 8, "rgb", false);
    CoreLines core(home.dir.path());
    const int library = core.send("create_asset_library", {{"payload", {{"name", "Bench"}}}});
    answered_all(core, {library}, 60s);
    // Goes through the core, so the row gets the columns the core itself writes; the copies below
    // take them over.
    const int item = core.send("create_asset_item", {{"payload",
                                                      {{"libraryId", core.answer(library).at("value").at("id")},
                                                       {"category", "character"},
                                                       {"mediaType", "image"},
                                                       {"name", "item"},
                                                       {"description", "a character of the film"},
                                                       {"tags", {"lead", "day"}},
                                                       {"sourcePath", picture.string()},
                                                       {"aspectRatio", "1:1"}}}});
    // Needed for the folder of projects.db, which the copying script opens directly.
    const int info = core.send("get_storage_info", Json::object());
    answered_all(core, {item, info}, 60s);
    const std::string storage = core.answer(info).at("value").at("currentPath");
    // The one item copied `count - 1` times beside the core, named in order.
    constexpr std::string_view kCopies = R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
columns = ("library_id, category, media_type, subcategory_id, description, tags_json, source_path, preview_path, "
           "mime_type, duration_ms, metadata_json, image_path, preview_image_path, aspect_ratio, created_at, updated_at")
db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "INSERT INTO asset_items (id, name, " + columns + ") "
           "SELECT id || '-' || i, 'item ' || substr('000000' || i, -7), " + columns + " FROM asset_items, n",
           (int(sys.argv[2]) - 1,))
db.commit()
)PY";
    // The insert pairs the numbers 1 to count - 1 with the rows of asset_items, so the table must
    // hold exactly one row at this point: for 10,000 items it adds 9,999. Names get seven digits,
    // as 12 becomes "item 0000012", so that text order is number order.
    test::Child python({"/usr/bin/python3", "-c", std::string(kCopies), (fs::path(storage) / "projects.db").string(),
                        std::to_string(count)},
                       {"PATH=/usr/bin:/bin"});
    python.wait(300s);
    // The clock covers the listing alone, without the copying.
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> ids{core.send("list_asset_libraries", Json::object())};
    answered_all(core, ids, 600s);
    Row row{fmt::format("asset listing, {} items", count), "none (the whole listing)", "1"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    // Checked first, as a refused or missing answer has no value to measure. The size is that of
    // the value written out again as JSON, without the line's other fields.
    if (core.answered(ids[0]) && core.answer(ids[0]).value("ok", false)) {
        const Json& libraries = core.answer(ids[0]).at("value");
        row.outcome += fmt::format("; {} items, answer {} MiB", libraries.at(0).at("items").size(),
                                   quorvane::codec::write_json(libraries).size() / kMiB);
    }
    return row;
}

// Eight fal jobs whose status says done and whose result answer holds
// 64 MiB of small values beside the image's address.
Row fal_results() {
    Home home;
    const auto answer = padded(R"({"images":[{"url":"https://cdn.example/fal.png"}],"pad":@PAD@})", 64 * kMiB);
    std::atomic<int> accepted{0}, results{0};
    test::FakeHttpServer fal{test::ServerOptions{.tls = true}};
    const auto overrides = test::write_service_overrides(home.dir.path(), {{"https://queue.fal.run", &fal}});
    fal.on("POST", "/fal-ai/nano-banana-pro", [&](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"request_id":"f-{}"}})", accepted++));
    });
    // One pattern serves two questions, told apart by the path's end: the status says completed at
    // once, and the result itself is the large answer. Only results are counted, so the wait below
    // is for eight large answers.
    fal.on("GET", "/fal-ai/nano-banana-pro/requests/*", [&](const test::RecordedRequest& request) {
        if (request.path.ends_with("/status")) return Reply::json(R"({"status":"COMPLETED"})");
        ++results;
        return Reply::json(*answer);
    });
    CoreLines core(home.dir.path(), overrides.env_entries());
    const auto start = std::chrono::steady_clock::now();
    answered_all(core, {core.send("set_api_key", {{"provider", "fal"}, {"apiKey", "k-1"}})}, 30s);
    std::vector<int> submits;
    for (int job = 0; job < 8; ++job)
        submits.push_back(core.send("submit_generate_image_job", {{"request",
                                                                   {{"prompt", fmt::format("job {}", job)},
                                                                    {"model", "fal/nano-banana-pro"},
                                                                    {"size", "1K"},
                                                                    {"aspect_ratio", "1:1"}}}}));
    answered_all(core, submits, 120s);
    core.pump_until([&] { return results >= 8; }, 180s);
    // The last answers read before the peak is taken.
    core.pump_until([] { return false; }, 3s);
    Row row{"fal results, 64 MiB", "80 MiB", "8"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = fmt::format("{} results answered; submits: {}", results.load(), outcome_of(core, submits));
    return row;
}

// One request line of 100 MB on --stdio: a text file's save.
Row stdio_line() {
    Home home;
    CoreLines core(home.dir.path());
    const auto start = std::chrono::steady_clock::now();
    const fs::path saved = home.dir.path() / "saved.txt";
    // The 100,000,000 bytes of content stay below the 134,217,728 of a 128 MiB line even with the
    // JSON around them. The letter x needs no escape, so text and line are nearly the same length.
    const std::vector<int> ids{
        core.send("save_text_file", {{"path", saved.string()}, {"content", std::string(100'000'000, 'x')}})};
    answered_all(core, ids, 300s);
    Row row{"stdio request line, 100 MB", "128 MiB a line", "1"};
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = outcome_of(core, ids);
    return row;
}

// Four bodies of 100 MB at once to the HTTP bridge (text files' saves), sent
// by curl.
Row bridge_bodies() {
    Home home;
    // Started without --stdio, so that the core offers its HTTP bridge. read_bridge gives the
    // host, port and token the requests need; port 0 is taken as no bridge.
    quorvane::app::testing::Child core({QUORVANE_BINARY}, quorvane::app::testing::child_home_env(home.dir.path()));
    const auto bridge = quorvane::app::testing::read_bridge(core);
    Row row{"HTTP bridge bodies, 100 MB", "128 MiB a body", "4"};
    if (bridge.port == 0) {
        row.outcome = "the bridge did not start";
        return row;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<test::Child>> senders;
    for (int i = 0; i < 4; ++i) {
        const fs::path body = home.dir.path() / fmt::format("body-{}.json", i);
        const fs::path target = home.dir.path() / fmt::format("saved-{}.txt", i);
        {
            // The block frees each text before the next is built, so that they do not pile up to
            // 400 MB in this process; curl reads the bodies from disk.
            std::string text = quorvane::codec::write_json(
                Json{{"path", target.string()}, {"content", std::string(100'000'000, 'x')}});
            test::write_file(body, text);
        }
        // Each curl runs as its own process and prints the HTTP status as its one line of output.
        // The loop does not wait for it, which is what lets the four bodies arrive together.
        senders.push_back(std::make_unique<test::Child>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
                                     "Authorization: Bearer " + bridge.token, "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + body.string(),
                                     fmt::format("http://{}:{}/ipc/save_text_file", bridge.host, bridge.port)},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}));
    }
    int ok = 0;
    std::string statuses;
    for (auto& sender : senders) {
        const auto line = sender->read_line(300s);
        (void)sender->wait(300s);
        statuses += (line ? *line : std::string("none")) + " ";
        ok += line && *line == "200";
    }
    // Taken once the senders are done and before the signal below ends the core, after which there
    // would be nothing to read.
    row.peak = peak_resident_bytes(core.pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = fmt::format("{} answered 200 ({})", ok, statuses);
    core.close_input();
    ::kill(core.pid(), SIGTERM);
    (void)core.wait(30s);
    return row;
}

// Ten images of 40 MB posted at once to the image-editor bridge (sent by
// curl, as the plug-in posts them) while the page's host reads nothing: each
// reaches the host's queue as an event while the queue has room.
Row editor_bridge_images() {
    Home home;
    CoreLines core(home.dir.path());
    Row row{"image-editor bridge images, 40 MB", "64 MiB a body", "10"};
    // Port 0 asks for any free port; the one taken comes back as the answer's value.
    const int started = core.send("start_ps_server", {{"port", 0}});
    if (!answered_all(core, {started}, 60s) || !core.answer(started).value("ok", false)) {
        row.outcome = "the bridge did not start";
        return row;
    }
    const auto port = core.answer(started).at("value").get<std::int64_t>();
    const fs::path body = home.dir.path() / "image.json";
    // One file serves all ten senders. Four Base64 letters stand for three bytes, so the
    // 40,000,000 letters are 30,000,000 zero bytes.
    test::write_file(body, R"({"base64":")" + std::string(40'000'000, 'A') + R"(","width":1,"height":1})");
    const auto start = std::chrono::steady_clock::now();
    // From here on nothing calls pump_until, so the core's output is left unread while the images
    // arrive. A wait on the core here would drain it and change what is measured.
    std::vector<std::unique_ptr<test::Child>> senders;
    for (int i = 0; i < 10; ++i)
        senders.push_back(std::make_unique<test::Child>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
                                     "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                     fmt::format("http://127.0.0.1:{}/api/ps/image", port)},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}));
    std::map<std::string, int> statuses;
    for (auto& sender : senders) {
        const auto line = sender->read_line(300s);
        (void)sender->wait(300s);
        // Statuses are tallied one by one, so that images taken and images turned away show apart;
        // "none" is a curl that printed no line within 300 s.
        ++statuses[line ? *line : std::string("none")];
    }
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& [status, count] : statuses) row.outcome += fmt::format("{} x {} ", count, status);
    return row;
}

// One 200 MB image sent to the plug-in (an uncompressed BMP, made at once):
// read, written once as the
// poll's reply, counted until that poll has been answered. curl plays the
// plug-in.
Row editor_bridge_send() {
    Home home;
    CoreLines core(home.dir.path());
    Row row{"image sent to the plug-in, 200 MB", "512 MiB file", "1"};
    const int started = core.send("start_ps_server", {{"port", 0}});
    if (!answered_all(core, {started}, 60s) || !core.answer(started).value("ok", false)) {
        row.outcome = "the bridge did not start";
        return row;
    }
    const auto port = core.answer(started).at("value").get<std::int64_t>();
    // Runs one request to its end and returns the HTTP status, so a file named by -o is complete
    // when the call returns.
    const auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-w", "%{http_code}\n"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child child(argv, {"PATH=/usr/bin:/bin"});
        const auto line = child.read_line(300s);
        (void)child.wait(300s);
        return line.value_or("none");
    };
    const auto url = [&](std::string_view route) { return fmt::format("http://127.0.0.1:{}/api/ps/{}", port, route); };
    // 8,000 × 8,333 black pixels (the decode limit bounds the pixels), the rows a multiple of four bytes.
    constexpr std::uint32_t kWidth = 8'000, kHeight = 8'333;
    // 8,000 pixels of 3 bytes make rows of 24,000 bytes, which need no filling up to a multiple of
    // four; 8,333 rows make 199,992,000 bytes.
    constexpr std::uint64_t kPixels = std::uint64_t{kWidth} * 3 * kHeight;
    std::string header(54, '\0');
    // Writes a number into the header lowest byte first, as BMP wants it: 8,000 is 0x1F40 and goes
    // in as 40 1f 00 00.
    const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    header[0] = 'B';
    header[1] = 'M';
    // In order: file size, offset of the pixels, size of the info header, width, height, planes,
    // bits a pixel and size of the pixels. The 54 is 14 bytes of file header plus 40 of info
    // header.
    put(2, 54 + kPixels, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, kWidth, 4);
    put(22, kHeight, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, kPixels, 4);
    const fs::path image = home.dir.path() / "large.bmp";
    test::write_file(image, header);
    // Lengthening the file fills it with zero bytes, which are black pixels, so the 200 MB need
    // not be built in memory.
    fs::resize_file(image, 54 + kPixels);
    const fs::path polled = home.dir.path() / "poll.json";
    const auto start = std::chrono::steady_clock::now();
    // The plug-in's part is played in order: register, poll until a command comes, then confirm it
    // by its id.
    curl({"-o", "/dev/null", "-X", "POST", url("register")});
    const int sent = core.send("send_image_to_photoshop", {{"imagePath", image.string()}});
    std::string id;
    // Up to 600 tries with 100 ms between them, so about a minute or more, ended early by an id or
    // by an answer to the send itself.
    for (int attempt = 0; attempt < 600 && id.empty() && !core.answered(sent); ++attempt) {
        curl({"-o", polled.string(), url("poll")});
        // The request id is near the reply's end.
        std::ifstream in(polled, std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::streamoff>(in.tellg());
        // The last 200 bytes are enough for the id and spare loading a reply that holds the whole
        // picture; the max covers a reply shorter than that.
        in.seekg(std::max<std::streamoff>(0, size - 200));
        std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = tail.find(R"("requestId":")");
        // 13 is the length of the searched text, and 36 that of an id in UUID form.
        if (at != std::string::npos) id = tail.substr(at + 13, 36);
        if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    if (!id.empty())
        curl({"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary",
              R"({"requestId":")" + id + R"(","success":true})", url("response")});
    answered_all(core, {sent}, 120s);
    row.peak = peak_resident_bytes(core.child().pid());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.outcome = (id.empty() ? std::string("no command polled; ") : std::string()) + outcome_of(core, {sent});
    return row;
}

// A runtime package whose archive holds one member of 1 GiB of zeros
// (1 MB packed), unpacked by the installer.
Row archive_member() {
    Home home;
    const fs::path zip = home.dir.path() / "zeros.zip";
    // The member is written in 1,024 blocks of 1 MiB, so Python too holds little of it at a time.
    test::Child python({"/usr/bin/python3", "-c",
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                        "    with z.open('bin/ffmpeg', 'w', force_zip64=True) as f:\n"
                        "        block = bytes(1 << 20)\n"
                        "        for _ in range(1024): f.write(block)\n"
                        "    z.writestr('bin/ffprobe', b'probe')\n",
                        zip.string()},
                       {"PATH=/usr/bin:/bin"});
    python.wait(300s);
    Row row = archive(zip, "archive member, 1 GiB of zeros");
    // archive fills in a cap text that fits the findings, so it is replaced here.
    row.cap = "8 GiB unpacked, to disk";
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path findings = argc > 1 ? fs::path(argv[1]) : fs::path("../shared/findings");
    // A second argument runs only the readers whose name starts with it.
    const std::string only = argc > 2 ? argv[2] : "";
    // The group's name has to start with the argument, not the other way round: "remote" or
    // "remote text" runs both remote text rows, while a full row label such as "remote text, 30
    // MiB" is longer than the group's name and matches none. An empty argument matches every
    // group. A new group therefore needs a name of its own here, apart from its row's label.
    const auto wanted = [&](std::string_view reader) { return reader.starts_with(only); };
    std::printf("memory budget: %llu MiB; each reader in a core of its own\n",
                static_cast<unsigned long long>(budget_bytes() / kMiB));
    std::printf("%-34s %-26s %-8s %12s %9s  %s\n", "reader", "cap", "at once", "peak", "time", "outcome");
    std::fflush(stdout);
    if (wanted("status polls")) print(polls());
    if (wanted("text answer")) {
        // In each template the two marks stand where a JSON value goes, without quotes: @TEXT@
        // takes the encoded string, @PAD@ the filler. The path must be the one its api_format
        // posts to, or the fake has no answer ready.
        print(generation_road_plan(
            "openai-chat", "/v1/chat/completions",
            R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":@TEXT@,"annotations":@PAD@}}]})"));
        print(generation_road_plan(
            "openai-responses", "/v1/responses",
            R"({"output":[{"type":"message","content":[{"type":"output_text","text":@TEXT@}]}],"pad":@PAD@})"));
        print(generation_road_plan("gemini", "/v1beta/models/*",
                                   R"({"candidates":[{"content":{"parts":[{"text":@TEXT@}]}}],"pad":@PAD@})"));
        // Small values in the usage, which the reader keeps.
        print(generation_road_plan(
            "openai-chat", "/v1/chat/completions",
            R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":@TEXT@}}],)"
            R"("usage":{"prompt_tokens":3,"completion_tokens":2,"pad":@PAD@}})",
            ", in usage"));
    }
    if (wanted("fal results")) print(fal_results());
    if (wanted("copilot")) {
        print(copilot_answers(false));
        print(copilot_answers(true));
    }
    if (wanted("comfly references")) print(reference_uploads(false));
    if (wanted("comfly Base64")) print(reference_uploads(true));
    if (wanted("remote text")) {
        print(remote_texts(30 * kMiB));
        print(remote_control_texts());
    }
    if (wanted("asset listing")) {
        // Two sizes, twenty times apart, show how the peak grows with the number of items, as this
        // reader has no cap.
        print(asset_listing(10'000));
        print(asset_listing(200'000));
    }
    // 250,000,000 bytes are about 238 MiB, a little below the 256 MiB cap named in the row, so the
    // load comes near the cap without passing it.
    if (wanted("compatible text"))
        print(text_answers("compatible text, 250 MB (4 curl)", "compatible", "compatible/x", false, 8, 250'000'000));
    if (wanted("volcengine chat"))
        print(text_answers("volcengine chat, 250 MB", "volcengine", "volcengine/ep-1", true, 4, 250'000'000));
    if (wanted("storyboard sheets")) print(sheets());
    if (wanted("PNG")) {
        // At four bytes a pixel these two would take 2,116 MB and about 708 MB, though the files
        // hold one bit a pixel, compressed.
        print(png("PNG 1-bit grey 23000² tRNS Adam7", 23000, "grey1trns"));
        print(png("PNG palette 13300² tRNS Adam7", 13300, "palette1trns"));
    }
    if (wanted("stdio request")) print(stdio_line());
    if (wanted("HTTP bridge")) print(bridge_bodies());
    if (wanted("image-editor bridge")) print(editor_bridge_images());
    if (wanted("image sent")) print(editor_bridge_send());
    if (wanted("archive member")) print(archive_member());
    // Given "archive", both the made package above and the found ones run; given "archive member",
    // the last group is left out here, as its name is shorter than the argument.
    if (!wanted("archive")) return 0;
    // With the error code a missing folder gives an empty list instead of an exception, and the
    // line below says so.
    std::error_code error;
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(findings, error))
        if (entry.path().filename().string().starts_with("runtime_package_archive-")) archives.push_back(entry.path());
    // A directory is read in no fixed order; sorting keeps the rows in the same order from run to
    // run.
    std::ranges::sort(archives);
    if (archives.empty()) std::printf("archives: no findings under %s\n", findings.c_str());
    for (const fs::path& path : archives) print(archive(path));
    return 0;
}
