#pragma once
// Fake stand-ins for outside programs (ffmpeg, curl, python3, ...): small
// /bin/sh scripts written into a test folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::test {

// Writes `dir/name` as "#!/bin/sh" followed by `body`, mode 0755, and returns
// its path. The file is written through a close-on-exec descriptor and
// renamed into place, so a child forked meanwhile cannot hold it open for
// writing (which would make exec fail with "Text file busy").
std::filesystem::path write_fake_executable(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view body);

// The same for a whole script whose first line names its interpreter.
std::filesystem::path write_executable_script(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view content);

// A fake that also records every call's arguments before running `body`.
class RecordingExecutable {
public:
    RecordingExecutable(const std::filesystem::path& dir, std::string_view name, std::string_view body);

    const std::filesystem::path& path() const { return path_; }
    // One entry per call, each the call's arguments (argv[1..]) in order.
    std::vector<std::vector<std::string>> calls() const;

private:
    std::filesystem::path path_;
    std::filesystem::path log_;
};

// A curl call's arguments after the "-q" that must lead every curl run (so
// curl reads no configuration file of the user's); a call that does not
// begin with it fails the test.
std::vector<std::string> curl_args_after_q(std::vector<std::string> call);

// The product finds a program given by its bare name ("curl") on PATH, so a
// test puts the folder of its fake first there. PATH is put back when this
// goes. Environment changes are process-wide: use it on the test's own thread.
class ScopedPath {
public:
    ScopedPath();
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

    // `program`'s folder comes first, so it is the one found by its file name.
    void use(const std::filesystem::path& program);
    // No program is found at all: PATH names only an empty folder.
    void find_nothing();
    // The PATH this began with.
    void reset();

private:
    void set(const std::string& path);

    std::filesystem::path empty_folder_;
    std::optional<std::string> saved_;
};

}  // namespace quorvane::test
