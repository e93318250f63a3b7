// The file drag: checks of the source, the wait for the pointer to move far
// enough, the mapping of the drag loop's end, and the command through the
// headless shell's pointer.
#include "system/drag_start.hpp"

#include <deque>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"
#include "system/desktop_commands.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using quorvane::test::TempDir;
using quorvane::test::write_file;
using shell::DragLoopResult;
using shell::PointerPosition;

// A driver that plays back a script: one pointer reading and one button
// state per poll; the last of each repeats.
class ScriptedDriver final : public shell::DragDriver {
public:
    // By default the pointer rests at the origin with the button held, and since sleep() does not
    // really wait, a drag started like that would poll without end. A test that gets past the file
    // checks must script a move or a release.
    std::deque<PointerPosition> positions{{0, 0}};
    std::deque<bool> buttons{true};
    shell::DragThresholds thresholds{1, 1};
    DragLoopResult loop_result{DragLoopResult::End::Drop, shell::kDropEffectCopy, {}};

    int pumps = 0;
    int sleeps = 0;
    int loops = 0;
    std::vector<fs::path> dragged;
    std::uint32_t allowed = 0;

    base::Result<PointerPosition> pointer_position() override { return take(positions); }
    bool left_button_down() override { return take(buttons); }
    shell::DragThresholds drag_thresholds() override { return thresholds; }
    void pump_main_thread_work() override { ++pumps; }
    // Returns at once, so the tests take no real time; it only counts the pauses and checks that
    // each is the 8 ms polling interval.
    void sleep(std::chrono::milliseconds duration) override {
        EXPECT_EQ(duration, std::chrono::milliseconds(8));
        ++sleeps;
    }
    // Records what the drag would offer and answers with the scripted end, so no real drag loop
    // runs.
    DragLoopResult run_drag_loop(shell::DragSource& data, std::uint32_t allowed_effects) override {
        ++loops;
        dragged = data.paths();
        allowed = allowed_effects;
        return loop_result;
    }

private:
    template <class T>
    T take(std::deque<T>& script) {
        T value = script.front();
        // The last entry stays in place, which is what makes it repeat and keeps front() valid on
        // later polls. A script must therefore hold at least one entry.
        if (script.size() > 1) script.pop_front();
        return value;
    }
};

class DragStartTest : public ::testing::Test {
protected:
    DragStartTest() {
        write_file(dir / "real/clip.mp4", "x");
        // Tests pass this link as the source, so the path handed to the drag shows whether it was
        // resolved to real/clip.mp4.
        fs::create_symlink(dir / "real/clip.mp4", dir / "link.mp4");
        fs::create_directories(dir / "folder");
    }
    TempDir dir;
};

TEST_F(DragStartTest, RefusesWhatIsNoFile) {
    ScriptedDriver driver;
    struct Case {
        std::string path;
        std::string error;
    };
    // The path is trimmed before it is judged: a space, a tab and the ideographic space U+3000
    // together count as no path at all, and the folder's message shows its name without the blanks
    // around it.
    const std::vector<Case> cases{
        {" \t\u3000", "missing source file path"},
        {(dir / "missing.mp4").string(), "drag source file does not exist: " + (dir / "missing.mp4").string()},
        {" " + (dir / "folder").string() + " ", "drag source is not a file: " + (dir / "folder").string()},
    };
    for (const Case& c : cases) EXPECT_EQ(start_native_file_drag(driver, c.path).error(), c.error);
    EXPECT_EQ(driver.loops, 0);
}

