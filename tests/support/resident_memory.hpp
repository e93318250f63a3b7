#pragma once
// The resident memory of this process from /proc/self/status, for tests
// that bound what one operation adds at its peak.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace quorvane::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
inline long status_kib(std::string_view field) {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    const std::size_t at = text.find(std::string(field) + ":");
    if (at == std::string::npos) return -1;
    return std::stol(text.substr(at + field.size() + 1));
}

// The resident size now, once the peak (VmHWM) is set back to it; -1 when
// the kernel cannot set it back.
inline long resident_kib_after_resetting_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool reset = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return reset ? status_kib("VmRSS") : -1;
}

// The peak resident size since the last reset.
inline long peak_resident_kib() {
    return status_kib("VmHWM");
}

}  // namespace quorvane::test
