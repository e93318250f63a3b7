// Feeds arbitrary text to both history cursor readers. They must never
// crash, and a text that reads must write back to a text that reads into
// the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history/cursors.hpp"

namespace {

template <class Cursor, class Read>
void check_round_trip(std::string_view text, Read read) {
    const auto cursor = read(text);
    if (!cursor) return;
    const std::string written = quorvane::history::write_cursor(*cursor);
    const auto again = read(written);
    if (!again || !(*again == *cursor)) {
        std::fprintf(stderr, "cursor did not survive a round trip: %s\n", written.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_round_trip<quorvane::history::recent::Cursor>(text, quorvane::history::read_recent_cursor);
    check_round_trip<quorvane::history::grouped::Cursor>(text, quorvane::history::read_grouped_cursor);
    return 0;
}
