// The gate's own rules: a slot each up to its bound, the rest in the order
// they came, a stop that starts nothing more.
#include "generation/submission_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::generation::submission_gate_test {
namespace {

using Admission = SubmissionGate::Admission;
using namespace std::chrono_literals;

TEST(SubmissionGate, WaitingJobsStartInOrderAsSlotsFree) {
    SubmissionGate gate(2);
    std::vector<std::string> started;
    const auto starter = [&](std::string id, bool can_start = true) {
        return [&started, id = std::move(id), can_start] {
            if (can_start) started.push_back(id);
            return can_start;
        };
    };
    EXPECT_EQ(gate.admit("a", starter("a")), Admission::SendNow);
    EXPECT_EQ(gate.admit("b", starter("b")), Admission::SendNow);
    EXPECT_EQ(gate.admit("c", starter("c")), Admission::Queued);
    // One that cannot start passes its slot on to the next.
    EXPECT_EQ(gate.admit("d", starter("d", false)), Admission::Queued);
    EXPECT_EQ(gate.admit("e", starter("e")), Admission::Queued);
    EXPECT_TRUE(started.empty());

    gate.release();  // a's slot goes to c
    EXPECT_EQ(started, std::vector<std::string>{"c"});
    gate.release();  // b's slot: d cannot start, e takes it
    EXPECT_EQ(started, (std::vector<std::string>{"c", "e"}));
    EXPECT_FALSE(gate.wait_idle(std::chrono::steady_clock::now()));
    // A free slot with nobody waiting goes to the next caller at once.
    gate.release();
    EXPECT_EQ(gate.admit("f", starter("f")), Admission::SendNow);
    gate.release();
    gate.release();
    EXPECT_TRUE(gate.wait_idle(std::chrono::steady_clock::now()));
}

TEST(SubmissionGate, AStopTakesTheWaitingJobsOutAndStartsNoneLater) {
    SubmissionGate gate(1);
    int starts = 0;
    const auto count = [&] {
        ++starts;
        return true;
    };
    EXPECT_EQ(gate.admit("a", count), Admission::SendNow);
    EXPECT_EQ(gate.admit("b", count), Admission::Queued);
    EXPECT_EQ(gate.admit("c", count), Admission::Queued);
    EXPECT_EQ(gate.stop(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(gate.admit("d", count), Admission::Stopped);
    EXPECT_FALSE(gate.wait_idle(std::chrono::steady_clock::now() + 10ms));
    gate.release();
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(gate.wait_idle(std::chrono::steady_clock::now()));
    EXPECT_TRUE(gate.stop().empty());
}

}  // namespace
}  // namespace quorvane::generation::submission_gate_test
