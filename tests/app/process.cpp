/*
 * Prepares the surroundings in which the tests start a core, and reads back where it listens. The
 * folders made under a root and the environment built for that same root must agree, so a test
 * makes the folders first and then starts the child with the environment. Parsing the announcement
 * takes one line from the child's output and gives a default result when any part does not fit.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/ioctl.h>
#include <sys/wait.h>

namespace quorvane::app::testing {

// The length is given because the bytes include zeros, at which a plain C string would end.
const std::string kOnePixelPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff"
    "\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

void make_child_home(const std::filesystem::path& root) {
    for (const char* dir : {"home", "data", "tmp", "runtime"}) std::filesystem::create_directories(root / dir);
    // XDG_RUNTIME_DIR must be open to its owner alone, so the mode is replaced whatever the umask
    // left.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
}

const std::string kShortStopDrain = "QUORVANE_STOP_DRAIN_SECONDS=5";

std::vector<std::string> child_home_env(const std::filesystem::path& root) {
    std::vector<std::string> env{"HOME=" + (root / "home").string(),
                                 "XDG_DATA_HOME=" + (root / "data").string(),
                                 "TMPDIR=" + (root / "tmp").string(),
                                 "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                 "PATH=/usr/bin:/bin",
                                 "NO_COLOR=1",
                                 "QUORVANE_OPENER=/bin/true"};
    // The environment is built from scratch, so the blocking check a test
    // binary turns on for itself is passed on by hand: a core the tests start
    // aborts on a blocking call where nothing may block, as the test would.
    if (const char* check = std::getenv("QUORVANE_CHECK_BLOCKING"))
        env.push_back(std::string("QUORVANE_CHECK_BLOCKING=") + check);
    return env;
}

Bridge read_bridge(Child& child) {
    const auto line = child.read_line();
    constexpr std::string_view kPrefix = "Quorvane core running at http://127.0.0.1:";
    constexpr std::string_view kTokenMark = "/?token=";
    if (!line || !line->starts_with(kPrefix)) return {};
    const auto mark = line->find(kTokenMark);
    if (mark == std::string::npos) return {};
    // For ":8123/?token=ab..." this is "8123", the text between the prefix and the mark.
    const std::string port = line->substr(kPrefix.size(), mark - kPrefix.size());
    const std::string token = line->substr(mark + kTokenMark.size());
    const bool hex = token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Digits are checked before std::stoi, which throws on an empty text and would read "80x" as
    // 80.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || !hex) return {};
    return {"127.0.0.1", std::stoi(port), token};
}

}  // namespace quorvane::app::testing
