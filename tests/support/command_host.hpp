#pragma once
// Everything a test needs to call commands in-process: a headless shell, a
// registry, the dispatcher and a test client. Register the operations, then
// call:
//
//   ipc::CommandHost host;
//   register_storage_commands(host.registry);
//   auto answer = host.client().call("get_storage_info", "{}");
//   EXPECT_TRUE(answer.ok);
#include <memory>
#include <mutex>

#include "ipc/dispatcher.hpp"
#include "support/scripted_shell.hpp"
#include "support/test_client.hpp"

namespace quorvane::ipc {

struct CommandHost {
    // Declaration order matters: the shell (and its workers) goes before the
    // registry its tasks read.
    CommandRegistry registry;
    test_support::ScriptedShell shell;
    Dispatcher dispatcher{registry, shell};

    CommandHost() { dispatcher.install(shell); }
    explicit CommandHost(const desktop::HeadlessShell::Options& options) : shell(options) { dispatcher.install(shell); }

    // The page; started on first use, so commands can be registered first.
    // Side-by-side callers must share one client, not each make their own.
    shell::TestClient& client() {
        std::call_once(client_made_, [this] { client_ = std::make_unique<shell::TestClient>(shell); });
        return *client_;
    }
    shell::AppHandle app(std::string window_label = "main") { return shell::AppHandle(shell, std::move(window_label)); }

    ~CommandHost() { client_.reset(); }

private:
    std::once_flag client_made_;
    std::unique_ptr<shell::TestClient> client_;
};

}  // namespace quorvane::ipc
