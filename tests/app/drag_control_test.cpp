// The simulated pointer and drop target controls of the headless shell.
#include <gtest/gtest.h>

#include "app/control.hpp"
#include "codec/value.hpp"
#include "system/drag_data_object.hpp"

namespace quorvane::app {
namespace {

// Parses the text and passes the result to apply_control, whose status tells whether the control
// was accepted. The parse result is unwrapped unchecked, so callers must pass well-formed JSON,
// even for controls meant to be refused.
base::Status apply(desktop::HeadlessShell& shell, std::string_view json) {
    return apply_control(shell, codec::parse_json(json).value(), {});
}

TEST(DragControls, PointerIsAppliedAtOnce) {
    desktop::HeadlessShell shell;
    auto& driver = shell.headless_drag_driver();
    // A negative x and the largest 32-bit signed y must both arrive unclamped.
    ASSERT_TRUE(apply(shell, R"({"control":"pointer","x":-5,"y":2147483647,"leftButton":true})"));
    EXPECT_TRUE(driver.left_button_down());
    EXPECT_EQ(driver.pointer_position()->x, -5);
    EXPECT_EQ(driver.pointer_position()->y, 2147483647);
    ASSERT_TRUE(apply(shell, R"({"control":"pointer","x":1,"y":1,"leftButton":false})"));
    EXPECT_FALSE(driver.left_button_down());
}

TEST(DragControls, RefusesIncompleteControls) {
    desktop::HeadlessShell shell;
    // Each entry breaks one rule: a missing button, a fraction, a y of 2^32 that would wrap to 0
    // in 32 bits, a number as text, an unknown outcome, a missing outcome.
    const char* refused[] = {
        R"({"control":"pointer","x":1,"y":1})",
        R"({"control":"pointer","x":1.5,"y":1,"leftButton":true})",
        R"({"control":"pointer","x":1,"y":4294967296,"leftButton":true})",
        R"({"control":"pointer","x":"1","y":1,"leftButton":true})",
        R"({"control":"drag-outcome","outcome":"copy"})",
        R"({"control":"drag-outcome"})",
    };
    for (const char* control : refused) EXPECT_FALSE(apply(shell, control)) << control;
    // Three refused entries carry a pressed button, so a control applied in part before its
    // refusal would show here.
    EXPECT_FALSE(shell.headless_drag_driver().left_button_down());
}

TEST(DragControls, OutcomeDecidesTheDragLoop) {
    desktop::HeadlessShell shell;
    system::FileDragDataObject data({"/tmp/a.png"}, {0xC001, 0xC002, 0xC003});
    using End = shell::DragLoopResult::End;
    // With no outcome set beforehand, the loop ends as cancelled.
    EXPECT_EQ(shell.drag_driver().run_drag_loop(data, shell::kDropEffectCopy).end, End::Cancel);
    ASSERT_TRUE(apply(shell, R"({"control":"drag-outcome","outcome":"drop"})"));
    EXPECT_EQ(shell.drag_driver().run_drag_loop(data, shell::kDropEffectCopy).end, End::Drop);
    ASSERT_TRUE(apply(shell, R"({"control":"drag-outcome","outcome":"none"})"));
    const auto none = shell.drag_driver().run_drag_loop(data, shell::kDropEffectCopy);
    // Unlike a cancel, "none" ends the loop successfully but with no effect, although copy was
    // offered.
    EXPECT_EQ(none.end, End::OtherSuccess);
    EXPECT_EQ(none.effect, shell::kDropEffectNone);
    // One entry per loop run, in order; the controls themselves add none.
    EXPECT_EQ(shell.operations(),
              (std::vector<std::string>{"drag /tmp/a.png: cancel", "drag /tmp/a.png: drop", "drag /tmp/a.png: none"}));
}

}  // namespace
}  // namespace quorvane::app
