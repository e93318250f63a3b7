/*
 * Drives the registry that grants one window at a time the right to write a project, with a
 * scripted shell in place of the desktop. The fixture opens main, w1 and w2 and holds both shell
 * and registry, so a session made in one test is unknown to the next. A test calls the registry
 * through a handle that says which window is calling, changes windows through the shell, and then
 * reads the session list as main. Several tests depend on the order: the window goes first, and
 * the registry is asked afterwards.
 */
#include "project/edit_sessions.hpp"

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "project_test_util.hpp"
#include "support/scripted_shell.hpp"

namespace quorvane::project {
namespace {

class EditSessionsTest : public ::testing::Test {
protected:
    void SetUp() override { test_util::open_windows(shell, {"main", "w1", "w2"}); }
    // The handle of a call made by the page of `window`.
    shell::AppHandle from(std::string window) { return shell::AppHandle(shell, std::move(window)); }
    // Calls as the window it claims for, so caller and label agree. Losing to another owner is
    // still a success, with false and the owner's label in the value; an error fails the test, and
    // the default claim lets it run on.
    ProjectEditSessionClaim claim(const std::string& window, std::string_view project) {
        auto claimed = registry.claim(from(window), project, window);
        EXPECT_TRUE(claimed) << claimed.error();
        return claimed.value_or(ProjectEditSessionClaim{});
    }
    std::vector<ProjectEditSession> sessions() { return registry.list(from("main")).value(); }

    test_support::ScriptedShell shell;
    ProjectEditSessionRegistry registry;
};

TEST_F(EditSessionsTest, FirstClaimWinsAndASecondWindowIsToldTheOwner) {
    EXPECT_EQ(claim("w1", "p"), (ProjectEditSessionClaim{true, "w1"}));
    EXPECT_EQ(claim("w1", "p"), (ProjectEditSessionClaim{true, "w1"}));
    EXPECT_EQ(claim("w2", "p"), (ProjectEditSessionClaim{false, "w1"}));
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"p", "w1"}}));

    // The refused claim still registered w2: when w1 closes, w2 gets it.
    ASSERT_TRUE(shell.close_window("w1"));
    // Closing the owner frees the project but hands it to nobody: the list stays empty until w2
    // claims again.
    EXPECT_EQ(sessions(), std::vector<ProjectEditSession>{});
    EXPECT_EQ(claim("w2", "p"), (ProjectEditSessionClaim{true, "w2"}));
}

TEST_F(EditSessionsTest, ClaimInputsAreTrimmedAndChecked) {
    struct Case {
        std::string_view project;
        std::string_view label;
        std::string_view error;
    };
    // U+3000 is a space outside ASCII, so trimming has to know Unicode spaces. With both inputs
    // empty the project id is the one reported, because it is checked first.
    for (const Case& c : {Case{" \u3000", "w1", "Project id is required"}, Case{"p", "  ", "Window label is required"},
                          Case{"", "", "Project id is required"}}) {
        auto claimed = registry.claim(from("w1"), c.project, c.label);
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(), c.error);
    }
    // The label is compared with the caller after trimming, and the session is stored under the
    // trimmed id.
    auto spaced = registry.claim(from("w1"), "  p  ", "\tw1 ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, (ProjectEditSessionClaim{true, "w1"}));
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"p", "w1"}}));
}

TEST_F(EditSessionsTest, AWindowActsOnlyForItself) {
    const std::string refused = "Window label w1 does not match the calling window w2";
    EXPECT_EQ(registry.claim(from("w2"), "p", "w1").error(), refused);
    EXPECT_EQ(registry.register_window(from("w2"), "w1").error(), refused);
    // The session must exist before the last two calls, so that the final list proves a refused
    // release or unregister left it alone.
    claim("w1", "p");
    EXPECT_EQ(registry.release(from("w2"), "p", "w1").error(), refused);
    EXPECT_EQ(registry.unregister_window(from("w2"), "w1").error(), refused);
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"p", "w1"}}));
}

TEST_F(EditSessionsTest, RegisterNeedsAnExistingWindow) {
    EXPECT_EQ(registry.register_window(from("w1"), "   ").error(), "Window label is required");
    // The ghost window calls for itself, so the label check passes and the missing window is what
    // gets reported.
    EXPECT_EQ(registry.register_window(from("ghost"), "ghost").error(), "Window ghost was not found");
    EXPECT_EQ(registry.claim(from("ghost"), "p", "ghost").error(), "Window ghost was not found");
    EXPECT_TRUE(registry.register_window(from("w1"), "w1"));
    EXPECT_EQ(sessions(), std::vector<ProjectEditSession>{});
}

TEST_F(EditSessionsTest, UnregisterDropsEverySessionOfTheWindow) {
    for (const char* project : {"a", "b", "c"}) claim("w1", project);
    claim("w2", "d");
    ASSERT_TRUE(registry.unregister_window(from("w1"), "w1"));
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"d", "w2"}}));
    // Unregistering drops the window's sessions but leaves the window itself open in the shell.
    EXPECT_TRUE(shell.has_window("w1"));
    // An empty label matches nothing and is no error.
    EXPECT_TRUE(registry.unregister_window(from("w2"), " "));
}

