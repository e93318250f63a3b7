#include "file/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "codec/utf8.hpp"
#include "file/exclusive_file.hpp"
#include "file/writer_temporary.hpp"

namespace quorvane::file {

namespace fs = std::filesystem;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::uint64_t unix_ns_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

namespace {

std::unexpected<FileError> failed(FileStep step, int error_number = 0) {
    return std::unexpected(FileError{step, error_number});
}

}  // namespace

FileResult<void> remove_file_if_exists(const fs::path& path) {
    const base::ScopedBlockingCall blocking("a file operation");
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return failed(FileStep::Remove, errno);
}

std::string describe_remove_failure(const FileError& error, const fs::path& path) {
    return "Failed to remove " + base::lossy_utf8(path.native()) + ": " + error.text();
}

bool metadata_readable(const fs::path& path) {
    const base::ScopedBlockingCall blocking("a file operation");
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const fs::path& path) {
    const base::ScopedBlockingCall blocking("a file operation");
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool directory_has_entries(const fs::path& path) {
    const base::ScopedBlockingCall blocking("a file operation");
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    return it != fs::directory_iterator();
}

FileResult<void> write_all(int fd, std::string_view bytes) {
    const base::ScopedBlockingCall blocking("a file operation");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(FileStep::Write, errno);
        }
        if (n == 0) return failed(FileStep::Write, EIO);  // no progress: would loop forever
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

FileResult<void> read_pieces(int fd, const PieceTaker& take) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(FileStep::Read, errno);
        if (n == 0) return {};
        if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) return failed(FileStep::Abandoned);
    }
}

FileResult<void> copy_descriptor(int from_fd, int to_fd) {
    const base::ScopedBlockingCall blocking("a file operation");
    std::optional<FileError> write_error;
    auto copied = read_pieces(from_fd, [&](std::string_view piece) {
        auto written = write_all(to_fd, piece);
        if (!written) write_error = written.error();
        return written.has_value();
    });
    if (write_error) return std::unexpected(*write_error);
    return copied;
}

