#pragma once
// What a child was started with: the descriptors it holds and its ignored
// and blocked signals, written by the child itself (a /bin/sh fake) into a
// report file the test reads.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::test {

// Shell commands for a fake child: they write the running shell's
// descriptors (an `ls -l` of its own fd folder, listed from outside so
// neither the listing nor its output file is among them) to `<report>.fds`
// and its SigBlk and SigIgn lines to `<report>`, renamed into place last. `report` is a shell word
// (it may use variables such as $$), put inside double quotes; the commands
// hold no single quote, so they fit inside a single-quoted `sh -c` text.
std::string inheritance_report_commands(std::string_view report);

struct InheritanceReport {
    std::string descriptors;  // "N target" per line, by number
    std::string signals;      // "SigBlk:<hex>\nSigIgn:<hex>\n"
};

// The report once it is complete, waiting up to `timeout` for it.
std::optional<InheritanceReport> read_inheritance_report(const std::filesystem::path& report,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What a child whose signals were all left at their defaults reports.
inline constexpr std::string_view kDefaultSignals = "SigBlk:0000000000000000\nSigIgn:0000000000000000\n";

}  // namespace quorvane::test
