// The first open of a storage that an older version left: 800 version-1
// projects holding 163 MB of JSON whose media paths are absolute paths under
// the root, opened by `quorvane call list_project_summaries` as the page's
// first call would. Printed: that call's time and the core's peak resident
// memory (wait4's ru_maxrss), then the same for the next process, which
// finds the pass done. The goal: the first open under 200 MB.
//
//   relocation_first_open_bench [projects [kib-per-project]]   (default 800 200)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "process.hpp"
#include "spawn_call.hpp"
#include "sqlite/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

using quorvane::bench::Run;

Run call(const std::vector<std::string>& env, const std::string& command, const std::string& json) {
    return quorvane::bench::call(QUORVANE_BINARY, env, command, json);
}

void check(const quorvane::sqlite::DbResult<void>& done, const char* what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().text());
}

// About `bytes` of nodes JSON: image nodes whose paths lie under the root,
// and a history step of the same nodes' first quarter.
std::pair<std::string, std::string> payload(const fs::path& storage, int project, std::size_t bytes) {
    std::string nodes = "[";
    std::string history = R"({"past":[{"nodes":[)";
    for (int n = 0; nodes.size() < bytes; ++n) {
        const std::string node = R"({"id":"n)" + std::to_string(n) +
                                 R"(","type":"image","position":{"x":1,"y":2},"data":{"label":"Shot )" +
                                 std::to_string(n) + R"( of the storyboard","imageUrl":")" + storage.string() +
                                 "/images/p" + std::to_string(project) + "-" + std::to_string(n) + R"(.png"}})";
        nodes += (n ? "," : "") + node;
        if (history.size() < bytes / 4) history += (n ? "," : "") + node;
    }
    return {nodes + "]", history + R"(],"edges":[]}],"future":[]})"};
}

}  // namespace

int main(int argc, char** argv) {
    const int projects = argc > 1 ? std::atoi(argv[1]) : 800;
    const std::size_t bytes = (argc > 2 ? std::atoi(argv[2]) : 200) * std::size_t{1024} * 4 / 5;
    try {
        std::string pattern = (fs::temp_directory_path() / "quorvane-open-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        const fs::path root = pattern;
        quorvane::app::testing::make_child_home(root);
        const auto env = quorvane::app::testing::child_home_env(root);
        const fs::path storage = root / "data/com.quorvane.app";
        call(env, "list_project_summaries", "{}");  // the schema, as this version makes it

        // The rows as an older version left them, and no record of the pass.
        std::size_t total = 0;
        {
            auto db = quorvane::sqlite::Database::open(storage / "projects.db");
            if (!db) throw std::runtime_error(db.error().text());
            check(db->execute("BEGIN"), "begin");
            auto insert = db->prepare(
                "INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, "
                "history_json) VALUES (?1, ?1, 1, 1, ?2, '[]', '{}', ?3)");
            if (!insert) throw std::runtime_error(insert.error().text());
            for (int p = 0; p < projects; ++p) {
                const auto [nodes, history] = payload(storage, p, bytes);
                total += nodes.size() + history.size();
                check(insert->bind("project-" + std::to_string(p), nodes, history), "bind");
                check(insert->run(), "insert");
                insert->reset();
            }
            check(db->execute("DELETE FROM project_index_state WHERE key = 'stored_media_normalization'"), "clear");
            check(db->execute("COMMIT"), "commit");
        }
        const Run first = call(env, "list_project_summaries", "{}");
        const Run next = call(env, "list_project_summaries", "{}");
        std::printf("%d projects, %.1f MB of JSON\n", projects, static_cast<double>(total) / 1e6);
        std::printf("first open (the pass): %6.2f s, peak %6.1f MiB\n", first.seconds, first.peak_kib / 1024.0);
        std::printf("next process's open:   %6.2f s, peak %6.1f MiB\n", next.seconds, next.peak_kib / 1024.0);
        std::error_code ec;
        fs::remove_all(root, ec);
        return first.peak_kib < 200 * 1000 * 1000 / 1024 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