void sync_directory(const fs::path& dir) {
    const base::ScopedBlockingCall blocking("a file operation");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    const base::ScopedBlockingCall blocking("a file operation");
    return rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

FileResult<void> rename_no_replace_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
    const base::ScopedBlockingCall blocking("a file operation");
    if (::renameat2(from_dir_fd, from.c_str(), to_dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return failed(FileStep::Rename, err);
    // File systems without RENAME_NOREPLACE: an exclusive link, then unlink.
    if (::linkat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str(), 0) != 0) return failed(FileStep::Rename, errno);
    ::unlinkat(from_dir_fd, from.c_str(), 0);
    return {};
}

FileResult<FileDescriptor> open_regular_file_for_write_at(int dir_fd, const std::string& name, int extra_flags,
                                                          mode_t mode) {
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a
    // reader (and fails at once with ENXIO when there is none).
    FileDescriptor file(
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | extra_flags, mode));
    if (file.get() < 0) {
        if (errno == ENXIO) return failed(FileStep::NotRegularFile, ENXIO);
        return failed(FileStep::Open, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failed(FileStep::Open, errno);
    if (!S_ISREG(info.st_mode)) return failed(FileStep::NotRegularFile);
    // Writes to a regular file never block; the flag only mattered for the open.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

FileResult<FileDescriptor> open_regular_file_for_write(const fs::path& path, int extra_flags, mode_t mode) {
    return open_regular_file_for_write_at(AT_FDCWD, path.native(), extra_flags, mode);
}

bool names_a_file(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           codec::is_valid_utf8(name);
}

FileResult<void> replace_file_durably(const fs::path& target, std::string_view bytes) {
    const base::ScopedBlockingCall blocking("a file operation");
    return replace_file_durably(target, bytes, ReplaceOptions{});
}

namespace {

// The path a chain of symbolic links leads to (relative links read from the
// link's folder); the path itself when it is no link. ELOOP past 40 links.
FileResult<fs::path> final_link_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) return failed(FileStep::Open, ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return failed(FileStep::Open, ELOOP);
}

}  // namespace

FileResult<void> replace_file_durably(const fs::path& link_or_target, std::string_view bytes,
                                      const ReplaceOptions& options) {
    const base::ScopedBlockingCall blocking("a file operation");
    return replace_file_durably(link_or_target, options, [bytes](const ByteSink& sink) { return sink(bytes); });
}

namespace {

// Runs the producer into `fd`: its first write or sync error, or Abandoned
// when it gave up on its own.
FileResult<void> fill_from(int fd, const ByteProducer& produce) {
    DurableBodyFile body(fd);
    std::optional<FileError> write_error;
    const ByteSink sink = [&](std::string_view piece) {
        auto added = body.add(piece);
        if (!added) write_error = added.error();
        return added.has_value();
    };
    const bool finished = produce(sink);
    if (write_error) return std::unexpected(*write_error);
    if (!finished) return failed(FileStep::Abandoned);
    return body.finish();
}

// Copies the temporary file over a target that a rename could not replace.
FileResult<void> copy_over_at(int dir_fd, const std::string& temp, const std::string& name) {
    FileDescriptor from(::openat(dir_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return failed(FileStep::Rename, errno);
    auto to = open_regular_file_for_write_at(dir_fd, name, O_TRUNC, 0);
    if (!to && to.error().step == FileStep::Open) return failed(FileStep::Rename, to.error().error_number);
    RETURN_IF_ERROR(to);
    if (auto copied = copy_descriptor(from.get(), to->get()); !copied)
        return failed(FileStep::Rename, copied.error().error_number);
    if (::fsync(to->get()) != 0) return failed(FileStep::Rename, errno);
    if (auto closed = to->close(); !closed) return failed(FileStep::Rename, closed.error().error_number);
    return {};
}

// The bytes written straight into the target, for a folder where no
// temporary file may be made.
FileResult<void> write_in_place_at(int dir_fd, const std::string& name, mode_t mode, const ByteProducer& produce) {
    auto file = open_regular_file_for_write_at(dir_fd, name, O_CREAT | O_TRUNC, mode);
    if (!file && file.error().step == FileStep::Open) return failed(FileStep::Create, file.error().error_number);
    RETURN_IF_ERROR(file);
    RETURN_IF_ERROR(fill_from(file->get(), produce));
    return file->close();
}

}  // namespace

FileResult<void> replace_file_durably_at(int dir_fd, const std::string& name, const ReplaceOptions& options,
                                         const ByteProducer& produce) {
    const base::ScopedBlockingCall blocking("a file operation");
    if (!names_a_file(name)) return failed(FileStep::NoFileName);
    // The new file is private until it is complete, then takes the old file's
    // mode (when asked) or 0644.
    mode_t mode = static_cast<mode_t>(options.new_file_mode & 07777);
    struct stat existing {};
    const bool held = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // Only a regular file is replaced: a FIFO, socket or device at the name
    // stays as it is, and nothing is made beside it. (A folder fails the
    // rename on its own; a link is replaced itself, never written through.)
    if (held && (S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode) || S_ISCHR(existing.st_mode) ||
                 S_ISBLK(existing.st_mode)))
        return failed(FileStep::NotRegularFile);
    if (options.keep_target_mode && held && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
    // A writer killed mid-write left its temporary file beside the target.
    clear_dead_writer_temporaries_at(dir_fd, name);
    auto created = create_writer_temporary_at(dir_fd, name, 0600);
    if (!created) {
        const int err = created.error().error_number;
        if (created.error().step == FileStep::NoFreeName) return std::unexpected(created.error());
        if (options.in_place_when_no_temp && (err == EACCES || err == EPERM || err == EROFS))
            return write_in_place_at(dir_fd, name, mode, produce);
        return failed(FileStep::Create, err);
    }
    {  // `created` holds the lock until the temporary is renamed or removed
        const std::string& temp = created->name;
        FileDescriptor file = std::move(created->file);
        // Every way out but the rename below removes the temporary file, a
        // producer that throws included.
        struct TempRemover {
            int dir_fd;
            const std::string* name;
            ~TempRemover() {
                if (name != nullptr) ::unlinkat(dir_fd, name->c_str(), 0);
            }
        } remover{dir_fd, &temp};
        auto filled = fill_from(file.get(), produce);
        if (filled && ::fchmod(file.get(), mode) != 0) filled = failed(FileStep::Create, errno);
        if (filled) filled = file.close();
        RETURN_IF_ERROR(filled);
        if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0) {
            remover.name = nullptr;
            ::fsync(dir_fd);
            return {};
        }
        const int error = errno;
        if (struct stat st{}; ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return copy_over_at(dir_fd, temp, name);
        return failed(FileStep::Rename, error);
    }
}

FileResult<void> replace_file_durably(const fs::path& link_or_target, const ReplaceOptions& options,
                                      const ByteProducer& produce) {
    const base::ScopedBlockingCall blocking("a file operation");
    fs::path target = link_or_target;
    if (options.follow_target_link) {
        auto resolved = final_link_target(link_or_target);
        RETURN_IF_ERROR(resolved);
        target = std::move(*resolved);
    }
    const fs::path parent = target.parent_path();
    if (parent.empty()) return failed(FileStep::NoParentFolder);
    // Judged before any folder is made: "new/x.txt/" names a folder, and
    // must not leave "new/x.txt" created behind a failed write.
    const fs::path name = target.filename();
    if (!names_a_file(name.native())) return failed(FileStep::NoFileName);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failed(FileStep::CreateFolder, ec.value());
    FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may write in but not list is still a folder to replace in
    // (its entry table then goes unsynced).
    if (dir.get() < 0 && errno == EACCES)
        dir = FileDescriptor(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failed(FileStep::CreateFolder, errno);
    return replace_file_durably_at(dir.get(), name.native(), options, produce);
}

std::string describe_replace_failure(const FileError& failure, std::string_view label, const fs::path& target) {
    const std::string l(label);
    switch (failure.step) {
        case FileStep::NoParentFolder:
            return l + " target has no parent directory: " + base::lossy_utf8(target.native());
        case FileStep::CreateFolder: return "Failed to create " + l + " dir: " + failure.text();
        case FileStep::NoFileName: {
            std::string capital = l;
            if (!capital.empty() && capital[0] >= 'a' && capital[0] <= 'z')
                capital[0] = static_cast<char>(capital[0] - 32);
            return capital + " target has no valid file name: " + base::lossy_utf8(target.native());
        }
        case FileStep::Create: return "Failed to create temp " + l + " file: " + failure.text();
        case FileStep::NoFreeName: return "Failed to allocate temp " + l + " file after multiple attempts";
        case FileStep::Write:
        case FileStep::Close: return "Failed to write temp " + l + " file: " + failure.text();
        case FileStep::Sync: return "Failed to sync temp " + l + " file: " + failure.text();
        case FileStep::Rename: return "Failed to finalize " + l + " file: " + failure.text();
        case FileStep::Abandoned: return "Failed to write " + l + " file: the content was not complete";
        case FileStep::NotRegularFile: return "Failed to write " + l + " file: " + failure.text();
        case FileStep::Open:
        case FileStep::Read:
        case FileStep::TooLarge:
        case FileStep::Digest:
        case FileStep::Remove: break;  // not steps of a replacement
    }
    return {};
}

}  // namespace quorvane::file
