/*
 * Writes a batch of calls as JSON lines, then fills the vector of answers slot by slot in whatever
 * order replies arrive, until none is missing, no line comes or time runs out.
 */
#include "stdio_calls.hpp"

namespace quorvane::app::testing {

std::vector<std::optional<StdioAnswer>> StdioCalls::send(
    const std::vector<std::pair<std::string, codec::Json>>& commands, std::chrono::milliseconds patience) {
    // Ids keep rising from one batch to the next, so a late answer to an earlier batch falls below
    // `first`. With `first` at 4 and three calls, ids 4 to 6 fill slots 0 to 2.
    const int first = next_id_;
    std::string lines;
    for (const auto& [command, args] : commands)
        lines += codec::write_json(codec::Json{{"id", next_id_++}, {"cmd", command}, {"args", args}}) + "\n";
    child_.write(lines);
    std::vector<std::optional<StdioAnswer>> answers(commands.size());
    std::size_t missing = commands.size();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (missing > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = left.count() > 0 ? child_.read_line(left) : std::nullopt;
        if (!line) break;
        auto message = codec::parse_json(*line);
        if (!message || !message->is_object()) continue;
        const int id = message->value("id", -1);
        if (id < first || id >= next_id_) continue;  // an event, or an answer given up on
        auto& slot = answers[static_cast<std::size_t>(id - first)];
        // A second answer to the same id must not lower `missing` again, or the loop would end
        // early.
        if (slot) continue;
        slot.emplace();
        slot->ok = message->value("ok", false);
        if (slot->ok)
            slot->value = (*message)["value"];
        else
            slot->error = message->value("error", std::string());
        --missing;
    }
    return answers;
}

}  // namespace quorvane::app::testing
