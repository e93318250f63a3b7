#include "process/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "base/descriptor_budget.hpp"
#include "base/fiber.hpp"
#include "process/child.hpp"
#include "process/descriptor_limit.hpp"
#include "process/shutdown.hpp"
#include "support/child_inheritance.hpp"
#include "support/fake_executable.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;

// Prints the shell's process group: the run's, led by the reaper the shell runs under.
constexpr std::string_view kOwnGroup = "cut -d' ' -f5 /proc/$$/stat";

RunOptions sh(std::string script) {
    RunOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

TEST(Runner, ExitCodesSignalsAndOutput) {
    struct Row {
        const char* script;
        RunResult::End end;
        int code;
        const char* exit_text;
        const char* out;
        const char* err;
    };
    const Row rows[] = {
        {"printf 200", RunResult::End::Exited, 0, "exit code: 0", "200", ""},
        {"echo oops >&2; exit 28", RunResult::End::Exited, 28, "exit code: 28", "", "oops\n"},
        {"kill -9 $$", RunResult::End::Signalled, 9, "signal: 9", "", ""},
        {"cat; echo; cat >&2 </dev/null", RunResult::End::Exited, 0, "exit code: 0", "in\x01put\n", ""},
    };
    for (const Row& row : rows) {
        RunOptions options = sh(row.script);
        options.stdin_bytes = std::string("in\x01put");
        auto result = run(options);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->end, row.end) << row.script;
        EXPECT_EQ(result->code, row.code) << row.script;
        EXPECT_EQ(result->exit_text(), row.exit_text) << row.script;
        EXPECT_EQ(result->stdout_bytes, row.out) << row.script;
        EXPECT_EQ(result->stderr_bytes, row.err) << row.script;
    }
}

