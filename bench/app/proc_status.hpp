#pragma once
// A field of a process's /proc status ("Threads:", "VmRSS:"), as the kernel
// writes it; "?" when the process or the field is gone.
#include <fstream>
#include <string>
#include <string_view>

#include <sys/types.h>

inline std::string status_field(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name)) return line.substr(name.size());
    return "?";
}
