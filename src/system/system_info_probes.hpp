#pragma once
// The two probe sets behind the runtime system information: Windows asks its
// console programs (cmd, reg, netsh) by name; Linux reads os-release, the
// kernel release and the proxy environment.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_info.hpp"

namespace quorvane::system {

// The program's standard output trimmed; none when it cannot start, does not
// exit with 0 within `deadline`, writes no UTF-8 or nothing but blanks.
std::optional<std::string> run_hidden_command_output(const std::string& program, std::vector<std::string> args,
                                                     std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The version in the brackets of `ver`'s output, "Version" dropped;
// "unknown" without both brackets.
std::string os_version_from_ver_output(std::string_view output);
// The product name after the type word of the first "ProductName" line of a
// registry query; none when no line holds one.
std::optional<std::string> product_name_from_reg_output(std::string_view output);

// PRETTY_NAME, else NAME, of an os-release text, quotes and escapes removed.
std::optional<std::string> os_release_name(std::string_view os_release);

class WindowsSystemInfoProbes final : public SystemInfoProbes {
public:
    std::string os_name() override;
    std::string os_version() override;
    std::optional<std::string> environment_variable(std::string_view name) override;
    std::vector<std::string> proxy_setting_parts() override;
};

class LinuxSystemInfoProbes final : public SystemInfoProbes {
public:
    explicit LinuxSystemInfoProbes(std::vector<std::filesystem::path> os_release_files = {"/etc/os-release",
                                                                                          "/usr/lib/os-release"})
        : os_release_files_(std::move(os_release_files)) {}
    std::string os_name() override;
    std::string os_version() override;
    std::optional<std::string> environment_variable(std::string_view name) override;
    std::vector<std::string> proxy_setting_parts() override { return {}; }

private:
    std::vector<std::filesystem::path> os_release_files_;
};

}  // namespace quorvane::system
