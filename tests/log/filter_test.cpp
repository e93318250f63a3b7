/*
 * Checks how a filter string decides, by level and target, which records pass: first on a parsed
 * Filter alone, then through the logging calls while a capture is in place.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/captured_records.hpp"

namespace quorvane::log {
namespace {

struct FilterCase {
    Level level;
    std::string_view target;
    bool admitted;
};

// An entry covers its own target and those below it, not its parent: info passes for
// ai::providers::newapi but not for ai, which stays at warnings and above.
TEST(LogFilter, StartupLiteralKeepsWarningsAndProviderInfo) {
    const Filter filter = Filter::parse(kStartupFilter);
    const FilterCase cases[] = {
        {Level::Info, "quorvane_lib", false},
        {Level::Warn, "quorvane_lib", true},
        {Level::Error, "quorvane_lib::commands::storage", true},
        {Level::Info, "quorvane_lib::commands::storage", false},
        {Level::Info, "quorvane_lib::ai::providers", true},
        {Level::Info, "quorvane_lib::ai::providers::newapi", true},
        {Level::Debug, "quorvane_lib::ai::providers::newapi", false},
        {Level::Info, "quorvane_lib::ai", false},
        {Level::Info, "quorvane_lib::commands::text_gen", true},
        {Level::Info, "quorvane_lib::commands::ai", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.admits(c.level, c.target), c.admitted) << c.target;
    }
}

// Only the a entry covers a::c, so debug passes. Both entries cover a::b::c, and the longer one,
// at warn, drops info. b matches neither and falls to the bare error level, which drops warn.
TEST(LogFilter, LongestPrefixWins) {
    const Filter filter = Filter::parse("error,a=debug,a::b=warn");
    EXPECT_TRUE(filter.admits(Level::Debug, "a::c"));
    EXPECT_FALSE(filter.admits(Level::Info, "a::b::c"));
    EXPECT_FALSE(filter.admits(Level::Warn, "b"));
}

TEST(LogCapture, SeesOnlyAdmittedRecords) {
    CapturedRecords captured;
    info("quorvane_lib", "Quorvane starting...");
    warn("quorvane_lib::commands::storage", "step failed: {}", 3);
    EXPECT_FALSE(captured.contains(Level::Info, "quorvane_lib", "Quorvane starting"));
    EXPECT_TRUE(captured.contains(Level::Warn, "quorvane_lib::commands::storage", "step failed: 3"));
}

}  // namespace
}  // namespace quorvane::log