// The core raises its own soft limit on descriptors to the hard one; a child
// gets the soft limit back that the core started with, since programs built
// on select() fail on descriptors numbered 1024 and above.
TEST(Runner, AChildGetsBackTheSoftDescriptorLimitTheCoreStartedWith) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) std::_Exit(0);  // nothing to raise
            limit.rlim_cur = 256;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(1);
            auto raised = raise_descriptor_limit();
            if (!raised || raised->soft_before != 256 || raised->soft_now != limit.rlim_max) std::_Exit(2);
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur != limit.rlim_max) std::_Exit(3);
            auto result = run(sh("ulimit -Sn"));
            if (!result) std::_Exit(4);
            std::fprintf(stderr, "child limit: %s", result->stdout_bytes.c_str());
            std::_Exit(result->stdout_bytes == "256\n" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// The body of the test below, in the copy of the test program it runs in.
[[noreturn]] void children_past_their_part_of_the_budget() {
    const auto fail = [](int code, const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(code);
    };
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 512) std::_Exit(0);  // cannot set it up
    limit.rlim_cur = 512;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(1, "setrlimit");
    base::DescriptorPool& pool = base::child_descriptors();
    // 512 less its reserve of 256, an eighth of that.
    if (pool.ceiling() != 32) fail(2, "ceiling " + std::to_string(pool.ceiling()));

    // Some 600 descriptors' worth of children, held until stopped.
    constexpr int kHeld = 120;
    std::stop_source stop;
    std::vector<std::optional<base::Result<RunResult>>> held(kHeld);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHeld; ++i) {
        threads.emplace_back([&, i] {
            RunOptions options = sh("exec sleep 1000");
            options.stop = stop.get_token();
            held[static_cast<std::size_t>(i)] = run(options);
        });
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (pool.queued() + 8 < kHeld) {
        if (std::chrono::steady_clock::now() > until)
            fail(3, "queued " + std::to_string(pool.queued()) + ", held " + std::to_string(pool.held()));
        std::this_thread::sleep_for(5ms);
    }
    if (pool.held() > pool.ceiling()) fail(4, "held " + std::to_string(pool.held()));
    // The reserve is the core's: two hundred files open beside them.
    std::vector<int> files;
    for (int i = 0; i < 200; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const bool opened = std::ranges::none_of(files, [](int fd) { return fd < 0; });
    for (int fd : files)
        if (fd >= 0) ::close(fd);
    if (!opened) fail(5, "a file of the reserve could not be opened");

    // In line, a run's deadline and its stop still end it, unstarted.
    RunOptions timed = sh("printf started");
    timed.timeout = 200ms;
    auto timed_out = run(timed);
    if (!timed_out || timed_out->end != RunResult::End::TimedOut || !timed_out->stdout_bytes.empty())
        fail(6, timed_out ? timed_out->exit_text() : timed_out.error());
    std::stop_source own;
    RunOptions stopped_options = sh("printf started");
    stopped_options.stop = own.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        own.request_stop();
    });
    auto stopped = run(stopped_options);
    stopper.join();
    if (!stopped || stopped->end != RunResult::End::Cancelled || !stopped->stdout_bytes.empty())
        fail(7, stopped ? stopped->exit_text() : stopped.error());

    stop.request_stop();
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : held) {
        if (!*result) fail(8, "a held run failed: " + (*result).error());
        if ((*result)->end != RunResult::End::Cancelled) fail(9, (*result)->exit_text());
    }
    threads.clear();

    // Once given back, the line is served in turn: every run ends well.
    constexpr int kShort = 60;
    std::atomic<int> fine{0};
    for (int i = 0; i < kShort; ++i) {
        threads.emplace_back([&] {
            auto result = run(sh("printf x"));
            if (result && result->success() && result->stdout_bytes == "x") ++fine;
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (fine != kShort) fail(10, std::to_string(fine.load()) + " short runs ended well");
    // A long-lived child holds its part while it lives.
    {
        ChildOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "exec sleep 1000"};
        auto child = Child::start(options);
        if (!child || pool.held() != 4) fail(11, "a long-lived child holds " + std::to_string(pool.held()));
    }
    if (pool.held() != 0) fail(12, "left held: " + std::to_string(pool.held()));
    std::_Exit(0);
}

// Children hold pipes in the core while they run, so many at once under a
// low limit would leave the core no descriptor of its own. They take their
// part of the descriptor budget first: past it they wait in line, with
// their stop and deadline, and are served in turn; the reserve stays free.
// Run in a copy of the test program whose soft limit is lowered before the
// budget is first read.
TEST(Runner, ChildrenPastTheirPartOfTheDescriptorBudgetWaitInLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(children_past_their_part_of_the_budget(), ::testing::ExitedWithCode(0), "");
}

TEST(Runner, MissingProgramIsAnErrorWithTheSystemText) {
    RunOptions options;
    options.program = "/nonexistent/quorvane-no-such-program";
    auto result = run(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(Runner, OutputIsCappedButReadToTheEnd) {
    RunOptions options = sh("head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2");
    options.stdout_cap = 1000;
    options.stderr_cap = 10;
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(result->stdout_truncated);
    EXPECT_EQ(result->stderr_bytes.size(), 10u);
    EXPECT_TRUE(result->stderr_truncated);
}

TEST(Runner, StandardErrorTailKeepsTheLastBytesAcrossManyReads) {
    // Far more than one read's worth of progress, then the failure line.
    RunOptions options = sh("head -c 300000 /dev/zero | tr '\\0' p >&2; printf 'the error' >&2; exit 1");
    options.stderr_cap = 16;
    options.stderr_keep_tail = true;
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_EQ(result->stderr_bytes,
              "ppppppp"
              "the error");
    EXPECT_TRUE(result->stderr_truncated);

    options = sh("printf short >&2");
    options.stderr_cap = 16;
    options.stderr_keep_tail = true;
    result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stderr_bytes, "short");
    EXPECT_FALSE(result->stderr_truncated);
}

TEST(Runner, LargeStandardInputReachesTheChild) {
    RunOptions options = sh("wc -c");
    options.stdin_bytes = std::string(1 << 20, 'x');
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_bytes, "1048576\n");
}

// However the run ends, nothing of the child's group is left when it
// returns: the grandchild is deaf to SIGTERM and holds no pipe of ours, so
// only the kill of the group ends it. A child that asks for it may leave its
// helpers running when it exits on its own (and only then).
TEST(Runner, EveryEndOfARunEndsTheChildsWholeGroup) {
    test::adopt_orphans();
    struct Row {
        const char* name;
        const char* then;  // what the child does after starting the grandchild
        std::optional<std::chrono::milliseconds> timeout;
        bool cancel;
        bool keep_descendants;
        RunResult::End end;
        bool group_left;
    };
    const Row rows[] = {
        {"normal end", "exit 0", std::nullopt, false, false, RunResult::End::Exited, false},
        {"failed end", "exit 3", std::nullopt, false, false, RunResult::End::Exited, false},
        {"deadline", "wait", 500ms, false, false, RunResult::End::TimedOut, false},
        {"cancel", "wait", std::nullopt, true, false, RunResult::End::Cancelled, false},
        {"helpers kept at a normal end", "exit 0", std::nullopt, false, true, RunResult::End::Exited, true},
        {"helpers kept, but a cancel ends them", "wait", std::nullopt, true, true, RunResult::End::Cancelled, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const std::filesystem::path file = dir / "group";
        RunOptions options = sh("(trap '' TERM; exec sleep 1000) & " + std::string(kOwnGroup) + " > '" + file.string() +
                                ".tmp' && mv '" + file.string() + ".tmp' '" + file.string() + "'; " + row.then);
        options.timeout = row.timeout;
        options.keep_descendants = row.keep_descendants;
        std::stop_source source;
        options.stop = source.get_token();
        std::thread stopper([&] {
            if (row.cancel && test::group_written_to(file) != 0) source.request_stop();
        });
        auto result = run(options);
        stopper.join();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->end, row.end);
        const pid_t pgid = test::group_written_to(file);
        ASSERT_GT(pgid, 0);
        if (row.group_left) {
            EXPECT_TRUE(test::group_alive(pgid));
            ::kill(-pgid, SIGKILL);
            EXPECT_TRUE(test::group_gone_within(pgid, 2s));
            continue;
        }
        EXPECT_TRUE(test::group_gone_within(pgid, 2s));
    }
}

TEST(Runner, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
    RunOptions options = sh("sleep 5 & echo started");
    auto started = std::chrono::steady_clock::now();
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_bytes, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Runner, EnvironmentChangesApplyPerRun) {
    test::ScopedEnv env;
    env.set("QUORVANE_RUNNER_KEEP", "kept");
    env.set("QUORVANE_RUNNER_DROP", "dropped");
    RunOptions options = sh("printf '%s|%s|%s' \"$QUORVANE_RUNNER_KEEP\" \"${QUORVANE_RUNNER_DROP-unset}\" \"$NEW\"");
    options.env = {{"QUORVANE_RUNNER_DROP", std::nullopt}, {"NEW", "new"}};
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_bytes, "kept|unset|new");
}

