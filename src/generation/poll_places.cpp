/*
 * Limits how many holders a service can have at once across processes that share a folder, using
 * one small file of fixed-size slots per service. Taking a place and giving it back both go
 * through LockedPlaces::open, which locks the file and reads its slots; a change is written back
 * before the lock goes. A slot is free by time, not by a flag: take stamps the latest moment it
 * may stay held, and give_back replaces that with the caller's moment. A holder that never gives
 * back therefore loses its slot once the stamp passes. A lock that can't be had in time is an
 * ordinary answer, not an error.
 */
#include "generation/poll_places.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_lock.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::generation {
namespace {

namespace fs = std::filesystem;
using Clock = SharedPollPlaces::Clock;

// Every holder keeps the lock for one read and write: a lock held longer is
// a stopped or stalled holder, and this service waits for a later look.
constexpr std::chrono::milliseconds kLockPatience{50};
// Counted from the caller's `now`, which is read before the wait for the lock: after a full 50 ms
// of patience, about 150 ms of this pause remain.
constexpr std::chrono::milliseconds kLockedOutPause{200};

// One slot on disk: when it frees (monotonic nanoseconds) and who holds it.
struct Slot {
    std::int64_t free_at = 0;
    std::uint64_t token = 0;
};
// Slots go to and from the file as raw memory, so this layout is the file format: two 8-byte
// fields, no padding. Slot i sits at byte 16 * i.
static_assert(sizeof(Slot) == 16);

// The count since the clock's epoch is what processes compare through the file, so they must share
// that clock. A restart sets it back, which take allows for.
std::int64_t nanos(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Clock::time_point from_nanos(std::int64_t at) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

// Tokens unlike any other process's: a random start, then counted.
std::uint64_t next_token() {
    // The start is made odd and the step is 2, so a token stays odd even when the counter wraps.
    // It can never be 0, the token of a zeroed slot and of a refused Taking.
    static std::atomic<std::uint64_t> next{[] {
        std::random_device random;
        return (static_cast<std::uint64_t>(random()) << 32 | random()) | 1;
    }()};
    return next.fetch_add(2);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The service's file, locked for the caller, with its slots.
class LockedPlaces {
public:
    // Nothing when another holder keeps the lock past the patience, or at a
    // stop: the caller looks again later.
    static base::Result<std::optional<LockedPlaces>> open(const fs::path& dir, std::string_view service,
                                                          std::size_t places, const std::function<bool()>& stopped) {
        // EEXIST is success here and for the file below: another process may have made it first.
        if (auto made = file::make_folder(dir, 0700); !made && made.error().error_number != EEXIST)
            return base::fail(fmt::format("Failed to make the poll places folder: {}",
                                          base::os_error_text(made.error().error_number)));
        const fs::path path = dir / poll_places_file_name(service);
        LockedPlaces locked;
        locked.path_ = path;
        // Made once, never removed: the read-only handle carries the lock.
        if (auto made = file::create_exclusive_file(path, 0600); !made && made.error().error_number != EEXIST)
            return base::fail(
                fmt::format("Failed to make the poll places file: {}", base::os_error_text(made.error().error_number)));
        auto opened = file::open_regular_file(path);
        if (!opened)
            return base::fail(fmt::format("Failed to open the poll places file: {}",
                                          base::os_error_text(opened.error().error_number)));
        locked.fd_ = std::move(opened->fd);
        const file::LockTaking taken = file::lock_file(locked.fd_.get(), file::LockKind::Exclusive,
                                                       SharedPollPlaces::Clock::now() + kLockPatience, stopped);
        // A real error has to be told apart before the next test, which turns the remaining
        // refusals into an empty answer.
        if (taken.outcome == file::LockTaking::Outcome::Failed)
            return base::fail(
                fmt::format("Failed to lock the poll places file: {}", base::os_error_text(taken.error_number)));
        if (!taken) return std::optional<LockedPlaces>();
        // A short or new file reads as free slots.
        locked.slots_.resize(places);
        const ssize_t got = ::pread(locked.fd_.get(), locked.slots_.data(), places * sizeof(Slot), 0);
        if (got < 0)
            return base::fail(fmt::format("Failed to read the poll places file: {}", base::os_error_text(errno)));
        // With 3 places and a 16-byte file, the last 32 bytes are zeroed; a free_at of 0 lies in
        // the past, so those two slots can be taken.
        if (static_cast<std::size_t>(got) < places * sizeof(Slot))
            std::memset(reinterpret_cast<char*>(locked.slots_.data()) + got, 0, places * sizeof(Slot) - got);
        return std::optional<LockedPlaces>(std::move(locked));
    }

    std::vector<Slot>& slots() { return slots_; }

    // Written through a descriptor of its own: the locked one may be read-only.
    base::Result<void> write() {
        auto out = file::open_regular_file_for_write(path_, 0, 0600);
        if (!out)
            return base::fail(
                fmt::format("Failed to write the poll places file: {}", base::os_error_text(out.error().error_number)));
        // The whole array is written back, not just the changed slot. This loses no other holder's
        // change because the lock has been held since the read.
        const std::size_t bytes = slots_.size() * sizeof(Slot);
        if (::pwrite(out->get(), slots_.data(), bytes, 0) != static_cast<ssize_t>(bytes))
            return base::fail(fmt::format("Failed to write the poll places file: {}", base::os_error_text(errno)));
        return {};
    }

private:
    // Private, so callers get an object from open only once its lock is taken.
    LockedPlaces() = default;
    fs::path path_;
    file::FileDescriptor fd_;
    std::vector<Slot> slots_;
};

}  // namespace

// Any other name is spelled in hex: "a.b" becomes "612e62.hex.places". A plain name can't contain
// a dot, so the two forms never collide.
std::string poll_places_file_name(std::string_view service) {
    if (is_plain_name(service)) return std::string(service) + ".places";
    std::string hex;
    for (const unsigned char c : service) hex += fmt::format("{:02x}", c);
    return hex + ".hex.places";
}

SharedPollPlaces::SharedPollPlaces(std::filesystem::path dir, std::size_t places)
    : dir_(std::move(dir)), places_(places) {}

base::Result<SharedPollPlaces::Taking> SharedPollPlaces::take(std::string_view service, Clock::time_point now,
                                                              Clock::duration hold_at_most,
                                                              const std::function<bool()>& stopped) {
    ASSIGN_OR_RETURN(std::optional<LockedPlaces> opened, LockedPlaces::open(dir_, service, places_, stopped));
    // The last field tells a lock-out from a file whose slots are all held.
    if (!opened) return Taking{false, 0, now + kLockedOutPause, true};
    LockedPlaces& locked = *opened;
    const std::int64_t at = nanos(now);
    // Later than any bound: a slot from before the machine last started.
    const std::int64_t stale = nanos(now + hold_at_most + std::chrono::seconds(1));
    std::int64_t first_free = std::numeric_limits<std::int64_t>::max();
    for (Slot& slot : locked.slots()) {
        // With now at 100 s and a hold of 30 s, a slot is taken if it frees at or before 100 s, or
        // after 131 s. Callers sharing a service must therefore use nearly equal holds, or one
        // reads another's live slot as stale.
        if (slot.free_at <= at || slot.free_at > stale) {
            slot = {nanos(now + hold_at_most), next_token()};
            RETURN_IF_ERROR(locked.write());
            return Taking{true, slot.token, {}};
        }
        first_free = std::min(first_free, slot.free_at);
    }
    // All slots are held: the earliest free_at is when another look can first succeed.
    return Taking{false, 0, from_nanos(first_free)};
}

base::Result<bool> SharedPollPlaces::give_back(std::string_view service, std::uint64_t token, Clock::time_point free_at,
                                               const std::function<bool()>& stopped) {
    ASSIGN_OR_RETURN(std::optional<LockedPlaces> opened, LockedPlaces::open(dir_, service, places_, stopped));
    // False means nothing was changed and the caller may try again; otherwise the slot frees at
    // the time take stamped.
    if (!opened) return false;
    for (Slot& slot : opened->slots()) {
        if (slot.token != token) continue;
        // The token stays in the slot, and a `free_at` in the future keeps the place closed until
        // then.
        slot.free_at = nanos(free_at);
        RETURN_IF_ERROR(opened->write());
        return true;
    }
    // No slot has the token: the hold ran out and another taker replaced it, so there is nothing
    // left to give back.
    return true;
}

}  // namespace quorvane::generation
