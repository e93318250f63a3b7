// The long storage commands of a storage holding N generation history rows,
// through the real executable on --stdio: create_database_backup, then
// restore_database_backup of that backup, then migrate_storage into a new
// folder. For each: the time to its answer, the core's peak resident memory
// while it ran (VmHWM, reset through clear_refs before it), and how long a
// history count waited at worst, sent meanwhile one at a time, 100 ms after
// the previous one was sent or once it answered.
// Each row carries about 1 KB of snapshot, so 1,000,000 rows make a database
// of about 1 GB.
//
//   relocation_long_work_bench [rows...]   (default 10000 1000000)
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"
#include "stdio_calls.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::app::testing::Child;
using namespace quorvane::bench;

std::string text_member(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
}

long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
}

class Core {
public:
    explicit Core(const fs::path& home)
        : child_({QUORVANE_BINARY, "--stdio"}, quorvane::app::testing::child_home_env(home)) {}

    std::string answer(const std::string& command, const std::string& args = "{}") {
        const int id = ++next_id_;
        child_.write(call(id, command, args));
        while (auto line = child_.read_line(std::chrono::seconds(600)))
            if (id_of(*line) == id) return *line;
        return {};
    }

    struct Run {
        double answer_ms = -1;
        bool ok = false;
        int counts = 0;
        double worst_count_ms = 0;
        double peak_growth_mib = 0;
    };

    // The command, with a history count every 100 ms until it answers.
    Run run_long(const std::string& command, const std::string& args) {
        const pid_t pid = child_.pid();
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        const long before = status_kib(pid, "VmRSS:");
        Run run;
        const auto start = Clock::now();
        const int long_id = ++next_id_;
        child_.write(call(long_id, command, args));
        std::map<int, Clock::time_point> sent;
        auto last_sent = start;
        while ((run.answer_ms < 0 || !sent.empty()) && ms_since(start) < 900'000) {
            // One count out at a time, so each one's wait is the work's
            // doing, not a queue of earlier counts.
            if (run.answer_ms < 0 && sent.empty() && ms_since(last_sent) >= 100) {
                last_sent = Clock::now();
                sent[++next_id_] = last_sent;
                child_.write(call(next_id_, "get_generation_history_count"));
            }
            auto line = child_.read_line(std::chrono::milliseconds(20));
            if (!line) continue;
            const int id = id_of(*line);
            if (id == long_id) {
                run.answer_ms = ms_since(start);
                run.ok = line->find("\"ok\":true") != std::string::npos;
                if (!run.ok) std::printf("%s failed: %s\n", command.c_str(), line->c_str());
                last_answer_ = *line;
            } else if (auto found = sent.find(id); found != sent.end()) {
                run.worst_count_ms = std::max(run.worst_count_ms, ms_since(found->second));
                ++run.counts;
                sent.erase(found);
            }
        }
        for (const auto& [id, when] : sent) run.worst_count_ms = std::max(run.worst_count_ms, ms_since(when));
        run.peak_growth_mib = static_cast<double>(status_kib(pid, "VmHWM:") - before) / 1024.0;
        return run;
    }

    const std::string& last_answer() const { return last_answer_; }
    void end() {
        child_.close_input();
        child_.wait(std::chrono::seconds(60));
    }

private:
    Child child_;
    int next_id_ = 0;
    std::string last_answer_;
};

void print(long rows, const char* what, const Core::Run& run) {
    std::printf("%9ld rows  %-24s %9.0f ms%s  peak +%7.1f MiB  counts %4d, longest wait %7.0f ms\n", rows, what,
                run.answer_ms, run.ok ? "" : " (failed)", run.peak_growth_mib, run.counts, run.worst_count_ms);
    std::fflush(stdout);
}

void bench(long rows) {
    char folder_template[] = "/tmp/long-work-bench-XXXXXX";
    const fs::path home = ::mkdtemp(folder_template);
    quorvane::app::testing::make_child_home(home);
    {
        Core core(home);
        core.answer("upsert_project_record",
                    R"({"record":{"id":"p-main","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,)"
                    R"("nodeCount":0,"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}",)"
                    R"("colorLabelsJson":"{}"}})");
        core.answer("get_generation_history_count");
        const fs::path storage = text_member(core.answer("get_storage_info"), "currentPath");
        const fs::path database = storage / "projects.db";
        const auto fill_start = Clock::now();
        {
            sqlite3* db = nullptr;
            sqlite3_open(database.c_str(), &db);
            sqlite3_busy_timeout(db, 60'000);
            exec_or_die(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                                std::to_string(rows) +
                                ") INSERT INTO generation_history_items (id, project_id, project_name, media_type, "
                                "source_path, file_name, file_size, aspect_ratio, created_at, modified_at, indexed_at, "
                                "snapshot_json) SELECT printf('%08x-0000-4000-8000-%012x', x, x), 'p-main', 'P', "
                                "'image', '" +
                                storage.string() +
                                "/images/originals/' || printf('%032x', x) || '.png', printf('shot-%d.png', x), 0, "
                                "'1:1', x, x, x, '{\"source\":\"generationOutputRecord\",\"note\":\"' || "
                                "hex(randomblob(450)) || '\"}' FROM n");
            sqlite3_close(db);
        }
        std::printf("%9ld rows  filled in %.0f ms, database %.1f MB\n", rows, ms_since(fill_start),
                    static_cast<double>(fs::file_size(database)) / 1e6);
        // Each command starts on a storage whose first open is done: the
        // first open after a restore or a move sets the file up again.
        core.answer("get_generation_history_count");
        const auto backup = core.run_long("create_database_backup", "{}");
        print(rows, "create_database_backup", backup);
        const std::string backup_id = text_member(core.last_answer(), "id");
        const auto restore = core.run_long("restore_database_backup", R"({"backupId":")" + backup_id + "\"}");
        print(rows, "restore_database_backup", restore);
        const auto settle_start = Clock::now();
        core.answer("get_generation_history_count");
        std::printf("%9ld rows  %-24s %9.0f ms\n", rows, "first count after it", ms_since(settle_start));
        const auto move =
            core.run_long("migrate_storage", R"({"newPath":")" + (home / "moved").string() + R"(","deleteOld":false})");
        print(rows, "migrate_storage", move);
        core.end();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {10'000, 1'000'000};
    for (const long rows : sizes) bench(rows);
    return 0;
}
