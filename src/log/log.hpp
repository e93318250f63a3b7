#pragma once
// The one logging entry point of the code base. Records carry a target (the
// module path, e.g. "quorvane_lib::commands::storage") and are kept only when
// the process-wide filter admits the target at that level.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvane::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// A filter in the "default,target=level,..." form: a directive `t=l` covers
// every target that begins with `t`; the longest matching prefix wins.
class Filter {
public:
    static Filter parse(std::string_view directives);
    bool admits(Level level, std::string_view target) const;
    Level default_level() const { return default_level_; }

private:
    struct Directive {
        std::string prefix;
        Level level;
    };
    Level default_level_ = Level::Error;
    std::vector<Directive> directives_;
};

// The literal filter the application starts with.
inline constexpr std::string_view kStartupFilter =
    "warn,quorvane_lib::ai::providers=info,quorvane_lib::commands::ai=info,"
    "quorvane_lib::commands::text_gen=info";

struct Record {
    Level level;
    std::string target;
    std::string message;
    long long unix_ms;  // time the record was made
};

using Sink = std::function<void(const Record&)>;

// Replaces the filter (before set-up the filter is kStartupFilter).
void set_filter(Filter filter);
// Adds a sink; returns an id for remove_sink. Sinks run on the logging thread.
int add_sink(Sink sink);
void remove_sink(int id);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quorvane::log
