// The keeper, through a stand-in core that is killed outright or holds
// much memory when its keeper is replaced.
#include "process/group_keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "process/child.hpp"
#include "process/internal/keeper_process.hpp"
#include "process/line_io.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;

// SIGKILL leaves the core no moment of its own: its persistent child, its
// one-shot run and their grandchildren deaf to SIGTERM are all ended by
// the keeper, which then exits, holding none of the core's output open.
TEST(GroupKeeper, ACoreKilledOutrightLeavesNoGroupOfItsChildren) {
    test::adopt_orphans();
    test::TempDir dir;
    ChildOptions options;
    options.program = CORE_STAND_IN;
    options.args = {dir.path().string()};
    auto core = Child::start(options);
    ASSERT_TRUE(core) << core.error();
    LineReader output(core->take_stdout(), 64);
    LineReader::Read keeper_line = output.read_line(std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(keeper_line.outcome, LineReader::Outcome::Line) << keeper_line.error;
    const pid_t keeper = std::stoi(std::string(keeper_line.line));
    const pid_t runtime = test::live_group_written_to(dir / "runtime");
    const pid_t one_shot = test::live_group_written_to(dir / "one-shot");
    ASSERT_GT(runtime, 0);
    ASSERT_GT(one_shot, 0);
    EXPECT_EQ(::kill(keeper, 0), 0);

    ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(runtime, 2s));
    EXPECT_TRUE(test::group_gone_within(one_shot, 2s));
    EXPECT_TRUE(test::group_gone_within(keeper, 2s));
    EXPECT_EQ(output.read_line(std::chrono::steady_clock::now() + 2s).outcome, LineReader::Outcome::End);
}

// A helper that a child starts in a session of its own leaves the child's
// group, but not the reaper the child runs under: killed outright, the core
// takes both helpers with it.
TEST(GroupKeeper, ACoreKilledOutrightTakesHelpersInSessionsOfTheirOwn) {
    test::adopt_orphans();
    test::TempDir dir;
    auto core = Child::start({CORE_STAND_IN, {"--session-helpers", dir.path().string()}, {}, {}});
    ASSERT_TRUE(core) << core.error();
    LineReader output(core->take_stdout(), 64);
    ASSERT_EQ(output.read_line(std::chrono::steady_clock::now() + 30s).outcome, LineReader::Outcome::Line);
    const pid_t runtime_helper = test::group_written_to(dir / "runtime");
    const pid_t one_shot_helper = test::group_written_to(dir / "one-shot");
    ASSERT_GT(runtime_helper, 0);
    ASSERT_GT(one_shot_helper, 0);
    // Each leads a session, so a group, of its own.
    EXPECT_TRUE(test::group_alive(runtime_helper));
    EXPECT_TRUE(test::group_alive(one_shot_helper));

    ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(runtime_helper, 5s));
    EXPECT_TRUE(test::group_gone_within(one_shot_helper, 5s));
    for (pid_t helper : {runtime_helper, one_shot_helper})
        if (test::group_alive(helper)) ::kill(-helper, SIGKILL);
}

// The stand-in core in one of its modes, and the first keeper it printed
// (0 when it printed none).
struct StandIn {
    base::Result<Child> core;
    Fd input;
    std::optional<LineReader> output;
    pid_t keeper = 0;

    explicit StandIn(std::vector<std::string> args) : core(Child::start({CORE_STAND_IN, std::move(args), {}, {}})) {
        if (!core) return;
        input = core->take_stdin();
        output.emplace(core->take_stdout(), 64);
        const LineReader::Read line = output->read_line(std::chrono::steady_clock::now() + 30s);
        if (line.outcome == LineReader::Outcome::Line) keeper = std::stoi(std::string(line.line));
    }
};

// A keeper holds its pipe on 3 and /dev/null on 0-2, nothing else.
void expect_only_pipe_and_null(pid_t keeper) {
    const std::map<int, std::string> held = test::descriptors(keeper);
    ASSERT_EQ(held.size(), 4u);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(held.at(fd), "/dev/null") << fd;
    EXPECT_TRUE(held.at(3).starts_with("pipe:")) << held.at(3);
}

// A keeper forked while the core holds 120 MiB holds none of it, also once
// the core lets the memory go (a plain fork would then own a private copy).
TEST(GroupKeeper, AReplacementStartedWhileTheCoreHoldsMuchMemoryHoldsNoneOfIt) {
    test::adopt_orphans();
    StandIn stand_in({"--hold-mib", "120"});
    ASSERT_TRUE(stand_in.core) << stand_in.core.error();
    auto& core = stand_in.core;
    LineReader& output = *stand_in.output;
    const pid_t first = stand_in.keeper;
    ASSERT_GT(first, 0);
    expect_only_pipe_and_null(first);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = test::child_named(core->pid(), "quorvane-keeper", first);
    ASSERT_GT(second, 0);
    ASSERT_EQ(::write(stand_in.input.fd, "free\n", 5), 5);
    LineReader::Read freed = output.read_line(std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(freed.outcome, LineReader::Outcome::Line) << freed.error;
    EXPECT_EQ(freed.line, "freed");

    const long held = test::private_memory_kib(second);
    ASSERT_GE(held, 0) << "no smaps_rollup for the keeper";
    EXPECT_LT(held, test::kLeanKeeperKib) << "KiB of private memory in the replacement keeper";
    expect_only_pipe_and_null(second);
    ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(second, 5s));
}

