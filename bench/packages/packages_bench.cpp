// Goal: exporting 200 images of 1 MB into one style template package takes
// at most twice as long as `md5sum` and `base64 -w0` over the same files, and
// importing it again at most twice as long as `base64 -d` of its blobs. The
// tools run from one shell, as a user would run them, each writing into one
// file: started one by one from this process, every start would copy this
// process's page tables, and the figure would grow with our own size.
// Peak memory is reported as counters: ours is this process's peak during
// the benchmark alone (the high-water mark is reset first), the tools' is the
// largest peak of one tool run, measured in an extra run by a small helper
// (a child forked from this process would count this process's pages until
// it execs).
//
// Goal: a script project package's import grows linearly in its entries:
// one blob per 40 entries, each naming one of the last entries (a scan of
// the entries per blob took a minute at 400,000).
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "packages/script_project_package.hpp"
#include "packages/style_package.hpp"
#include "process/runner.hpp"
#include "shell/shell.hpp"
#include "support/many_entries_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kImages = 200;
constexpr std::size_t kImageBytes = 1 << 20;

struct Fixture {
    test::IsolatedEnvironment env;
    fs::path images = env.root() / "images";
    fs::path package = env.root() / "out" / "styles.json";
    fs::path blobs = env.root() / "blobs";
    std::vector<std::string> paths;

    Fixture() {
        fs::create_directories(images);
        fs::create_directories(blobs);
        std::mt19937_64 random(42);
        for (int i = 0; i < kImages; ++i) {
            std::string bytes(kImageBytes, '\0');
            for (auto& c : bytes) c = static_cast<char>(random());
            const fs::path path = images / ("image-" + std::to_string(i) + ".png");
            test::write_file(path, bytes);
            paths.push_back(path.string());
        }
    }

    packages::ExportStyleTemplatePackagePayload payload() const {
        packages::ExportStyleTemplatePackagePayload out;
        out.target_path = package.string();
        for (int i = 0; i < kImages; ++i) {
            packages::StyleTemplateRecord record;
            record.id = "t" + std::to_string(i);
            record.name = record.id;
            record.image_url = paths[static_cast<std::size_t>(i)];
            out.data.templates.push_back(std::move(record));
        }
        return out;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double kib_to_mib(std::string_view kib) {
    return std::stod(std::string(kib)) / 1024.0;
}

void report_own_peak(benchmark::State& state) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) state.counters["peak_MiB"] = kib_to_mib(line.substr(6));
    }
}

void report_tool_peak(benchmark::State& state, std::vector<std::string> command) {
    process::RunOptions options;
    options.program = TOOL_PEAK;
    options.args = std::move(command);
    auto result = process::run(std::move(options));
    if (!result || !result->success()) return state.SkipWithError("the tool's peak could not be measured");
    const double mib = kib_to_mib(result->stdout_bytes);
    if (mib > state.counters["peak_MiB"]) state.counters["peak_MiB"] = mib;
}

// The shell script run with `sh -c`, its output file and its input files.
std::vector<std::string> shell_run(std::string_view script, const std::vector<std::string>& inputs) {
    std::vector<std::string> args{"sh", "-c", std::string(script), "sh", (fixture().blobs / "tool-output").string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
}

void run_tools(benchmark::State& state, std::vector<std::string> command) {
    process::RunOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    auto result = process::run(std::move(options));
    if (!result || !result->success()) state.SkipWithError("a tool failed");
}

void BM_ExportStyleTemplatePackage(benchmark::State& state) {
    const auto payload = fixture().payload();
    reset_peak_memory();
    for (auto _ : state) {
        if (auto done = packages::export_style_template_package(payload); !done)
            state.SkipWithError(done.error().c_str());
    }
    report_own_peak(state);
}

void BM_Md5sumAndBase64(benchmark::State& state) {
    const auto command = shell_run(
        R"(out=$1; shift; md5sum "$@" >/dev/null || exit 1; for f; do base64 -w0 "$f" || exit 1; done >"$out")",
        fixture().paths);
    for (auto _ : state) run_tools(state, command);
    report_tool_peak(state, command);
}

void BM_ImportStyleTemplatePackage(benchmark::State& state) {
    if (!fs::exists(fixture().package)) (void)packages::export_style_template_package(fixture().payload());
    desktop::HeadlessShell shell;
    const shell::AppHandle app(shell, "main");
    reset_peak_memory();
    for (auto _ : state) {
        auto imported = packages::import_style_template_package(app, fixture().package.string());
        if (!imported) state.SkipWithError(imported.error().c_str());
    }
    report_own_peak(state);
}

void BM_Base64Decode(benchmark::State& state) {
    if (!fs::exists(fixture().package)) (void)packages::export_style_template_package(fixture().payload());
    // The blobs' Base64 texts as files, as a shell would have them.
    const auto document = codec::parse_json(test::read_file(fixture().package));
    std::vector<std::string> files;
    for (const auto& blob : (*document)["assetBlobs"]) {
        const fs::path path = fixture().blobs / (blob["id"].get<std::string>() + ".b64");
        test::write_file(path, blob["dataBase64"].get<std::string>());
        files.push_back(path.string());
    }
    const auto command = shell_run(R"(out=$1; shift; for f; do base64 -d "$f" || exit 1; done >"$out")", files);
    for (auto _ : state) run_tools(state, command);
    report_tool_peak(state, command);
}

void BM_ImportManyScriptProjectEntries(benchmark::State& state) {
    const auto entries = static_cast<int>(state.range(0));
    const test::IsolatedEnvironment env;
    const fs::path package = env.root() / "entries.json";
    test::write_file(package, test::many_entries_package(entries, entries / 40));
    desktop::HeadlessShell shell;
    const shell::AppHandle app(shell, "main");
    for (auto _ : state) {
        auto imported = packages::import_script_project_package(app, package.string());
        if (!imported) state.SkipWithError(imported.error().c_str());
    }
    state.SetComplexityN(entries);
}

BENCHMARK(BM_ExportStyleTemplatePackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5sumAndBase64)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportStyleTemplatePackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportManyScriptProjectEntries)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(400'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
