#include "file/writer_temporary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/file_name.hpp"
#include "file/exclusive_file.hpp"

namespace quorvane::file {

namespace {

constexpr int kNameAttempts = 24;
constexpr std::size_t kUniqueDigits = 16;
static_assert(kWriterTemporaryMarker.size() + kUniqueDigits == base::kWriterTemporaryNameBytes,
              "names bounded for a durable replace leave room for its temporary");
constexpr std::array<std::string_view, 3> kSideFileSuffixes{"-journal", "-wal", "-shm"};

std::string unique_digits() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint64_t> counter = 0;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        value = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits(kUniqueDigits, '0');
    for (std::size_t i = 0; i < kUniqueDigits; ++i) digits[i] = kHex[(value >> (4 * i)) & 0xf];
    return digits;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the entry `entry` of `dir_fd` is the file `fd` has open.
bool names_open_file(int dir_fd, const std::string& entry, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::fstatat(dir_fd, entry.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
           same_file(by_name, by_fd);
}

// The length of the temporary's own name within `entry` when `entry` is a
// temporary of ours for `name` (any name when empty) or one of its side
// files.
std::optional<std::size_t> temporary_length(std::string_view entry, std::string_view name) {
    std::size_t marker = 0;
    if (name.empty()) {
        marker = entry.rfind(kWriterTemporaryMarker);
        if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    } else {
        if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(kWriterTemporaryMarker))
            return std::nullopt;
        marker = name.size();
    }
    const std::size_t digits = marker + kWriterTemporaryMarker.size();
    if (entry.size() < digits + kUniqueDigits) return std::nullopt;
    if (entry.substr(digits, kUniqueDigits).find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    const std::size_t length = digits + kUniqueDigits;
    const std::string_view rest = entry.substr(length);
    if (rest.empty()) return length;
    for (std::string_view suffix : kSideFileSuffixes) {
        if (rest == suffix) return length;
    }
    return std::nullopt;
}

// Removes the temporary `temp` when no writer holds its lock: the lock is
// taken on the very file the name leads to, which is then still the one
// named when its side files and name go.
void remove_if_dead(int dir_fd, const std::string& temp) {
    FileDescriptor fd(::openat(dir_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    // Closing this descriptor drops the POSIX locks this process holds on
    // the file (SQLite's, while it writes a temporary of ours): no other
    // connection ever uses a temporary, so none relies on them.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer lives
    if (!names_open_file(dir_fd, temp, fd.get())) return;
    for (std::string_view suffix : kSideFileSuffixes) ::unlinkat(dir_fd, (temp + std::string(suffix)).c_str(), 0);
    ::unlinkat(dir_fd, temp.c_str(), 0);
}

// The entries of `dir`, best effort.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().native());
    return names;
}

}  // namespace

bool is_writer_temporary_name(std::string_view entry, std::string_view name) {
    return temporary_length(entry, name).has_value();
}

FileResult<WriterTemporary> create_writer_temporary_at(int dir_fd, std::string_view name, mode_t mode) {
    const base::ScopedBlockingCall blocking("a writer temporary");
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string temp = std::string(name) + std::string(kWriterTemporaryMarker) + unique_digits();
        auto created = create_exclusive_file_at(dir_fd, temp, mode);
        if (!created) {
            if (created.error().error_number == EEXIST) continue;
            return std::unexpected(created.error());
        }
        // Between the create and the lock a clearer may have taken the
        // lock and removed the name: that file is given up for a new one.
        // A folder whose file system has no flock keeps its temporaries
        // unlocked, and then no clearer can remove them either.
        if (::flock(created->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        if (!names_open_file(dir_fd, temp, created->get())) continue;
        FileDescriptor lock(::fcntl(created->get(), F_DUPFD_CLOEXEC, 0));
        if (lock.get() < 0) {
            const int err = errno;
            ::unlinkat(dir_fd, temp.c_str(), 0);
            return std::unexpected(FileError{FileStep::Create, err});
        }
        return WriterTemporary{std::move(temp), std::move(*created), std::move(lock)};
    }
    return std::unexpected(FileError{FileStep::NoFreeName, 0});
}

FileResult<WriterTemporary> create_writer_temporary(const std::filesystem::path& target, mode_t mode) {
    const base::ScopedBlockingCall blocking("a writer temporary");
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    FileDescriptor dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(FileError{FileStep::Create, errno});
    return create_writer_temporary_at(dir.get(), target.filename().native(), mode);
}

void clear_dead_writer_temporaries_at(int dir_fd, std::string_view name) {
    const base::ScopedBlockingCall blocking("a writer temporary");
    // Listed through a descriptor of its own: the caller's may be O_PATH
    // (a folder we may write in but not list), and then nothing is listed.
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> temporaries;
    std::vector<std::pair<std::string, std::string>> side_files;  // (side file, its temporary)
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name(entry->d_name);
        const auto length = temporary_length(entry_name, name);
        if (!length) continue;
        if (*length == entry_name.size())
            temporaries.emplace_back(entry_name);
        else
            side_files.emplace_back(entry_name, entry_name.substr(0, *length));
    }
    ::closedir(listing);
    for (const std::string& temp : temporaries) remove_if_dead(dir_fd, temp);
    // A side file outlives its temporary only when its writer died between
    // the two removals; no writer makes that temporary's name again.
    for (const auto& [side_file, temp] : side_files) {
        struct stat info {};
        if (::fstatat(dir_fd, temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            ::unlinkat(dir_fd, side_file.c_str(), 0);
    }
}

void clear_dead_writer_temporaries(const std::filesystem::path& dir, std::string_view name) {
    const base::ScopedBlockingCall blocking("a writer temporary");
    FileDescriptor fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return;
    clear_dead_writer_temporaries_at(fd.get(), name);
}

WriterMarker::WriterMarker(std::filesystem::path path, WriterTemporary held)
    : path_(std::move(path)), held_(std::move(held)) {}

WriterMarker::WriterMarker(WriterMarker&& other) noexcept
    : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}

WriterMarker::~WriterMarker() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
}

FileResult<WriterMarker> WriterMarker::create(const std::filesystem::path& dir, std::string_view owner) {
    auto held = create_writer_temporary(dir / std::string(owner), 0600);
    if (!held) return std::unexpected(held.error());
    std::filesystem::path path = dir / held->name;
    return WriterMarker(std::move(path), std::move(*held));
}

void clear_dead_marked_entries(const std::filesystem::path& dir, const MarkedEntryOwner& owner_of) {
    const base::ScopedBlockingCall blocking("a writer temporary");
    clear_dead_writer_temporaries(dir);
    std::vector<std::pair<std::string, std::string>> claimed;  // (entry, its work)
    for (const std::string& entry : folder_entries(dir)) {
        if (temporary_length(entry, {})) continue;
        if (auto owner = owner_of(entry)) claimed.emplace_back(entry, std::move(*owner));
    }
    if (claimed.empty()) return;
    // A work makes its marker before its entries, so an entry listed above
    // whose work lives has that work's marker in this second listing.
    std::set<std::string, std::less<>> live;
    for (const std::string& entry : folder_entries(dir)) {
        const auto length = temporary_length(entry, {});
        if (!length || *length != entry.size()) continue;
        live.insert(entry.substr(0, *length - kUniqueDigits - kWriterTemporaryMarker.size()));
    }
    for (const auto& [entry, owner] : claimed) {
        if (live.contains(owner)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(dir / entry, ignored);
    }
}

}  // namespace quorvane::file