TEST(Runner, StandardInputCanBeTheNullDevice) {
    RunOptions options = sh("readlink /proc/self/fd/0; cat");
    options.stdin_null = true;
    options.stdin_bytes = "ignored";
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_bytes, "/dev/null\n");
    EXPECT_FALSE(result->stdin_incomplete);
}

TEST(Runner, KillOnCapEndsAChildThatWritesTooMuch) {
    // Without the flag the excess is read and dropped until the child ends.
    RunOptions options = sh("head -c 70000 /dev/zero; echo done >&2");
    options.stdout_cap = 65536;
    auto drained = run(options);
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->end, RunResult::End::Exited);
    EXPECT_TRUE(drained->stdout_truncated);

    // With it, a child that would write for ever is stopped at once.
    RunOptions endless = sh("cat /dev/zero >&2");
    endless.stderr_cap = 65536;
    endless.kill_on_cap = true;
    endless.timeout = 20s;
    auto started = std::chrono::steady_clock::now();
    auto killed = run(endless);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->end, RunResult::End::Overflowed);
    EXPECT_EQ(killed->exit_text(), "output limit exceeded");
    EXPECT_EQ(killed->stderr_bytes.size(), 65536u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A caller that counts the child's output as it arrives is asked before each
// piece is kept, up to the cap, past which the rest is dropped as without it;
// a refusal drops the piece and ends the child at once.
TEST(Runner, StdoutRoomIsAskedBeforeOutputGrowsAndARefusalEndsTheChild) {
    std::vector<std::size_t> asked;
    RunOptions allowed = sh("head -c 300000 /dev/zero");
    allowed.stdout_cap = 200000;
    allowed.stdout_room = [&](std::size_t bytes) {
        asked.push_back(bytes);
        return true;
    };
    auto read = run(allowed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->end, RunResult::End::Exited);
    EXPECT_EQ(read->stdout_bytes.size(), 200000u);
    EXPECT_TRUE(read->stdout_truncated);
    EXPECT_FALSE(read->stdout_refused);
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(std::ranges::is_sorted(asked));
    EXPECT_EQ(asked.back(), 200000u);

    RunOptions refused = sh("cat /dev/zero");
    refused.timeout = 20s;
    refused.stdout_room = [](std::size_t bytes) { return bytes <= 65536; };
    const auto started = std::chrono::steady_clock::now();
    auto killed = run(refused);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->end, RunResult::End::Overflowed);
    EXPECT_TRUE(killed->stdout_refused);
    EXPECT_LE(killed->stdout_bytes.size(), 65536u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Whether `pid` still runs: gone, or a zombie nobody reaped yet, counts as ended.
bool still_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A process killed outright (as SIGKILL of the app does) takes its running
// child with it: the child's request would otherwise go on at a service
// with nobody left to read the answer.
TEST(Runner, ChildrenDieWithTheProcessThatStartedThem) {
    test::TempDir dir;
    const std::filesystem::path pid_file = dir / "child.pid";
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        RunOptions options = sh("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                pid_file.string() + "'; exec sleep 1000");
        (void)run(options);
        ::_exit(0);
    }
    pid_t child = 0;
    for (int i = 0; i < 500 && child == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> child)) child = 0;
        if (child == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(still_running(child));
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int i = 0; i < 500 && still_running(child); ++i) std::this_thread::sleep_for(10ms);
    const bool survived = still_running(child);
    if (survived) ::kill(child, SIGKILL);
    EXPECT_FALSE(survived);
}

// A python child that starts a helper in a session of its own (out of the
// child's process group, which a group kill reaches), writes the helper's
// pid to `pid_file` and then does `then`.
RunOptions session_helper(const std::filesystem::path& pid_file, std::string_view then) {
    RunOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c",
                    "import os, subprocess, sys, time\n"
                    "helper = subprocess.Popen(['sleep', '1000'], start_new_session=True)\n"
                    "with open(sys.argv[1] + '.tmp', 'w') as f: f.write(str(helper.pid))\n"
                    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n" +
                        std::string(then) + "\n",
                    pid_file.string()};
    return options;
}

