// The keeper, through a stand-in core that is killed outright.
#include "process/group_keeper.hpp"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "process/child.hpp"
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

}  // namespace
}  // namespace quorvane::process
