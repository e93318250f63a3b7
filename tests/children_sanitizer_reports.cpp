// Linked into every test binary of the sanitizer build: a sanitizer report
// of a child the test starts (the core's own binary above all) goes to a
// file named after the test, kept in the build folder, where `make test`
// shows it. On the child's standard error it would be lost: most tests keep
// that in their own folder and remove it. This process parsed its options
// already, so its own reports still go to its standard error.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// "<binary>.<gtest filter>", in characters a file name keeps.
std::string test_name() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string name;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string arg = line.substr(start, end - start);
        if (start == 0) {
            name = arg.substr(arg.rfind('/') + 1);
        } else if (arg.starts_with("--gtest_filter=")) {
            name += "." + arg.substr(15);
        }
    }
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    return name.substr(0, 200);
}

void add_log_path(const char* variable, const std::string& path) {
    const char* now = std::getenv(variable);
    std::string options = now != nullptr && *now != '\0' ? std::string(now) + ":" : std::string();
    ::setenv(variable, (options + "log_path=" + path).c_str(), 1);
}

const bool reports_kept = [] {
    // A sanitizer that cannot open its log ends the child with no report.
    std::error_code ignored;
    std::filesystem::create_directories(QUORVANE_SANITIZER_REPORTS, ignored);
    const std::string path = std::string(QUORVANE_SANITIZER_REPORTS) + "/" + test_name();
    add_log_path("ASAN_OPTIONS", path);
    add_log_path("UBSAN_OPTIONS", path);
    return true;
}();

}  // namespace