// Keepers killed over and over while children come and go: no start
// fails, every keeper is reaped (no zombie is left) and replaced, and the
// last one still ends with the core.
TEST(GroupKeeper, KeepersKilledOverAndOverAreEachReplacedAndNoRunFails) {
    test::adopt_orphans();
    StandIn stand_in({"--runs", "500"});
    ASSERT_TRUE(stand_in.core) << stand_in.core.error();
    auto& core = stand_in.core;
    LineReader& output = *stand_in.output;
    pid_t keeper = stand_in.keeper;
    ASSERT_GT(keeper, 0);

    int kills = 0;
    LineReader::Read done{};
    for (;;) {
        done = output.read_line(std::chrono::steady_clock::now() + 10ms);
        if (done.outcome != LineReader::Outcome::TimedOut) break;
        if (kills == 100) continue;
        if (::kill(keeper, SIGKILL) == 0) ++kills;
        // Only after a kill is there a replacement to wait for; looking for
        // one otherwise waits out the search's whole minute.
        const pid_t next = test::child_named(core->pid(), "quorvane-keeper", keeper);
        if (next > 0) keeper = next;
    }
    ASSERT_EQ(done.outcome, LineReader::Outcome::Line) << done.error;
    EXPECT_EQ(done.line, "500");
    EXPECT_GE(kills, 5);
    // Every keeper killed is reaped; one runs.
    keeper = test::child_named(core->pid(), "quorvane-keeper");
    ASSERT_GT(keeper, 0);
    const auto no_zombie = [&] {
        for (const test::ProcessEntry& entry : test::all_processes())
            if (entry.parent == core->pid() && entry.state == 'Z') return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!no_zombie() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(no_zombie());
    ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(keeper, 5s));
}

// A keeper killed while no fork can succeed leaves none running for a
// while; once forks work again one runs, though the core starts no child
// that would ask for it.
TEST(GroupKeeper, AKeeperThatCouldNotStartIsStartedOnceItCan) {
    test::adopt_orphans();
    StandIn stand_in({"--starve-forks"});
    ASSERT_TRUE(stand_in.core) << stand_in.core.error();
    auto& core = stand_in.core;
    LineReader& output = *stand_in.output;
    const pid_t first = stand_in.keeper;
    ASSERT_GT(first, 0);
    const auto say = [&](std::string_view word, std::string_view answer) {
        const std::string line = std::string(word) + "\n";
        ASSERT_EQ(::write(stand_in.input.fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const LineReader::Read read = output.read_line(std::chrono::steady_clock::now() + 30s);
        ASSERT_EQ(read.outcome, LineReader::Outcome::Line) << read.error;
        ASSERT_EQ(read.line, answer);
    };

    say("starve", "starved");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Reaped by the core, which then tries its starts at once and fails.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (test::process_entry(first) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(test::process_entry(first));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test::child_named(core->pid(), "quorvane-keeper", 0, 0s), 0) << "a keeper started with forks refused";

    say("allow", "allowed");
    const pid_t next = test::child_named(core->pid(), "quorvane-keeper", first);
    ASSERT_GT(next, 0) << "no keeper once forks work again";
    ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(next, 5s));
}

// A keeper read straight from the test: what it ends when its listing
// closes. A group is named by its id and its leader's start time; an id
// held by another process than the listed leader (the group is gone, and a
// stranger took the number) is left alone, even when that process leads a
// group of its own.
TEST(GroupKeeper, EndsOnlyTheGroupOfTheLeaderItWasGiven) {
    struct Case {
        const char* what;
        bool same_start;  // the line names the leader's own start time
        bool ended;
    };
    const Case cases[] = {
        {"the listed leader", true, true},
        {"a stranger with the id", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t leader = ::fork();
        ASSERT_GE(leader, 0);
        if (leader == 0) {
            ::setpgid(0, 0);
            ::close(ready[0]);
            ::close(ready[1]);  // in its group now
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ignored = 0;
        (void)::read(ready[0], &ignored, 1);
        ::close(ready[0]);
        const unsigned long long start = internal::start_time_of(leader);
        ASSERT_NE(start, 0u);

        int listing[2];
        int report[2];
        ASSERT_EQ(::pipe2(listing, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const int program = internal::open_own_executable();
        ASSERT_GE(program, 0);
        const pid_t keeper = ::fork();
        ASSERT_GE(keeper, 0);
        if (keeper == 0) internal::exec_keeper(program, listing[0], report[1]);
        ::close(program);
        ::close(listing[0]);
        ::close(report[1]);
        int error = 0;
        EXPECT_EQ(::read(report[0], &error, sizeof error), 0) << "the keeper did not start: " << error;
        ::close(report[0]);

        const std::string line =
            "+" + std::to_string(leader) + " " + std::to_string(c.same_start ? start : start + 1) + "\n";
        EXPECT_EQ(::write(listing[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(listing[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(keeper, &status, 0), keeper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // The keeper has done its killing once it exits.
        if (c.ended) {
            ASSERT_EQ(::waitpid(leader, &status, 0), leader);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_EQ(::waitpid(leader, &status, WNOHANG), 0) << "killed: " << status;
            ::kill(leader, SIGKILL);
            ::waitpid(leader, &status, 0);
        }
    }
}

}  // namespace
}  // namespace quorvane::process
