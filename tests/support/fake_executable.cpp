/*
 * Writes scripts into test folders, reads back the calls that recording ones logged, and steers
 * PATH so that programs started by bare name resolve to them. The fakes share one writer, which
 * fills a staging file and renames it into place. A recording fake has a shell line in front of
 * its body that appends to a log beside it, and calls() parses that log.
 */
#include "support/fake_executable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvane::test {

namespace {

// Single quotes for a /bin/sh word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped
            // quote and opens again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

}  // namespace

std::filesystem::path write_fake_executable(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view body) {
    return write_executable_script(dir, name, "#!/bin/sh\n" + std::string(body) + "\n");
}

std::filesystem::path write_executable_script(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view content) {
    std::filesystem::create_directories(dir);
    const auto target = dir / name;
    // The staging file lies in the target's own folder because a rename is atomic only within one
    // file system.
    const auto staging = dir / ("." + std::string(name) + ".writing");
    // The umask can take bits away from the mode given here, so fchmod sets 0755 again once the
    // content is written.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + staging.string());
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the data, so the loop goes on from `done`.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept first, since close() may change errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "write " + staging.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0755);
    ::close(fd);
    std::filesystem::rename(staging, target);
    return target;
}

RecordingExecutable::RecordingExecutable(const std::filesystem::path& dir, std::string_view name, std::string_view body)
    : log_(dir / ("." + std::string(name) + ".calls")) {
    // Each call appends its argument count and then each argument, all
    // NUL-terminated, so arguments with newlines survive. One printf makes
    // one appending write, so calls running at once do not interleave.
    const std::string record = "printf '%s\\0' \"$#\" \"$@\" >> " + shell_quote(log_.string()) + "\n";
    // The record line runs before the body, so a body that exits early or fails is still logged.
    // The log is not cleared here: a second object with the same folder and name carries it on.
    path_ = write_fake_executable(dir, name, record + std::string(body));
}

std::vector<std::vector<std::string>> RecordingExecutable::calls() const {
    std::vector<std::vector<std::string>> out;
    // The first call creates the log, so no file means no calls.
    if (!std::filesystem::exists(log_)) return out;
    const std::string data = read_file(log_);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < data.size()) {
        const auto end = data.find('\0', start);
        if (end == std::string::npos) break;
        fields.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    // A call with the arguments -q and x is logged as the fields 2, -q, x: the count is read, the
    // next two fields become one entry, and i moves to 3. A call without arguments is the single
    // field 0 and gives an empty entry.
    for (std::size_t i = 0; i < fields.size();) {
        const auto count = static_cast<std::size_t>(std::stoul(fields[i]));
        ++i;
        // A record with fewer fields than its count ends the parse instead of reading past the
        // end.
        if (i + count > fields.size()) break;
        out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + count));
        i += count;
    }
    return out;
}

ScopedPath::ScopedPath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-path-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    empty_folder_ = pattern;
    // Left empty when PATH was not set at all, so that reset() unsets it rather than setting it to
    // nothing.
    if (const char* path = std::getenv("PATH")) saved_ = path;
}

ScopedPath::~ScopedPath() {
    reset();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(empty_folder_, ignored);
}

void ScopedPath::set(const std::string& path) {
    ::setenv("PATH", path.c_str(), 1);
}

void ScopedPath::use(const std::filesystem::path& program) {
    // Made absolute so that the entry still holds after a change of working folder.
    std::string path = std::filesystem::absolute(program).parent_path().string();
    // Builds on the saved PATH, not the current one, so repeated calls do not pile up folders. An
    // empty PATH is not appended, since an empty entry would mean the working folder.
    if (saved_ && !saved_->empty()) path += ":" + *saved_;
    set(path);
}

void ScopedPath::find_nothing() {
    set(empty_folder_.string());
}

void ScopedPath::reset() {
    if (saved_) {
        set(*saved_);
    } else {
        ::unsetenv("PATH");
    }
}

std::vector<std::string> curl_args_after_q(std::vector<std::string> call) {
    // EXPECT does not end the function, so a call without -q marks the test failed and comes back
    // unchanged.
    EXPECT_TRUE(!call.empty() && call.front() == "-q") << "curl was not started with -q first";
    if (!call.empty() && call.front() == "-q") call.erase(call.begin());
    return call;
}

}  // namespace quorvane::test
