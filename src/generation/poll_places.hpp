#pragma once
// The places of a service's poll rate that every process on one data folder
// shares: a small file per service in the data folder holds kPlaces slots,
// each free from a moment on, read and written under the file's lock. A
// poll takes a free slot when it is handed out and gives it back at its end
// as free a second later, so all processes together send one service at
// most that many polls in any one second. A process that dies holding a
// slot holds it only until the bound it took it with.
//
// The times are the machine's monotonic clock, which all its processes
// share. Every call reads and writes the file: never on a fiber's carrier.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::generation {

// Beside the data folder's job store.
inline constexpr std::string_view kPollPlacesFolder = "generation-poll-places";

class SharedPollPlaces {
public:
    using Clock = std::chrono::steady_clock;

    // What a try to take a place came to.
    struct Taking {
        bool taken = false;
        std::uint64_t token = 0;      // the place, when taken
        Clock::time_point free_at{};  // when not: when the first held one frees, or to look again
        // Not taken because another holder kept the file's lock (or a stop
        // came): nothing is known of the places.
        bool locked_out = false;
    };

    // `places` slots per service in the folder `dir` (made when missing).
    SharedPollPlaces(std::filesystem::path dir, std::size_t places);

    // Takes a free place of `service` at `now`, held at most `hold_at_most`
    // should it never be given back. The file's lock is waited for briefly
    // and not past `stopped`.
    base::Result<Taking> take(std::string_view service, Clock::time_point now, Clock::duration hold_at_most,
                              const std::function<bool()>& stopped = {});
    // Gives back the place `token` of `service`, free from `free_at`. A place
    // that outlived its bound and went to another is left to it. False when
    // the file's lock stayed held: the place is still held.
    base::Result<bool> give_back(std::string_view service, std::uint64_t token, Clock::time_point free_at,
                                 const std::function<bool()>& stopped = {});

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::size_t places_;
};

// The file of `service`'s places in its folder: its id as it is when it is
// a plain name, else in hex, so no id leads outside the folder.
std::string poll_places_file_name(std::string_view service);

}  // namespace quorvane::generation