pid_t pid_written_to(const std::filesystem::path& file) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Whether `pid` ended within `limit` (a zombie counts as ended); one that
// did not is killed, so no test leaves it behind.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (still_running(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!still_running(pid)) return true;
    ::kill(pid, SIGKILL);
    return false;
}

// However the run ends, a helper its child started in a session of its own
// ends with it, before the run returns.
TEST(Runner, AHelperInASessionOfItsOwnEndsWithTheRun) {
    struct Row {
        std::string_view name;
        std::string_view then;
        bool stopped;
        std::optional<std::chrono::milliseconds> timeout;
        RunResult::End end;
        int code;
    };
    const Row rows[] = {
        {"exits", "sys.exit(3)", false, std::nullopt, RunResult::End::Exited, 3},
        {"waits for the helper", "helper.wait()", true, std::nullopt, RunResult::End::Cancelled, SIGKILL},
        {"sleeps past its deadline", "time.sleep(1000)", false, 5000ms, RunResult::End::TimedOut, SIGKILL},
        {"kills itself", "os.kill(os.getpid(), 9)", false, std::nullopt, RunResult::End::Signalled, SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        RunOptions options = session_helper(dir / "helper.pid", row.then);
        options.timeout = row.timeout;
        std::stop_source stop;
        options.stop = stop.get_token();
        std::optional<std::jthread> stopper;
        if (row.stopped)
            stopper.emplace([&, file = dir / "helper.pid"] {
                if (pid_written_to(file) > 0) stop.request_stop();
            });
        auto ran = run(std::move(options));
        stopper.reset();
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->end, row.end) << ran->exit_text() << " " << ran->stderr_bytes;
        EXPECT_EQ(ran->code, row.code);
        const pid_t helper = pid_written_to(dir / "helper.pid");
        ASSERT_GT(helper, 0);
        // Reaped by the run's reaper before the run returned.
        EXPECT_TRUE(ended_within(helper, 0ms));
    }
}