TEST_F(DragStartTest, WaitsForTheThresholdThenDragsTheCanonicalFile) {
    struct Case {
        const char* name;
        shell::DragThresholds thresholds;
        std::deque<PointerPosition> positions;  // the start, then one per poll
        int polls_before_drag;
    };
    // The first case starts at x = 10: 13 is a move of 3 and too short, 14 is a move of 4 and
    // starts the drag on the second poll. The axes are judged separately and by absolute distance:
    // with a threshold of 10, (9, 9) is not enough although its diagonal is longer, while -4
    // passes a threshold of 4.
    const std::vector<Case> cases{
        {"exactly the horizontal threshold", {4, 4}, {{10, 10}, {13, 10}, {14, 10}}, 2},
        {"exactly the vertical threshold, upwards", {4, 4}, {{10, 10}, {10, 7}, {10, 6}}, 2},
        {"small system thresholds are raised to 4", {1, 2}, {{0, 0}, {3, 3}, {-4, 0}}, 2},
        {"a larger threshold holds", {10, 10}, {{0, 0}, {9, 9}, {0, 10}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriver driver;
        driver.thresholds = c.thresholds;
        driver.positions = c.positions;
        EXPECT_EQ(start_native_file_drag(driver, "  " + (dir / "link.mp4").string()), base::Result<bool>(true));
        EXPECT_EQ(driver.loops, 1);
        EXPECT_EQ(driver.pumps, c.polls_before_drag);
        // Every poll pumps the main thread's work, but the one that reaches the threshold goes
        // straight to the drag without a pause, hence one sleep fewer.
        EXPECT_EQ(driver.sleeps, c.polls_before_drag - 1);
        EXPECT_THAT(driver.dragged, ::testing::ElementsAre(fs::canonical(dir / "real/clip.mp4")));
        EXPECT_EQ(driver.allowed, shell::kDropEffectCopy);
    }
}

TEST_F(DragStartTest, AButtonReleasedFirstStartsNoDrag) {
    ScriptedDriver up_at_once;
    // A button that is already up ends the call before any main thread work is pumped. The answer
    // is a plain false and not an error.
    up_at_once.buttons = {false};
    EXPECT_EQ(start_native_file_drag(up_at_once, (dir / "link.mp4").string()), base::Result<bool>(false));
    EXPECT_EQ(up_at_once.loops, 0);
    EXPECT_EQ(up_at_once.pumps, 0);

    ScriptedDriver up_later;
    up_later.thresholds = {4, 4};
    up_later.positions = {{0, 0}, {1, 1}, {2, 2}};
    // The pointer moves by 2 at most, below the threshold of 4, so only the release at the third
    // button reading can end this wait. By then two rounds of work have been pumped.
    up_later.buttons = {true, true, false};
    EXPECT_EQ(start_native_file_drag(up_later, (dir / "link.mp4").string()), base::Result<bool>(false));
    EXPECT_EQ(up_later.loops, 0);
    EXPECT_EQ(up_later.pumps, 2);
}

TEST_F(DragStartTest, MapsTheEndOfTheDragLoop) {
    using End = DragLoopResult::End;
    struct Case {
        const char* name;
        DragLoopResult loop;
        base::Result<bool> expected;
    };
    // The reported effect counts only for End::OtherSuccess. A drop is true even with no effect,
    // and a cancel is false even with a copy effect.
    const std::vector<Case> cases{
        {"drop, whatever the effect", {End::Drop, shell::kDropEffectNone, {}}, true},
        {"cancel", {End::Cancel, shell::kDropEffectCopy, {}}, false},
        {"failure",
         {End::Failed, 0, "Unspecified error (0x80004005)"},
         base::fail("DoDragDrop failed: Unspecified error (0x80004005)")},
        {"other success with an effect", {End::OtherSuccess, shell::kDropEffectCopy, {}}, true},
        {"other success without one", {End::OtherSuccess, shell::kDropEffectNone, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriver driver;
        // A move of 5 exceeds the minimum of 4 on the first poll, so each case goes straight to
        // the scripted end of the loop.
        driver.positions = {{0, 0}, {5, 0}};
        driver.loop_result = c.loop;
        EXPECT_EQ(start_native_file_drag(driver, (dir / "link.mp4").string()), c.expected);
    }
}

TEST_F(DragStartTest, ReportsAPointerThatCannotBeRead) {
    // The button reads as held, so the call is not ended by a release and the failed pointer
    // reading decides the outcome. Its text must appear unchanged behind the prefix.
    class NoPointer final : public shell::DragDriver {
    public:
        base::Result<PointerPosition> pointer_position() override { return base::fail("Access is denied."); }
        bool left_button_down() override { return true; }
        shell::DragThresholds drag_thresholds() override { return {}; }
        void pump_main_thread_work() override {}
        void sleep(std::chrono::milliseconds) override {}
        DragLoopResult run_drag_loop(shell::DragSource&, std::uint32_t) override { return {}; }
    } driver;
    EXPECT_EQ(start_native_file_drag(driver, (dir / "link.mp4").string()).error(),
              "GetCursorPos failed: Access is denied.");
}

// The command on the headless shell: the page calls it with the button down,
// and the pointer moves while the drag waits on the main thread.
class DragCommandTest : public DragStartTest {
protected:
    DragCommandTest() { register_desktop_integration_commands(host.registry); }

    // The source is judged off the main thread, so the drag reaches it at
    // no set moment: wait until it has read its start point, then check that
    // the main thread still answers while the drag waits.
    void wait_until_drag_waits() {
        auto& driver = host.shell.headless_drag_driver();
        // The limit keeps a drag that never starts from hanging the run; the assertion below then
        // reports it. That assertion leaves only this helper, so the calling test still goes on.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (driver.pointer_reads() == reads_before && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(driver.pointer_reads(), reads_before) << "the drag never read the pointer";
        EXPECT_FALSE(host.client().call("no_such_command").ok);
    }

    std::vector<std::string> drag_lines() const {
        std::vector<std::string> lines;
        for (const auto& operation : host.shell.operations()) {
            // The shell logs other operations as well; only the drag lines matter to these tests.
            if (operation.starts_with("drag ")) lines.push_back(operation);
        }
        return lines;
    }

    // Starts the command; the pointer reads before it was sent are noted.
    std::future<shell::Answer> start_drag() {
        // The count has to be taken before the command is sent. Taken afterwards, it might already
        // include the drag's first reading, and the wait for a higher count could miss the start.
        reads_before = host.shell.headless_drag_driver().pointer_reads();
        return host.client().invoke_value("start_system_file_drag", {{"sourcePath", (dir / "link.mp4").string()}});
    }

    ipc::CommandHost host;
    std::uint64_t reads_before = 0;
};

TEST_F(DragCommandTest, ADropAfterTheThresholdAnswersTrueAndIsLogged) {
    auto& driver = host.shell.headless_drag_driver();
    // Pointer and outcome are both set before the command starts: this position becomes the start
    // point, and the drag loop may run as soon as the pointer has moved far enough.
    driver.set_pointer({100, 100}, true);
    driver.set_outcome(desktop::HeadlessDragDriver::Outcome::Drop);
    auto answer = start_drag();
    // While the drag waits, the main thread still answers other calls.
    wait_until_drag_waits();
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Four units down from the start point is exactly the smallest distance that starts a drag,
    // and the button is still held.
    driver.set_pointer({100, 104}, true);
    const shell::Answer result = answer.get();
    EXPECT_TRUE(result.ok) << result.json;
    EXPECT_EQ(result.json, "true");
    EXPECT_THAT(drag_lines(),
                ::testing::ElementsAre("drag " + fs::canonical(dir / "real/clip.mp4").string() + ": drop"));
}

TEST_F(DragCommandTest, ReleasedBeforeTheThresholdAnswersFalseWithoutADrag) {
    auto& driver = host.shell.headless_drag_driver();
    driver.set_pointer({0, 0}, true);
    // With a drop prepared, a drag started by mistake would answer true and leave a log line, so
    // neither could go unnoticed.
    driver.set_outcome(desktop::HeadlessDragDriver::Outcome::Drop);
    auto answer = start_drag();
    wait_until_drag_waits();
    // The short move and the release arrive in one call. Three units on each axis stay below the
    // threshold, so the release is what ends the wait.
    driver.set_pointer({3, 3}, false);
    const shell::Answer result = answer.get();
    EXPECT_EQ(result.json, "false");
    EXPECT_THAT(drag_lines(), ::testing::IsEmpty());
}

TEST_F(DragCommandTest, CancelAndNoEffectAnswerFalse) {
    using Outcome = desktop::HeadlessDragDriver::Outcome;
    for (const auto& [outcome, word] : {std::pair{Outcome::Cancel, "cancel"}, std::pair{Outcome::None, "none"}}) {
        // Both rounds share one shell, so the first round's drag line has to go before the second
        // round checks for exactly one.
        host.shell.clear_operations();
        auto& driver = host.shell.headless_drag_driver();
        driver.set_pointer({0, 0}, true);
        driver.set_outcome(outcome);
        auto answer = start_drag();
        wait_until_drag_waits();
        driver.set_pointer({-4, 0}, true);
        // The answer is the same false as for an early release; the log line below is what shows
        // that a drag did run and how it ended.
        EXPECT_EQ(answer.get().json, "false");
        EXPECT_THAT(drag_lines(),
                    ::testing::ElementsAre("drag " + fs::canonical(dir / "real/clip.mp4").string() + ": " + word));
    }
}

}  // namespace
}  // namespace quorvane::system
