/*
 * Runs the core as a child process and sorts its output lines into stores by kind. Sending only
 * writes a request and returns its id. Output is read only while pump_until runs, which hands each
 * line to take, so a test must pump before it looks for an answer or event.
 */
#include "core_lines.hpp"

#include "extension_fixture.hpp"
#include "process.hpp"

namespace quorvane::app::testing {

using namespace std::chrono_literals;
using codec::Json;

namespace {

// An added variable takes the place of one of the same name.
std::vector<std::string> with(std::vector<std::string> env, std::vector<std::string> extra) {
    for (std::string& added : extra) {
        // The name keeps its "=", so adding "HOME=/x" replaces "HOME=/y" but leaves "HOMEPAGE=z".
        // Each addition therefore needs an "=".
        const std::string name = added.substr(0, added.find('=') + 1);
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
        env.push_back(std::move(added));
    }
    return env;
}

std::vector<std::string> then_core(std::vector<std::string> launcher) {
    // An empty launcher leaves the core itself as the program; {"prlimit", "--nofile=64"} puts
    // those two words before it.
    launcher.insert(launcher.end(), {QUORVANE_BINARY, "--stdio"});
    return launcher;
}

}  // namespace

CoreLines::CoreLines(const std::filesystem::path& root, std::vector<std::string> extra_env)
    : CoreLines(root, Launcher{}, std::move(extra_env)) {}

CoreLines::CoreLines(const std::filesystem::path& root, Launcher launcher, std::vector<std::string> extra_env)
    : child_(then_core(std::move(launcher.argv)), with(child_home_env(root), std::move(extra_env)),
             (root / "core-stderr.txt").string()) {}

int CoreLines::send(std::string_view command, Json args) {
    const int id = next_id_++;
    child_.write(request_line(id, command, std::move(args)));
    return id;
}

bool CoreLines::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only between reads, so a wait can overrun the limit by one short read and one
        // short wait.
        if (std::chrono::steady_clock::now() >= until) return false;
        auto line = child_.read_line(100ms);
        if (!line) {
            if (!child_.wait(20ms)) continue;
            // Ended: what it wrote just before is still in the pipe.
            while (auto rest = child_.read_line(100ms)) take(*rest);
            // The drained lines may have met the condition, so it is asked once more.
            return done();
        }
        take(*line);
    }
    return true;
}

void CoreLines::take(const std::string& line) {
    auto parsed = codec::parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    if (parsed->contains("channel")) {
        channels_[parsed->at("channel").get<std::uint32_t>()].push_back(parsed->at("message"));
    } else if (parsed->contains("event")) {
        events_.emplace_back(parsed->at("event").get<std::string>(), (*parsed)["payload"]);
    } else if (parsed->contains("id") && parsed->at("id").is_number_integer()) {
        // A repeated id replaces the stored answer but is listed again in the order.
        answers_[parsed->at("id").get<int>()] = *parsed;
        answer_order_.push_back(parsed->at("id").get<int>());
    }
}

}  // namespace quorvane::app::testing
