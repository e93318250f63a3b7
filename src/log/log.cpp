/*
 * Holds one process-wide filter and one list of sinks behind a reader-writer lock, and hands each
 * admitted record to the sinks in the order they were added. The header's level templates ask
 * enabled() first, so a message is formatted only when the filter admits it. write() then tests
 * the filter again under its own lock, because set_filter() may have run in between.
 */
#include "log/log.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace quorvane::log {
namespace {

struct Registry {
    std::shared_mutex mutex;
    Filter filter = Filter::parse(kStartupFilter);
    std::vector<std::pair<int, Sink>> sinks;
    int next_id = 1;
};

// Built on first use, so code that logs during static initialisation still finds the start-up
// filter in place.
Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {{"error", Level::Error},
                                                                    {"warn", Level::Warn},
                                                                    {"info", Level::Info},
                                                                    {"debug", Level::Debug},
                                                                    {"trace", Level::Trace}};
    for (auto [name, level] : kNames) {
        if (name == text) return level;
    }
    return std::nullopt;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

// Parts that are empty or name an unknown level are dropped without an error, and level names
// match in lower case only: "warn,a=info,b=loud" gives the default Warn and the single directive
// a=info.
Filter Filter::parse(std::string_view directives) {
    Filter filter;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto part = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) filter.default_level_ = *level;
            continue;
        }
        if (auto level = parse_level(part.substr(eq + 1))) {
            filter.directives_.push_back({std::string(part.substr(0, eq)), *level});
        }
    }
    return filter;
}

bool Filter::admits(Level level, std::string_view target) const {
    Level limit = default_level_;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.prefix)) continue;
        // Only a shorter prefix is passed over, so of two directives with the same prefix the
        // later one wins.
        if (matched && d.prefix.size() < best) continue;
        best = d.prefix.size();
        limit = d.level;
        matched = true;
    }
    return static_cast<int>(level) <= static_cast<int>(limit);
}

void set_filter(Filter filter) {
    std::unique_lock lock(registry().mutex);
    registry().filter = std::move(filter);
}

int add_sink(Sink sink) {
    std::unique_lock lock(registry().mutex);
    int id = registry().next_id++;
    registry().sinks.emplace_back(id, std::move(sink));
    return id;
}

void remove_sink(int id) {
    // The exclusive lock waits for running write() calls, so the sink is no longer being called
    // once this returns.
    std::unique_lock lock(registry().mutex);
    std::erase_if(registry().sinks, [id](const auto& entry) { return entry.first == id; });
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(registry().mutex);
    return registry().filter.admits(level, target);
}

void write(Level level, std::string_view target, std::string message) {
    Record record{level, std::string(target), std::move(message), now_ms()};
    std::shared_lock lock(registry().mutex);
    if (!registry().filter.admits(level, target)) return;
    // Sinks run under the shared lock: a sink must not log or change the filter or the sinks
    // itself, and must cope with calls from several threads at once.
    for (const auto& [id, sink] : registry().sinks) sink(record);
}

}  // namespace quorvane::log
