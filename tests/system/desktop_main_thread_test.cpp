// Handing desktop work to the main thread and waiting for its one result.
#include "system/desktop_main_thread.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/command_host.hpp"

namespace quorvane::system {
namespace {

base::Result<bool> hand_over(shell::Shell& shell, std::function<base::Result<bool>()> work) {
    return run_on_main_thread_for_result<bool>(shell, std::move(work), "failed to schedule x: ", "x channel closed");
}

TEST(DesktopMainThread, RunsAtOnceOnTheMainThread) {
    ipc::CommandHost host;  // no loop running: the caller is the main thread
    bool ran = false;
    EXPECT_EQ(hand_over(host.shell,
                        [&] {
                            ran = true;
                            return base::Result<bool>(true);
                        }),
              base::Result<bool>(true));
    EXPECT_TRUE(ran);
}

TEST(DesktopMainThread, PostsFromAnotherThreadAndWaits) {
    ipc::CommandHost host;
    host.client();  // runs the event loop on a thread of its own
    host.shell.wait_until_running();
    ASSERT_FALSE(host.shell.on_main_thread());
    EXPECT_EQ(hand_over(host.shell, [&] { return base::Result<bool>(host.shell.on_main_thread()); }),
              base::Result<bool>(true));
    EXPECT_EQ(hand_over(host.shell, [] { return base::Result<bool>(base::fail("work failed")); }),
              base::Result<bool>(base::fail("work failed")));
}

TEST(DesktopMainThread, ATaskEndingWithoutAResultClosesTheChannel) {
    auto throwing = []() -> base::Result<bool> { throw std::runtime_error("lost"); };
    ipc::CommandHost here;
    EXPECT_EQ(hand_over(here.shell, throwing).error(), "x channel closed");

    ipc::CommandHost looping;
    looping.client();
    looping.shell.wait_until_running();
    EXPECT_EQ(hand_over(looping.shell, throwing).error(), "x channel closed");
}

}  // namespace
}  // namespace quorvane::system
