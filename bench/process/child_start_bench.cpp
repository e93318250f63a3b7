// What a child's start costs: a run of /bin/true under the reaper (every
// listed run) against one started alone (a run that keeps its descendants).
// The difference is the reaper's cost per child (goal: a few milliseconds
// at most, against the quarter of a second a reaper that loads the whole
// core would cost).
#include <benchmark/benchmark.h>

#include "process/runner.hpp"

namespace {

void run_true(benchmark::State& state, bool keep_descendants) {
    for (auto _ : state) {
        quorvane::process::RunOptions options;
        options.program = "/bin/true";
        options.keep_descendants = keep_descendants;
        auto ran = quorvane::process::run(std::move(options));
        if (!ran || !ran->success()) state.SkipWithError("the run failed");
    }
}

void BM_ChildStartUnderReaper(benchmark::State& state) {
    run_true(state, false);
}
BENCHMARK(BM_ChildStartUnderReaper)->Unit(benchmark::kMillisecond);

void BM_ChildStartAlone(benchmark::State& state) {
    run_true(state, true);
}
BENCHMARK(BM_ChildStartAlone)->Unit(benchmark::kMillisecond);

}  // namespace
