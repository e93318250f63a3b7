/*
 * Sends project commands by name, with JSON arguments and a calling window, and compares the
 * success flag and JSON text that come back. The fixture registers the commands and opens three
 * windows before each test, and its helper forwards every request to the host's client. One test
 * follows a claim from its first owner through a refused rival to the write check; the other runs
 * a table of requests and answers.
 */
#include "project/commands.hpp"

#include <gtest/gtest.h>

#include "project/edit_sessions.hpp"
#include "project_test_util.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

// The commands go through the process-wide registry; each test uses project
// ids of its own.
class ProjectCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The open windows decide the focus rows of the table below: w1 can be focused, while
        // ghost, never opened, is not found.
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main", "w1", "w2"});
    }
    // The calling window is passed apart from the arguments, so a test can send a windowLabel that
    // differs from the window it calls from.
    shell::Answer call(std::string command, std::string_view args, std::string window) {
        return host.client().call(std::move(command), args, std::move(window));
    }
    ipc::CommandHost host;
};

TEST_F(ProjectCommandsTest, SecondWindowsClaimNamesTheOwner) {
    const auto first = call("claim_project_edit_session", R"({"projectId":"cmd-p","windowLabel":"w1"})", "w1");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json, R"({"claimed":true,"ownerWindowLabel":"w1"})");
    // Losing a claim is not a command error: the answer is still ok, with claimed false and the
    // label of the window that holds the project.
    const auto second = call("claim_project_edit_session", R"({"projectId":"cmd-p","windowLabel":"w2"})", "w2");
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.json, R"({"claimed":false,"ownerWindowLabel":"w1"})");

    const auto listed = call("list_project_edit_sessions", "{}", "main");
    EXPECT_TRUE(listed.ok);
    // Looks for the entry inside the list, since the shared registry may also hold claims of other
    // tests.
    EXPECT_NE(listed.json.find(R"({"projectId":"cmd-p","windowLabel":"w1"})"), std::string::npos) << listed.json;

    // The gate a write from w2 passes through, whatever label it sends.
    const shell::AppHandle from_w2(host.shell, "w2");
    EXPECT_EQ(ensure_project_write_owner(from_w2, "cmd-p", std::string("w2")).error(),
              "Project cmd-p is already open in window w1.");
    // Even the true owner's label does not help: the handle belongs to w2, and that decides.
    EXPECT_EQ(ensure_project_write_owner(from_w2, "cmd-p", std::string("w1")).error(),
              "Project cmd-p is already open in window w1.");
}

TEST_F(ProjectCommandsTest, AnswersAndErrorsAsThePageSeesThem) {
    struct Case {
        std::string command;
        std::string_view args;
        std::string window;
        bool ok;
        std::string_view json;
    };
    // The rows run in order on one host. Each claim on cmd-q fails, so the later release finds
    // nothing claimed and still answers null.
    const Case cases[] = {
        {"register_project_window", R"({"windowLabel":"w2"})", "w2", true, "null"},
        {"register_project_window", R"({"windowLabel":"w1"})", "w2", false,
         R"("Window label w1 does not match the calling window w2")"},
        {"claim_project_edit_session", R"({"projectId":"cmd-q","windowLabel":"w1"})", "w2", false,
         R"("Window label w1 does not match the calling window w2")"},
        {"claim_project_edit_session", R"({"windowLabel":"w1"})", "w1", false,
         R"("invalid args `projectId` for command `claim_project_edit_session`: command )"
         R"(claim_project_edit_session missing required key projectId")"},
        {"claim_project_edit_session", R"(["cmd-q","w1"])", "w1", false,
         R"("invalid args `projectId` for command `claim_project_edit_session`: arguments must be an object")"},
        {"release_project_edit_session", R"({"projectId":"cmd-q","windowLabel":"w1"})", "w1", true, "null"},
        {"unregister_project_window", R"({"windowLabel":"w2"})", "w2", true, "null"},
        {"focus_project_window", R"({"windowLabel":"ghost"})", "main", false, R"("Window ghost was not found")"},
        {"focus_project_window", R"({"windowLabel":"w1"})", "main", true, "null"},
    };
    for (const Case& c : cases) {
        const auto answer = call(c.command, c.args, c.window);
        EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.json, c.json) << c.command << " " << c.args;
    }
}

}  // namespace
}  // namespace quorvane::project