TEST_F(EditSessionsTest, ReleaseByANonOwnerOrOfNothingChangesNothing) {
    claim("w1", "p");
    // Here w2 speaks for itself, so the label check passes; not owning the session is a success
    // without effect.
    EXPECT_TRUE(registry.release(from("w2"), "p", "w2"));
    EXPECT_TRUE(registry.release(from("w1"), "other", "w1"));
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"p", "w1"}}));
    EXPECT_TRUE(registry.release(from("w1"), " p ", "w1"));
    EXPECT_EQ(sessions(), std::vector<ProjectEditSession>{});
}

TEST_F(EditSessionsTest, ListIsOrderedByTheIdsBytes) {
    // Upper case sorts before lower case (B is 0x42, a is 0x61) and a prefix before the longer id,
    // whatever the order of the claims.
    for (const char* project : {"b", "a2", "a", "B"}) claim("w1", project);
    EXPECT_EQ(sessions(), (std::vector<ProjectEditSession>{{"B", "w1"}, {"a", "w1"}, {"a2", "w1"}, {"b", "w1"}}));
}

TEST_F(EditSessionsTest, GateFollowsTheSessionAndTheCallingWindow) {
    claim("w1", "p");
    struct Case {
        const char* calling;
        std::optional<std::string> label;
        std::string_view project;
        std::string_view error;  // empty: allowed
    };
    // The project id is checked first, then the session, then the label against the caller. A
    // missing label and a blank one give the same answer, and a project without a session may be
    // written without a claim.
    const Case cases[] = {
        {"w1", " w1 ", "p", ""},
        {"w2", "w2", "p", "Project p is already open in window w1."},
        {"w2", std::nullopt, "p", "Project p is open in another window. Writes require the owning window."},
        {"w2", "   ", "p", "Project p is open in another window. Writes require the owning window."},
        {"main", std::nullopt, "free", ""},
        {"w2", "w2", "free", ""},
        {"w1", "w1", "  ", "Project id is required"},
        // A label that names another window than the caller's is refused.
        {"w2", "w1", "p", "Project p is already open in window w1."},
        {"w1", "w2", "p", "Project p is open in another window. Writes require the owning window."},
        // Without a session the refusal speaks of the label, not of a window
        // that holds nothing.
        {"w2", "w1", "free", "Window label w1 does not match the calling window w2"},
        {"main", " w9 ", "free", "Window label w9 does not match the calling window main"},
    };
    for (const Case& c : cases) {
        auto gate = registry.ensure_write_owner(from(c.calling), c.project, c.label);
        if (c.error.empty()) {
            EXPECT_TRUE(gate) << c.calling << " " << gate.error();
        } else {
            ASSERT_FALSE(gate) << c.calling << " " << c.label.value_or("<none>");
            EXPECT_EQ(gate.error(), c.error);
        }
    }
}

TEST_F(EditSessionsTest, GateDropsSessionsOfClosedWindows) {
    claim("w1", "p");
    ASSERT_TRUE(shell.close_window("w1"));
    // No list call comes between the closing and the gate, so the gate itself must notice that the
    // owner is gone.
    EXPECT_TRUE(registry.ensure_write_owner(from("w2"), "p", std::string("w2")));
}

// A window opened again under the label of one that was destroyed is a new
// window: it neither holds the old one's sessions nor counts as registered.
TEST_F(EditSessionsTest, AReopenedLabelIsANewWindow) {
    claim("w1", "p");
    ASSERT_TRUE(registry.register_window(from("w1"), "w1"));
    ASSERT_TRUE(shell.destroy_window("w1"));
    shell::WindowConfig again;
    again.label = "w1";
    // The label exists again before the registry is asked, so looking up the label alone would
    // wrongly find the old owner alive.
    ASSERT_TRUE(shell.create_window(again));
    EXPECT_EQ(sessions(), std::vector<ProjectEditSession>{});
    EXPECT_TRUE(registry.ensure_write_owner(from("w2"), "p", std::string("w2")));
    EXPECT_EQ(claim("w2", "p"), (ProjectEditSessionClaim{true, "w2"}));
    EXPECT_EQ(claim("w1", "p"), (ProjectEditSessionClaim{false, "w2"}));
}

TEST_F(EditSessionsTest, FocusShowsThenFocusesAndReportsTheShellsError) {
    // Empties the record of operations so that the comparison below holds just what focus_window
    // does.
    shell.clear_operations();
    ASSERT_TRUE(registry.focus_window(from("main"), " w2 "));
    EXPECT_EQ(shell.operations(), (std::vector<std::string>{"window w2: show", "window w2: focus"}));
    EXPECT_EQ(registry.focus_window(from("main"), "ghost").error(), "Window ghost was not found");
    shell.fail_operation("window w2: show", "denied");
    EXPECT_EQ(registry.focus_window(from("main"), "w2").error(), "Failed to show window w2: denied");
    // The show failure is taken back first: show runs before focus, so the focus error could not
    // be reached otherwise.
    shell.fail_operation("window w2: show", "");
    shell.fail_operation("window w2: focus", "no focus");
    EXPECT_EQ(registry.focus_window(from("main"), "w2").error(), "Failed to focus window w2: no focus");
}

}  // namespace
}  // namespace quorvane::project