// The core's shutdown is requested once per process, so it is requested in a
// forked stand-in of the core; the exit code carries what each run did.
TEST(Runner, RunsThatAskToEndAtShutdownAreStoppedByIt) {
    const pid_t core = ::fork();
    ASSERT_GE(core, 0);
    if (core == 0) {
        RunOptions asked = sh("exec sleep 1000");
        asked.end_at_shutdown = true;
        std::thread shutdown([] { request_shutdown(); });
        auto stopped = run(asked);
        shutdown.join();
        // Already shut down: the run is stopped as it starts.
        auto late = run(asked);
        RunOptions not_asked = sh("exit 3");
        auto untouched = run(not_asked);
        const bool ok = stopped && stopped->end == RunResult::End::Cancelled && late &&
                        late->end == RunResult::End::Cancelled && untouched &&
                        untouched->end == RunResult::End::Exited && untouched->code == 3;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(core, &status, 0), core);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Runner, TheCallersStopStillWorksBesideTheShutdown) {
    RunOptions options = sh("exec sleep 1000");
    options.end_at_shutdown = true;
    std::stop_source stop;
    options.stop = stop.get_token();
    stop.request_stop();
    auto result = run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, RunResult::End::Cancelled);
}

// Children run from fibers on one carrier: their waits yield it, so the
// runs overlap, output and input still flow, and a stop ends a run at once.
TEST(Runner, RunsOnFibersYieldTheirCarrier) {
    constexpr int kRuns = 8;
    std::atomic<int> fine = 0;
    // Held apart: GCC 12 takes a local stop_source's constructor for a read of it.
    const auto stop = std::make_unique<std::stop_source>();
    std::promise<RunResult::End> stopped;
    const auto started = std::chrono::steady_clock::now();
    {
        base::FiberScheduler fibers(1);
        for (int i = 0; i < kRuns; ++i) {
            fibers.spawn([&] {
                RunOptions options = sh("sleep 0.5; cat");
                options.stdin_bytes = "echoed";
                auto result = run(options);
                if (result && result->end == RunResult::End::Exited && result->stdout_bytes == "echoed") ++fine;
            });
        }
        fibers.spawn([&stopped, token = stop->get_token()] {
            RunOptions options = sh("exec sleep 1000");
            options.stop = token;
            auto result = run(options);
            stopped.set_value(result ? result->end : RunResult::End::Exited);
        });
        std::this_thread::sleep_for(100ms);
        stop->request_stop();
        auto end = stopped.get_future();
        ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(end.get(), RunResult::End::Cancelled);
    }
    EXPECT_EQ(fine.load(), kRuns);
    // One after another they would take four seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The look along PATH may wait on a folder there: asked on a fiber, it runs
// off the carrier (the checks abort a declared wait on one).
TEST(Runner, ProgramLookupsOnAFiberLeaveTheCarrier) {
    std::promise<std::optional<std::string>> found;
    std::promise<bool> ran;
    {
        base::FiberScheduler fibers(1);
        fibers.spawn([&] {
            found.set_value(find_program("sh"));
            auto result = run(sh("exit 3"));
            ran.set_value(result && result->end == RunResult::End::Exited && result->code == 3);
        });
    }
    const auto path = found.get_future().get();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/sh"));
    EXPECT_TRUE(ran.get_future().get());
}

TEST(Runner, ProgramsAreFoundOnThePathAndWorkingDirectoriesApply) {
    test::TempDir dir;
    RunOptions options;
    options.program = "sh";
    options.args = {"-c", "pwd"};
    options.working_dir = dir.path();
    auto result = run(options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\n");
    options.program = "quorvane-no-such-program-on-path";
    EXPECT_EQ(run(options).error(), "No such file or directory (os error 2)");
    options.program = "sh";
    options.working_dir = dir / "missing";
    EXPECT_EQ(run(options).error(), "No such file or directory (os error 2)");
}

TEST(Runner, DetachedChildrenAreStartedWithoutWaiting) {
    test::TempDir dir;
    auto marker = dir / "ran";
    ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "touch '" + marker.string() + "'"}));
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(spawn_detached("/nonexistent/program", {}));
}

