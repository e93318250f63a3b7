#pragma once
// The few helpers of the benches that drive the real executable on --stdio
// with raw JSON lines and a database of their own through SQLite.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One call's line.
inline std::string call(int id, const std::string& command, const std::string& args = "{}") {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}\n";
}

// The id an answer line carries, or -1 (an event).
inline int id_of(const std::string& line) {
    const auto at = line.find("\"id\":");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
}

inline void exec_or_die(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        std::exit(1);
    }
}

}  // namespace quorvane::bench
