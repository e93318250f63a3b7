#include "support/child_inheritance.hpp"

#include <algorithm>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvane::test {

std::string inheritance_report_commands(std::string_view report) {
    const std::string at = "\"" + std::string(report) + "\"";
    // The signal lines come first and are read by the shell itself (builtins
    // only): while a shell waits for a child it runs with its signals
    // blocked, so another program reading its status would see that mask,
    // not the one it was started with. The shell would hold a redirection of
    // its own while ls runs: the listing is written by a shell of ls's own.
    const std::string signals =
        "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done < /proc/$$/status";
    const std::string descriptors = R"(/bin/sh -c "ls -l /proc/$$/fd > \"\$1\"" sh )";
    return signals + " > " + at + ".tmp; " + descriptors + at + ".fds; mv " + at + ".tmp " + at + "\n";
}

namespace {

// "N target" per line of an `ls -l` listing of a descriptor folder.
std::string descriptor_targets(const std::string& listing) {
    std::string out;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos || arrow == 0) continue;
        const std::size_t number = line.rfind(' ', arrow - 1) + 1;
        out += line.substr(number, arrow - number) + " " + line.substr(arrow + 4) + "\n";
    }
    return out;
}

}  // namespace

std::optional<InheritanceReport> read_inheritance_report(const std::filesystem::path& report,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(report)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    InheritanceReport out;
    out.descriptors = descriptor_targets(read_file(report.string() + ".fds"));
    out.signals = read_file(report);
    std::erase(out.signals, '\t');
    return out;
}

}  // namespace quorvane::test
