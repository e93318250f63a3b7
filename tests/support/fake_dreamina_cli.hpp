#pragma once
// A scenario-driven stand-in for the vendor's `dreamina` tool: a python3
// script (its process name is its own file name) that answers each call from
// a scenario file and records every call.
//
// Scenario: a JSON object mapping a key to a queue of responses; responses are
// used in order and the last one repeats. The key is the subcommand
// ("user_credit", "query_result", ...), "login --headless" or "login
// checklogin", or the subcommand, a blank and the --submit_id value, which is
// tried first. A response:
//   {"stdout": "...", "stderr": "...", "exit": 0, "pause_ms": 0,
//    "signal": 9,   // the tool kills itself with it once its output is written
//    "files": {"{download_dir}/a.png": "bytes"},   // relative paths: the working folder
//    "marker": "/path/to/create",
//    "if_marker": "/path", "then": {response}, "else": {response}}
// Each call appends one JSON line to the call log: {"args": [...], "cwd": ...,
// "env": {"HOME": ..., "USERPROFILE": ..., "APPDATA": ..., "LOCALAPPDATA": ...,
// "TEMP": ..., "TMP": ..., "HOMEDRIVE": ..., "HOMEPATH": ...}, "path": PATH,
// "pid": N}.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace quorvane::test {

class FakeDreaminaCli {
public:
    // Writes the tool as `path` (e.g. <profile>/bin/dreamina.exe); its scenario,
    // queue state and call log live in `state_dir`.
    FakeDreaminaCli(const std::filesystem::path& path, const std::filesystem::path& state_dir);

    const std::filesystem::path& path() const { return path_; }
    void set_scenario(const codec::Json& scenario) const;
    // Every call so far, in order.
    std::vector<codec::Json> calls() const;
    // The args of every call.
    std::vector<std::vector<std::string>> call_args() const;

private:
    std::filesystem::path path_;
    std::filesystem::path scenario_;
    std::filesystem::path log_;
};

// A response that prints `json` (compact) and exits 0.
codec::Json dreamina_json_answer(const codec::Json& json);

}  // namespace quorvane::test
