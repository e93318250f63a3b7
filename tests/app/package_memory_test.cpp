// Package files the page names, read by the real executable under a small
// memory budget: a file whose reading could never fit is refused at once
// with its size and the budget named, before the core holds its bytes, and
// two imports that fit only one at a time both end, the second after the
// first.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "answer_fixtures.hpp"
#include "codec/value.hpp"
#include "core_lines.hpp"
#include "image/base64.hpp"
#include "packages/package_file.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::package_memory {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;
using testing::peak_resident_bytes;
using testing::resident_bound;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Json call(testing::CoreLines& core, std::string_view command, Json args) {
    const int id = core.send(command, std::move(args));
    EXPECT_TRUE(core.pump_until([&] { return core.answered(id); }, 60s)) << command;
    return core.answered(id) ? core.answer(id) : Json();
}

// A script project package of one asset of `bytes` random bytes, which the
// project refers to.
std::string script_package(const std::string& bytes) {
    std::string base64;
    image::base64_append(base64, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return fmt::format(
        R"({{"manifest":{{"schema":"nimbrella/script-project-package","version":2,"exportedAt":"now",)"
        R"("projectType":"script","projectName":"P","title":"T","assetCount":1,"nodeCount":1,"edgeCount":0,)"
        R"("assets":[{{"id":"a1","archivePath":"assets/a1/x.bin","originalFileName":"x.bin","byteSize":{}}}]}},)"
        R"("project":{{"nodes":[{{"src":"__zkpkg_asset__:a1"}}]}},)"
        R"("assetBlobs":[{{"id":"a1","fileName":"x.bin","dataBase64":"{}"}}]}})",
        bytes.size(), base64);
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Each package command, and the start of its error for a file it could not read.
struct PackageCommand {
    std::string_view name;
    std::string_view read_failure;
};
constexpr PackageCommand kCommands[] = {
    {"import_script_project_package", "Failed to read project package file: "},
    {"preview_script_project_package", "Failed to read project package file: "},
    {"import_style_template_package", "Failed to read style preset package file: "},
    {"import_mj_style_code_package", "Failed to read style preset package file: "},
};

// A sparse file far past the budget is refused by its size before a byte is
// read; a small file of many tiny values, whose tree would pass the budget
// many times over, is refused by what its reading would hold, as soon as
// what was read shows it (the bound then known is named: past the budget,
// within the whole file's). Neither leaves the core holding the file.
TEST(PackageMemory, AFileWhoseReadingCouldNeverFitIsRefusedAtOnce) {
    constexpr std::uint64_t kBudget = 64 * kMiB;
    test::TempDir root{"package-memory"};
    testing::make_child_home(root.path());
    const fs::path sparse = root.path() / "sparse.json";
    test::write_file(sparse, "");
    fs::resize_file(sparse, 4096 * kMiB);
    std::string values = "[0";
    while (values.size() < 2 * kMiB) values += ",0";
    values += "]";
    const fs::path dense = root.path() / "dense.json";
    test::write_file(dense, values);
    const std::uint64_t dense_cost = packages::package_reading_bytes(values);
    ASSERT_GT(dense_cost, kBudget);

    testing::CoreLines core(root.path(), {"QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget)});
    const struct {
        fs::path file;
        std::uint64_t least;
        std::uint64_t most;
    } files[] = {{sparse, 4096 * kMiB, 4096 * kMiB}, {dense, kBudget + 1, dense_cost}};
    for (const PackageCommand& command : kCommands) {
        for (const auto& file : files) {
            SCOPED_TRACE(fmt::format("{} {}", command.name, file.file.filename().string()));
            const auto started = std::chrono::steady_clock::now();
            const Json answer = call(core, command.name, {{"packagePath", file.file.string()}});
            ASSERT_FALSE(answer.value("ok", true)) << answer;
            const std::string error = answer.at("error").get<std::string>();
            const std::string head = fmt::format("{}a package file needs ", command.read_failure);
            const std::string tail = fmt::format(" bytes, more than the memory budget of {} bytes", kBudget);
            ASSERT_TRUE(error.starts_with(head) && error.ends_with(tail)) << error;
            const std::uint64_t needs =
                std::stoull(error.substr(head.size(), error.size() - head.size() - tail.size()));
            EXPECT_GE(needs, file.least);
            EXPECT_LE(needs, file.most);
            // Refused, not waited for.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        }
    }
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(256 * kMiB)) << peak / kMiB << " MiB";
}

// An export whose embedded files could never fit beside their Base64 text is
// refused before the first is read, whichever kind of package it writes,
// and writes nothing.
TEST(PackageMemory, AnExportWhoseFilesCouldNeverFitIsRefusedAtOnce) {
    constexpr std::uint64_t kBudget = 64 * kMiB;
    constexpr std::uint64_t kImage = 1024 * kMiB;
    test::TempDir root{"package-memory"};
    testing::make_child_home(root.path());
    const fs::path image = root.path() / "huge.png";
    test::write_file(image, "");
    fs::resize_file(image, kImage);
    const fs::path target = root.path() / "out.json";
    const auto record = [&](std::string_view text_field, std::string_view text) {
        return Json{{"id", "r"},      {"name", "R"},    {text_field, text},          {"sortOrder", 0},
                    {"createdAt", 0}, {"updatedAt", 0}, {"imageUrl", image.string()}};
    };
    const std::pair<std::string_view, Json> exports[] = {
        {"export_script_project_package",
         {{"payload",
           {{"targetPath", target.string()},
            {"info", {{"projectName", "P"}, {"title", "T"}, {"projectType", "script"}, {"exportedAt", "now"}}},
            {"project", Json::object()},
            {"assets", Json::array({{{"id", "a1"}, {"sourcePath", image.string()}, {"matchValues", {"x"}}}})}}}}},
        {"export_style_template_package",
         {{"payload",
           {{"targetPath", target.string()},
            {"data", {{"categories", Json::array()}, {"templates", Json::array({record("prompt", "p")})}}}}}}},
        {"export_mj_style_code_package",
         {{"payload",
           {{"targetPath", target.string()}, {"data", {{"presets", Json::array({record("code", "--sref 1")})}}}}}}},
    };

    testing::CoreLines core(root.path(), {"QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget)});
    for (const auto& [command, args] : exports) {
        SCOPED_TRACE(command);
        const Json answer = call(core, command, args);
        ASSERT_FALSE(answer.value("ok", true)) << answer;
        EXPECT_EQ(answer.at("error").get<std::string>(),
                  fmt::format("a package export needs {} bytes, more than the memory budget of {} bytes",
                              kImage + kImage / 3 * 4 + 4, kBudget));
        EXPECT_FALSE(fs::exists(target));
    }
    const std::uint64_t peak = peak_resident_bytes(core.child().pid());
    EXPECT_LT(peak, resident_bound(256 * kMiB)) << peak / kMiB << " MiB";
}

// Two imports side by side under a budget that holds one reading but not
// two: the second waits for the first to give its share back, and both end
// with their asset whole.
TEST(PackageMemory, TwoImportsThatFitOnlyOneAtATimeBothEnd) {
    test::TempDir root{"package-memory"};
    testing::make_child_home(root.path());
    const std::string asset = random_bytes(6 * kMiB);
    const std::string text = script_package(asset);
    const fs::path package = root.path() / "p.json";
    test::write_file(package, text);
    const std::uint64_t cost = packages::package_reading_bytes(text);
    const std::uint64_t budget = cost + cost / 2;

    testing::CoreLines core(root.path(), {"QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(budget)});
    std::vector<int> ids;
    for (const std::string_view command :
         {"import_script_project_package", "import_script_project_package", "preview_script_project_package"})
        ids.push_back(core.send(command, {{"packagePath", package.string()}}));
    ASSERT_TRUE(
        core.pump_until([&] { return core.answered(ids[0]) && core.answered(ids[1]) && core.answered(ids[2]); }, 120s));
    std::vector<std::string> imported;
    for (int id : ids) {
        const Json& answer = core.answer(id);
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump().substr(0, 500);
        const std::string src = answer.at("value").at("project").at("nodes").at(0).at("src").get<std::string>();
        if (id != ids[2])
            imported.push_back(src);
        else
            EXPECT_EQ(src, "__zkpkg_asset__:a1");
    }
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_NE(imported[0], imported[1]);
    for (const std::string& path : imported) EXPECT_TRUE(test::read_file(path) == asset) << path;
}

}  // namespace
}  // namespace quorvane::app::package_memory
