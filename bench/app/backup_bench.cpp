// create_database_backup of a large projects.db while another process
// writes to it every 20 ms: how long the backup takes to answer, and how long
// the core's other calls (a project listing every 100 ms) wait meanwhile.
// Usage: backup_bench [megabytes=90] [writer period ms=20]
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "process.hpp"
#include "stdio_calls.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::app::testing::Child;
using namespace quorvane::bench;

// Another process writing one row every `period` until killed.
pid_t start_writer(const fs::path& database, int period_ms) {
    // Only the child goes past the next line, and it stays in the loop until the signal comes. It
    // opens a connection of its own, as an SQLite connection must not be carried across a fork.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) ::_exit(1);
    // A write that meets a lock held by the core waits up to 5 s for it instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    for (long i = 0;; ++i) {
        // The row has to exist already: an UPDATE that matches nothing changes no page, and the
        // backup would then run against an idle database.
        const std::string sql = "UPDATE projects SET updated_at = " + std::to_string(i) + " WHERE id = 'p-main'";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 90;
    const int period_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    char folder_template[] = "/tmp/backup-bench-XXXXXX";
    const fs::path root = ::mkdtemp(folder_template);
    quorvane::app::testing::make_child_home(root);
    Child core({QUORVANE_BINARY, "--stdio"}, quorvane::app::testing::child_home_env(root));
    int next_id = 0;
    // Sends a project record and reads until the answer with its id comes, dropping lines with
    // other ids on the way. Sixty seconds without a line give an empty string.
    auto answer_of = [&](const std::string& text) {
        const int id = ++next_id;
        core.write(call(id, "upsert_project_record", text));
        while (auto line = core.read_line(std::chrono::seconds(60)))
            if (id_of(*line) == id) return *line;
        return std::string();
    };
    // Makes the row p-main, which the writer process updates later.
    answer_of(
        R"({"record":{"id":"p-main","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
        R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})");
    // The database the core made, filled to the size asked.
    std::string info_line;
    {
        const int id = ++next_id;
        core.write(call(id, "get_storage_info"));
        while (auto line = core.read_line(std::chrono::seconds(60)))
            if (id_of(*line) == id) {
                info_line = *line;
                break;
            }
    }
    const auto key = info_line.find("\"currentPath\":\"");
    // The 15 is the length of the searched text, quotes and colon included, so the path starts
    // right after it and runs to the next quote. It is cut from the raw JSON, with no escapes
    // decoded.
    const std::string storage = info_line.substr(key + 15, info_line.find('"', key + 15) - key - 15);
    const fs::path database = fs::path(storage) / "projects.db";
    {
        sqlite3* db = nullptr;
        sqlite3_open(database.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        exec_or_die(db, "CREATE TABLE IF NOT EXISTS bench_fill (b BLOB)");
        // Sixteen rows of 65,000 random bytes make about one megabyte: at the default of 90 that
        // is 1,440 rows and 93.6 MB.
        exec_or_die(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                            std::to_string(megabytes * 16) +
                            ") INSERT INTO bench_fill SELECT randomblob(65000) FROM n");
        // Closed before the fork, so the writer inherits no open connection.
        sqlite3_close(db);
    }
    std::printf("database %.1f MB, a write every %d ms from another process\n",
                static_cast<double>(fs::file_size(database)) / 1e6, period_ms);

    const pid_t writer = start_writer(database, period_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    const int backup_id = ++next_id;
    core.write(call(backup_id, "create_database_backup"));
    std::map<int, Clock::time_point> sent;
    double backup_ms = -1;
    double worst_wait = 0;
    int answered = 0;
    auto last_sent = Clock::now();
    while (backup_ms < 0 && ms_since(start) < 120'000) {
        // The read below gives up after 20 ms without a line, so a listing goes out some 100 to
        // 120 ms after the last one, whether or not the earlier ones were answered.
        if (ms_since(last_sent) >= 100) {
            last_sent = Clock::now();
            sent[++next_id] = last_sent;
            core.write(call(next_id, "list_project_summaries"));
        }
        auto line = core.read_line(std::chrono::milliseconds(20));
        if (!line) continue;
        const int id = id_of(*line);
        if (id == backup_id) {
            backup_ms = ms_since(start);
            if (line->find("\"ok\":true") == std::string::npos) std::printf("backup failed: %s\n", line->c_str());
        } else if (auto found = sent.find(id); found != sent.end()) {
            worst_wait = std::max(worst_wait, ms_since(found->second));
            ++answered;
            sent.erase(found);
        }
    }
    // The listings still waiting are read to their answers.
    const auto drain_start = Clock::now();
    // Without this the slowest listings, still out when the backup's answer came, would be missing
    // from the longest wait.
    while (!sent.empty() && ms_since(drain_start) < 60'000) {
        auto line = core.read_line(std::chrono::milliseconds(100));
        if (!line) continue;
        if (auto found = sent.find(id_of(*line)); found != sent.end()) {
            worst_wait = std::max(worst_wait, ms_since(found->second));
            ++answered;
            sent.erase(found);
        }
    }
    // A listing left without an answer counts with the time it has waited so far, so a stalled
    // core shows as a long wait rather than dropping out of the figure.
    for (const auto& [id, when] : sent) worst_wait = std::max(worst_wait, ms_since(when));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    std::printf("create_database_backup answered after %.0f ms%s\n", backup_ms, backup_ms < 0 ? " (no answer)" : "");
    std::printf("listings sent meanwhile: %d answered, %zu unanswered, longest wait %.0f ms\n", answered, sent.size(),
                worst_wait);
    core.close_input();
    core.wait(std::chrono::seconds(30));
    fs::remove_all(root);
    return 0;
}
