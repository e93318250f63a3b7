/*
 * Finds the mount a path lies on by comparing its text with the mount points of
 * /proc/self/mountinfo. The MountTable constructor parses that text, and mount_of picks the
 * longest point that leads the path; the device-only lookups go through it. mount_device_of reads
 * the table anew at each call, while current_mount_of keeps one parsed table per process, under a
 * mutex together with the descriptor polled for changes, and does its lookup on a shared snapshot
 * after the lock is released.
 */
#include "file/mount_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include <sys/sysmacros.h>

#include "base/blocking.hpp"
#include "file/file_descriptor.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::file {
namespace {

// The table writes a blank, tab, newline or backslash in a mount point as
// a backslash and three octal digits.
std::string unescape_mount_point(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            unsigned value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
            // All three must be octal digits and the value must fit one byte: \040 gives 32, a
            // blank, while \09x stops at the 9 and \777 is 511, so both keep their backslash.
            if (error == std::errc() && end == digits.data() + digits.size() && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Whether `point` is `path` or a leading run of its parts.
bool lies_under(std::string_view path, std::string_view point) {
    // The root needs its own case: in /home the character after "/" is h, so the test for a part's
    // end below would turn it down.
    if (point == "/") return true;
    if (!path.starts_with(point)) return false;
    // Only whole parts count: /srv/ab starts with /srv/a but goes on with b, so it does not lie
    // under it.
    return path.size() == point.size() || path[point.size()] == '/';
}

}  // namespace

MountTable::MountTable(std::string_view mountinfo) {
    while (!mountinfo.empty()) {
        const auto line_end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, line_end);
        mountinfo = line_end == std::string_view::npos ? std::string_view() : mountinfo.substr(line_end + 1);
        // id parent major:minor root mount-point options ...
        std::string_view fields[5];
        std::size_t count = 0;
        while (count < 5 && !line.empty()) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto end = line.find(' ');
            fields[count++] = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        }
        if (count < 5) continue;
        const std::string_view numbers = fields[2];
        const auto colon = numbers.find(':');
        if (colon == std::string_view::npos) continue;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        const auto major_end = numbers.data() + colon;
        const auto minor_end = numbers.data() + numbers.size();
        if (std::from_chars(numbers.data(), major_end, major_number).ptr != major_end ||
            std::from_chars(major_end + 1, minor_end, minor_number).ptr != minor_end)
            continue;
        // Unescaped only after the split at blanks, since a blank in the name would otherwise cut
        // the field in two.
        std::string point = unescape_mount_point(fields[4]);
        if (point.empty() || point.front() != '/') continue;
        // The table's order must be kept, as mount_of lets the later of two equal points win. A
        // field of 0:52 is stored as makedev(0, 52).
        mounts_.push_back({std::move(point), makedev(major_number, minor_number)});
    }
}

MountTable MountTable::read() {
    const base::ScopedBlockingCall blocking("the mount table");
    auto table = read_regular_file("/proc/self/mountinfo", {.refuse_final_link = false});
    return table ? MountTable(*table) : MountTable();
}

std::uint64_t MountTable::device_of(const std::filesystem::path& absolute) const {
    return mount_of(absolute).device;
}

MountOf MountTable::mount_of(const std::filesystem::path& absolute) const {
    std::string path = absolute.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const Mount* best = nullptr;
    for (const Mount& mount : mounts_) {
        if (!lies_under(path, mount.point)) continue;
        // Longer wins; of equal ones the later, which covers the earlier.
        if (best != nullptr && mount.point.size() < best->point.size()) continue;
        // Matching points all lead the same path, so equal length means the same point. With /,
        // /srv and /srv/share in the table, /srv/share/a ends at the last, whatever their order.
        best = &mount;
    }
    if (best == nullptr) return {};
    return {best->device, best->point};
}

std::uint64_t mount_device_in(std::string_view mountinfo, const std::filesystem::path& absolute) {
    return MountTable(mountinfo).device_of(absolute);
}

std::uint64_t mount_device_of(const std::filesystem::path& absolute) {
    const base::ScopedBlockingCall blocking("the mount table");
    return MountTable::read().device_of(absolute);
}

namespace {

// This process's table and the descriptor the kernel marks when it changes
// (poll reports POLLPRI once per change).
struct CurrentTable {
    std::mutex mutex;
    FileDescriptor watch;
    std::shared_ptr<const MountTable> table;
};

CurrentTable& current_table() {
    // Never deleted, so a thread that still asks while the process exits finds the mutex and the
    // table intact.
    static auto* table = new CurrentTable;  // asked until the process ends
    return *table;
}

// The table's text, read from procfs without a file system in the way.
std::string read_mountinfo(int fd) {
    std::string text;
    char buffer[16384];
    for (off_t offset = 0;;) {
        // pread with its own offset leaves the descriptor's position alone, so each reread starts
        // at the top of the table.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

}  // namespace

MountOf current_mount_of(const std::filesystem::path& path) {
    const base::ScopedAllowBlocking procfs("the mount table lives in procfs, which answers from memory");
    std::shared_ptr<const MountTable> table;
    {
        CurrentTable& current = current_table();
        std::lock_guard lock(current.mutex);
        // Kept open because the kernel tracks changes per open descriptor; a failed open is tried
        // again at the next call.
        if (current.watch.get() < 0)
            current.watch = FileDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        bool changed = !current.table;
        if (current.watch.get() >= 0) {
            pollfd watched{current.watch.get(), POLLPRI, 0};
            // A zero timeout asks without waiting. The poll uses up the mark, so it has to come
            // before the read: a change that arrives during the read is marked anew and makes the
            // next call read again.
            if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLPRI | POLLERR)) != 0) changed = true;
        }
        if (changed && current.watch.get() >= 0)
            current.table = std::make_shared<const MountTable>(read_mountinfo(current.watch.get()));
        // The copied pointer keeps this table alive even if another thread installs a newer one
        // during the unlocked lookup.
        table = current.table;
    }
    if (!table) return {};
    std::error_code ignored;
    // Text only: `absolute` joins the working folder's name, it looks nothing up.
    return table->mount_of(path.is_absolute() ? path : std::filesystem::absolute(path, ignored));
}

}  // namespace quorvane::file
