#pragma once
// A runtime with the fake tool in its profile and the real process table,
// whose callback port is moved to one the test chooses (so a listener
// elsewhere on the machine never shows up). Every test ends with no process
// of its runtime left running.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dreamina/login/diagnosis.hpp"
#include "dreamina/login/login_cleanup.hpp"
#include "dreamina/login/process_table.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina_fixture.hpp"
#include "support/fake_dreamina_cli.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::dreamina::testing {

// The system's table, with the callback port read from another port.
class PortRedirectTable final : public ProcessTable {
public:
    explicit PortRedirectTable(std::uint16_t port) : port_(port) {}
    std::uint32_t current_user() const override { return system_->current_user(); }
    base::Result<std::vector<ProcessInfo>> list() const override { return system_->list(); }
    std::optional<ProcessInfo> find(int pid) const override { return system_->find(pid); }
    base::Result<std::vector<std::optional<int>>> listeners(std::uint16_t port) const override {
        return system_->listeners(port == kDreaminaCallbackPort ? port_ : port);
    }
    void stop(const ProcessInfo& process) const override { system_->stop(process); }

private:
    std::shared_ptr<const ProcessTable> system_ = system_process_table();
    std::uint16_t port_;
};

// Waits up to `seconds` for the condition; true when it came.
template <class Condition>
bool eventually(Condition condition, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class LoginFixture : public ::testing::Test {
protected:
    // Port 1 has no listener on a test machine.
    explicit LoginFixture(std::uint16_t callback_port = 1) {
        fixture.system_bash = {"/bin/bash"};
        context = fixture.context();
        context.sleep = [](std::chrono::milliseconds) {};
        context.processes = std::make_shared<PortRedirectTable>(callback_port);
        workspace = dreamina_workspace_dir(context).value();
        home = prepare_dreamina_home(workspace).value();
        tools.bash_path = "/bin/bash";
    }

    ~LoginFixture() override {
        // Whatever a login left: its tool through the clean-up, then wait
        // until nothing of the runtime runs any more.
        EXPECT_TRUE(cleanup_dreamina_login_session(context, tools, home));
        EXPECT_TRUE(eventually([this] { return runtime_processes().empty(); })) << "left running";
    }

    std::vector<int> runtime_processes() const {
        const std::string root = fixture.root.path().string();
        std::vector<int> found;
        const std::vector<ProcessInfo> processes = system_process_table()->list().value();
        for (const ProcessInfo& process : processes) {
            std::string cmd;
            for (const std::string& argument : process.arguments) cmd += argument + " ";
            const bool in_root = cmd.find(root) != std::string::npos ||
                                 (process.working_dir && process.working_dir->string().starts_with(root));
            if (in_root) found.push_back(process.pid);
        }
        return found;
    }

    std::filesystem::path log_path() const { return workspace / kLoginLogFileName; }
    std::filesystem::path qr_path() const { return workspace / kLoginQrFileName; }
    std::string log_text() const { return test::read_file(log_path()); }
    bool log_has(std::string_view text) const {
        std::error_code error;
        return std::filesystem::exists(log_path(), error) && log_text().find(text) != std::string::npos;
    }

    ContextFixture fixture;
    DreaminaContext context;
    std::filesystem::path workspace;
    DreaminaHomeLayout home;
    DreaminaToolPaths tools;
    test::FakeDreaminaCli cli{fixture.profile() / "bin" / "dreamina.exe", fixture.root / "fake-state"};
};

}  // namespace quorvane::dreamina::testing
