// The runtime system information: summarising, masking, the environment
// part, and both probe sets (Windows against fake cmd, reg and netsh).
#include "system/system_info.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "net/network_policy.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"
#include "system/desktop_commands.hpp"
#include "system/system_info_probes.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using quorvane::test::ScopedEnv;
using quorvane::test::TempDir;
using quorvane::test::write_fake_executable;
using quorvane::test::write_file;

constexpr std::array<const char*, 8> kProxyNames{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                 "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(SummarizeCommandOutput, JoinsTrimmedLinesAndCutsByCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string summary;
    };
    const std::vector<Case> cases{
        {"lines joined", "  a  \r\n\r\n\tb\nc", 360, "a | b | c"},
        {"blank input", " \r\n \n", 360, ""},
        {"exactly the limit", std::string(360, 'x'), 360, std::string(360, 'x')},
        {"past the limit", std::string(400, 'x'), 360, std::string(360, 'x') + "...(400 chars)"},
        {"characters, not bytes", repeated("分", 300), 360, repeated("分", 300)},
        {"cut at a character", repeated("é", 5), 3, repeated("é", 3) + "...(5 chars)"},
        {"the joiners count", "ab\ncd", 6, "ab | c...(7 chars)"},
    };
    for (const Case& c : cases) EXPECT_EQ(summarize_command_output(c.text, c.limit), c.summary) << c.name;
}

TEST(SystemInfoParsing, VersionBuildAndProductName) {
    EXPECT_EQ(os_version_from_ver_output("\r\nMicrosoft Windows [Version 10.0.22631.4890]\r\n"), "10.0.22631.4890");
    EXPECT_EQ(os_version_from_ver_output("Microsoft Windows [ 10.0 ]"), "10.0");
    EXPECT_EQ(os_version_from_ver_output("Microsoft Windows [Versión 10.0.1]"), "Versión 10.0.1");
    EXPECT_EQ(os_version_from_ver_output("Microsoft Windows"), "unknown");
    EXPECT_EQ(os_version_from_ver_output("Microsoft Windows [10.0"), "unknown");

    EXPECT_EQ(os_build_from_version("10.0.22631.4890"), "22631");
    EXPECT_EQ(os_build_from_version("6.1.0-13-amd64"), "0-13-amd64");
    EXPECT_EQ(os_build_from_version("10.0"), "unknown");
    EXPECT_EQ(os_build_from_version("unknown"), "unknown");

    EXPECT_EQ(product_name_from_reg_output("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\r\n"
                                           "    ProductName    REG_SZ    Windows 10 Pro\r\n\r\n"),
              std::optional<std::string>("Windows 10 Pro"));
    EXPECT_EQ(product_name_from_reg_output("    ProductName    REG_EXPAND_SZ    Windows 11 Home  "),
              std::optional<std::string>("Windows 11 Home"));
    EXPECT_EQ(product_name_from_reg_output("ERROR: nothing here"), std::nullopt);
}

