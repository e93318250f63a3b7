// The cost the command path adds around an operation: decoding the
// arguments and writing the answer, and a log record the filter rejects
// (which must stay next to free, since hot paths log at info).
#include <benchmark/benchmark.h>

#include "desktop/headless_shell.hpp"
#include "ipc/dispatcher.hpp"
#include "log/log.hpp"

namespace {

using namespace quorvane;

void BM_SyncCommandDecodeAndAnswer(benchmark::State& state) {
    ipc::CommandRegistry registry;
    registry.add("rename_project_record",
                 [](const shell::AppHandle&, std::string id, std::string name, std::int64_t updated,
                    std::optional<std::string>) -> std::expected<std::string, std::string> {
                     return id + name + std::to_string(updated);
                 });
    desktop::HeadlessShell shell;
    const ipc::Dispatcher dispatcher(registry, shell);
    const auto args = codec::Json{{"projectId", "p-123"},
                                  {"name", "Episode 1"},
                                  {"updatedAt", 1'700'000'000'000},
                                  {"windowLabel", "workspace-1"}};
    std::string last;
    for (auto _ : state) {
        shell::Invocation invocation;
        invocation.command = "rename_project_record";
        invocation.args = args;
        invocation.responder = shell::Responder([&last](shell::Answer a) { last = std::move(a.json); });
        dispatcher.invoke_command_handler(invocation);
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(BM_SyncCommandDecodeAndAnswer);

void BM_RejectedLogRecord(benchmark::State& state) {
    int value = 7;
    for (auto _ : state) {
        log::info("quorvane_lib::commands::storage", "held back {}", value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RejectedLogRecord);

}  // namespace