TEST(Runner, DetachedChildrenTakeTheirStreamsFolderEnvironmentAndSession) {
    test::TempDir dir;
    const auto out_path = dir / "out";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    DetachedOptions options;
    options.program = "/bin/sh";
    // Its session id is its own pid; standard input reads as empty.
    options.args = {"-c",
                    "read line; echo \"$?|$(pwd)|$QUORVANE_MARK|$(cut -d ' ' -f 6 /proc/$$/stat)|$$\"; echo err >&2"};
    options.env = {{"QUORVANE_MARK", "set"}};
    options.working_dir = dir.path();
    options.stdin_fd = -1;
    options.stdout_fd = out;
    options.stderr_fd = out;
    options.new_session = true;
    ASSERT_TRUE(spawn_detached(std::move(options)));
    ::close(out);
    std::string text;
    for (int i = 0; i < 250 && !text.ends_with("err\n"); ++i) {
        std::this_thread::sleep_for(20ms);
        text = test::read_file(out_path);
    }
    const std::size_t bar = text.rfind('|');
    ASSERT_NE(bar, std::string::npos) << text;
    const std::string pid = text.substr(bar + 1, text.find('\n') - bar - 1);
    EXPECT_EQ(text, "1|" + dir.path().string() + "|set|" + pid + "|" + pid + "\nerr\n");
}

// While it lives, this thread ignores SIGHUP and SIGPIPE, blocks SIGUSR1,
// and holds a file and a socket a child could inherit.
class InheritableState {
public:
    InheritableState() {
        file_ = ::open("/dev/null", O_RDONLY);
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        hup_ = ::signal(SIGHUP, SIG_IGN);
        pipe_ = ::signal(SIGPIPE, SIG_IGN);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
    }
    ~InheritableState() {
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        ::signal(SIGHUP, hup_);
        ::signal(SIGPIPE, pipe_);
        ::close(file_);
        ::close(socket_);
    }
    InheritableState(const InheritableState&) = delete;
    InheritableState& operator=(const InheritableState&) = delete;
    bool held() const { return file_ > 2 && socket_ > 2; }

private:
    int file_ = -1;
    int socket_ = -1;
    sighandler_t hup_{};
    sighandler_t pipe_{};
    sigset_t mask_{};
};

TEST(Runner, ChildrenReceiveOnlyTheirStreamsAndInputsAndDefaultSignals) {
    InheritableState state;
    ASSERT_TRUE(state.held());
    test::TempDir dir;
    struct Case {
        const char* label;
        std::vector<std::string> extra_inputs;
        std::string fds;
    };
    const Case cases[] = {
        {"streams only", {}, "0 /dev/null\n1 pipe\n2 pipe\n"},
        {"two extra inputs", {"first", "second"}, "0 /dev/null\n1 pipe\n2 pipe\n3 pipe\n4 pipe\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const auto report = dir / std::to_string(++round);
        RunOptions options = sh(test::inheritance_report_commands(report.string()));
        options.stdin_null = true;
        options.extra_inputs = c.extra_inputs;
        auto result = run(std::move(options));
        ASSERT_TRUE(result) << c.label;
        EXPECT_TRUE(result->success()) << c.label << result->stderr_bytes;
        auto seen = test::read_inheritance_report(report, 0ms);
        ASSERT_TRUE(seen) << c.label;
        // Pipes differ by inode only.
        std::string fds = seen->descriptors;
        for (std::size_t at; (at = fds.find("pipe:[")) != std::string::npos;)
            fds.erase(at + 4, fds.find(']', at) - at - 3);
        EXPECT_EQ(fds, c.fds) << c.label;
        EXPECT_EQ(seen->signals, test::kDefaultSignals) << c.label;
    }
}

TEST(Runner, DetachedChildrenGetTheNullDeviceNotOurStreams) {
    InheritableState state;
    ASSERT_TRUE(state.held());
    test::TempDir dir;
    const auto report = dir / "report";
    ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", test::inheritance_report_commands(report.string())}));
    auto seen = test::read_inheritance_report(report);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->descriptors, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(seen->signals, test::kDefaultSignals);
}

}  // namespace
}  // namespace quorvane::process