TEST(SystemInfoParsing, OsReleaseNames) {
    EXPECT_EQ(os_release_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              std::optional<std::string>("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(os_release_name("NAME='Fedora'\n"), std::optional<std::string>("Fedora"));
    EXPECT_EQ(os_release_name("PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n"),
              std::optional<std::string>("Say \"hi\" \\ $HOME"));
    EXPECT_EQ(os_release_name("ID=debian\n"), std::nullopt);
}

// Fakes that answer every probe; with a fake's body empty it fails.
class ProbeTest : public ::testing::Test {
protected:
    ProbeTest() {
        for (const char* name : kProxyNames) env.unset(name);
        env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    }
    void fake(std::string_view name, std::string_view body) { write_fake_executable(dir / "bin", name, body); }

    TempDir dir;
    ScopedEnv env;
};

TEST_F(ProbeTest, WindowsProbesAskTheConsolePrograms) {
    fake("cmd", "[ \"$*\" = '/C ver' ] || exit 9\nprintf '\\r\\nMicrosoft Windows [Version 10.0.22631.4890]\\r\\n'");
    fake("netsh",
         "[ \"$*\" = 'winhttp show proxy' ] || exit 9\n"
         "printf '\\r\\nCurrent WinHTTP proxy settings:\\r\\n\\r\\n    Proxy Server(s) :  "
         "http://me:pw@corp:80\\r\\n    Bypass List     :  (none)\\r\\n'");
    fake("reg",
         "case \"$*\" in\n"
         "*ProductName) printf '\\r\\nHKEY_LOCAL_MACHINE\\\\SOFTWARE\\r\\n    ProductName    REG_SZ    "
         "Windows 10 Pro\\r\\n' ;;\n"
         "*ProxyEnable) printf 'HKEY_CURRENT_USER\\\\Internet Settings\\r\\n    ProxyEnable    REG_DWORD    "
         "0x1\\r\\n' ;;\n"
         "*ProxyServer) printf '\\377\\376 not UTF-8' ;;\n"
         "*) echo 'ERROR: The system was unable to find the specified registry key or value.'; exit 1 ;;\n"
         "esac");
    env.set("HTTPS_PROXY", "  http://u:p@proxy:8080  ");
    env.set("no_proxy", "localhost");
    WindowsSystemInfoProbes probes;
    const RuntimeSystemInfo info = collect_runtime_system_info(probes);
    EXPECT_EQ(info.os_name, "Windows 10 Pro");
    EXPECT_EQ(info.os_version, "10.0.22631.4890");
    EXPECT_EQ(info.os_build, "22631");
    EXPECT_EQ(info.network_proxy_summary,
              "env=HTTPS_PROXY=http://***@proxy:8080, no_proxy=localhost; "
              "winhttp=Current WinHTTP proxy settings: | Proxy Server(s) :  http://***@corp:80 | Bypass List     :  "
              "(none); internet_settings_ProxyEnable=HKEY_CURRENT_USER\\Internet Settings | ProxyEnable    REG_DWORD  "
              "  0x1");
    EXPECT_EQ(info.runtime_network_policy_summary, net::runtime_network_policy_summary());
}

TEST_F(ProbeTest, WindowsProbesThatDoNotAnswerFallBack) {
    fake("cmd", "exit 1");
    fake("reg", "printf '   '");
    fake("netsh", "exit 0");
    WindowsSystemInfoProbes probes;
    const RuntimeSystemInfo info = collect_runtime_system_info(probes);
    EXPECT_EQ(info.os_name, "Windows");
    EXPECT_EQ(info.os_version, "unknown");
    EXPECT_EQ(info.os_build, "unknown");
    EXPECT_EQ(info.network_proxy_summary, "env=none");
}

TEST_F(ProbeTest, AHungProbeMeetsItsDeadline) {
    fake("slow", "exec sleep 30");
    EXPECT_EQ(run_hidden_command_output("slow", {"x"}, std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(ProbeTest, LinuxProbesReadOsReleaseAndTheKernel) {
    write_file(dir / "etc-os-release", "NAME=\"Quiet\"\n");
    write_file(dir / "usr-os-release", "PRETTY_NAME=\"Not used\"\n");
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        std::string os_name;
    };
    const std::vector<Case> cases{
        {"the first file, NAME without PRETTY_NAME", {dir / "etc-os-release", dir / "usr-os-release"}, "Quiet"},
        {"the second when the first is missing", {dir / "missing", dir / "usr-os-release"}, "Not used"},
        {"neither", {dir / "missing"}, "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxSystemInfoProbes probes(c.files);
        const RuntimeSystemInfo info = collect_runtime_system_info(probes);
        EXPECT_EQ(info.os_name, c.os_name);
        EXPECT_EQ(info.os_version, names.release);
        EXPECT_EQ(info.os_build, os_build_from_version(names.release));
        EXPECT_EQ(info.network_proxy_summary, "env=none");
    }
}

TEST_F(ProbeTest, EnvironmentPartNamesAreCaseSensitiveHere) {
    env.set("HTTP_PROXY", "http://a:b@one:1");
    env.set("http_proxy", "socks5h://c@two:2");
    env.set("ALL_PROXY", "   ");
    env.set("NO_PROXY", std::string(400, 'n'));
    LinuxSystemInfoProbes probes({dir / "missing"});
    const std::string joined =
        "HTTP_PROXY=http://***@one:1, NO_PROXY=" + std::string(400, 'n') + ", http_proxy=socks5h://***@two:2";
    EXPECT_EQ(environment_proxy_part(probes),
              "env=" + joined.substr(0, 360) + "...(" + std::to_string(joined.size()) + " chars)");
}

TEST_F(ProbeTest, TheCommandAnswersFiveFields) {
    env.set("https_proxy", "http://user:secret@proxy:3128");
    ipc::CommandHost host;
    register_desktop_integration_commands(host.registry);
    const test::CommandCalls calls(host.registry, host.shell);
    const codec::Json info = calls.ok("get_runtime_system_info");
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("osName", "osVersion", "osBuild", "networkProxySummary",
                                                      "runtimeNetworkPolicySummary"));
    EXPECT_EQ(info["networkProxySummary"], "env=https_proxy=http://***@proxy:3128");
    EXPECT_EQ(info["networkProxySummary"].get<std::string>().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::system
