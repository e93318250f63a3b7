/*
 * Writes a python3 script that plays the tool, then trades plain files with it. The test puts
 * responses in the scenario file, the script keeps one counter per key in the state file to pick
 * the next response, and it appends its arguments and environment to the log that calls() reads
 * back. A new scenario clears the counters but keeps the log. The object holds only paths, so the
 * files on disk are the whole state.
 */
#include "support/fake_dreamina_cli.hpp"

#include <fstream>

#include "codec/value.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {
namespace {

// The counters are read and written under one lock on the state file, so calls running at once
// each take their own turn in a queue. With two responses, counters 0, 1 and 2 pick entries 0, 1
// and 1, by min(index, len - 1). A missing or empty queue passes to the next key; when no key has
// one, the answer is exit 2 with a message on stderr.
constexpr std::string_view kScript = R"PY(#!/usr/bin/python3
import fcntl, json, os, sys, time

STATE_DIR = @STATE_DIR@
SCENARIO = os.path.join(STATE_DIR, "dreamina.scenario")
STATE = os.path.join(STATE_DIR, "dreamina.state")
LOG = os.path.join(STATE_DIR, "dreamina.calls")

def locked(path, mode):
    handle = open(path, mode)
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle

def record(args):
    names = ["HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "HOMEDRIVE", "HOMEPATH"]
    line = {"args": args, "cwd": os.getcwd(), "env": {n: os.environ.get(n) for n in names},
            "path": os.environ.get("PATH", ""), "pid": os.getpid()}
    with locked(LOG, "a") as log:
        log.write(json.dumps(line) + "\n")

def option(args, name):
    for i, arg in enumerate(args):
        if arg == name and i + 1 < len(args):
            return args[i + 1]
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
    return None

def keys_for(args):
    if not args:
        return [""]
    key = args[0]
    if key == "login" and len(args) > 1:
        key = "login " + args[1].split("=")[0]
    submit = option(args, "--submit_id")
    return ([key + " " + submit] if submit else []) + [key]

def take(keys):
    try:
        scenario = json.load(open(SCENARIO))
    except (OSError, ValueError):
        scenario = {}
    with locked(STATE, "a+") as state:
        state.seek(0)
        text = state.read()
        counters = json.loads(text) if text else {}
        for key in keys:
            queue = scenario.get(key)
            if not queue:
                continue
            index = counters.get(key, 0)
            counters[key] = index + 1
            state.seek(0)
            state.truncate()
            state.write(json.dumps(counters))
            return queue[min(index, len(queue) - 1)]
    return {"stderr": "fake dreamina: no scenario for " + keys[-1], "exit": 2}

def resolve(response):
    while "if_marker" in response:
        response = response.get("then" if os.path.exists(response["if_marker"]) else "else", {})
    return response

def main():
    args = sys.argv[1:]
    record(args)
    response = resolve(take(keys_for(args)))
    time.sleep(response.get("pause_ms", 0) / 1000.0)
    download = option(args, "--download_dir") or ""
    for name, content in response.get("files", {}).items():
        path = name.replace("{download_dir}", download)
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(path, "w") as handle:
            handle.write(content)
    if "marker" in response:
        open(response["marker"], "w").close()
    sys.stdout.write(response.get("stdout", ""))
    sys.stderr.write(response.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    if "signal" in response:
        os.kill(os.getpid(), response["signal"])
    sys.exit(response.get("exit", 0))

main()
)PY";

}  // namespace

FakeDreaminaCli::FakeDreaminaCli(const std::filesystem::path& path, const std::filesystem::path& state_dir)
    : scenario_(state_dir / "dreamina.scenario"), log_(state_dir / "dreamina.calls") {
    std::filesystem::create_directories(state_dir);
    // The constant is copied so that it can be edited. 11 is the length of @STATE_DIR@, and
    // write_json supplies the quotes around the path.
    std::string script(kScript);
    // The state folder as a Python string literal (JSON's escapes are Python's).
    script.replace(script.find("@STATE_DIR@"), 11, codec::write_json(codec::Json(state_dir.string())));
    path_ = write_executable_script(path.parent_path(), path.filename().string(), script);
    // With an empty scenario the tool answers each call with exit 2, until set_scenario() is
    // called.
    write_file(scenario_, "{}");
    // The script reads an empty state file as no counters at all.
    write_file(state_dir / "dreamina.state", "");
    write_file(log_, "");
}

void FakeDreaminaCli::set_scenario(const codec::Json& scenario) const {
    write_file(scenario_, codec::write_json(scenario));
    // Clearing the counters starts each queue again at its first response. Call this while no run
    // of the tool is going on, since these two writes do not take the script's lock.
    write_file(scenario_.parent_path() / "dreamina.state", "");
}

std::vector<codec::Json> FakeDreaminaCli::calls() const {
    std::vector<codec::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        // One line is one whole call: json.dumps escapes newlines inside arguments, and the script
        // appends under a lock.
        if (!line.empty()) out.push_back(codec::parse_json(line).value());
    }
    return out;
}

std::vector<std::vector<std::string>> FakeDreaminaCli::call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const codec::Json& call : calls()) out.push_back(call["args"].get<std::vector<std::string>>());
    return out;
}

codec::Json dreamina_json_answer(const codec::Json& json) {
    // The script writes stdout just as given, so the closing newline has to be part of the
    // response.
    return {{"stdout", codec::write_json(json) + "\n"}, {"exit", 0}};
}

}  // namespace quorvane::test
