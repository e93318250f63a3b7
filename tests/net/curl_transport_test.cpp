#include "net/curl_transport.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "net/http_client.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_identity.hpp"

namespace quorvane::net::curl_transport_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-pipe-only-key-9";

// Looks for the key in every file under the curl folder while it runs, keeps
// what its --config gave, and can hold on (HOLD) to be killed mid-run.
constexpr std::string_view kFakeCurl = R"(
here=$(dirname "$0")
cfg=
while [ $# -gt 0 ]; do
  case "$1" in --config) cfg=$2; shift;; esac; shift
done
cat "$cfg" > "$here/config.seen"
grep -rl "sk-pipe-only-key-9" "$TMPDIR/quorvane" > "$here/files.with.key" 2>/dev/null
echo "$cfg" > "$here/config.arg"
touch "$here/started"
[ -f "$here/HOLD" ] && sleep 30
printf 200
)";

class CurlTransportTest : public ::testing::Test {
protected:
    CurlTransportTest() : fake(env.root() / "bin", "curl", kFakeCurl) {
        programs.use(fake.path());
        EXPECT_TRUE(store_runtime_network_policy({}));
    }

    static CurlRunRequest request() {
        CurlRunRequest run;
        run.args = {CurlArg::url("https://gw.example/v1/x"),
                    CurlArg::secret_header("Authorization: Bearer " + std::string(kKey))};
        run.max_time_secs = 30;
        return run;
    }
    std::string seen(const std::string& name) const { return test::read_file(env.root() / "bin" / name); }
    fs::path curl_root() const { return env.tmp() / "quorvane/curl"; }

    test::IsolatedEnvironment env;
    test::RecordingExecutable fake;
    test::ScopedPath programs;
};

// The key reaches curl through a pipe: no file under the temporary folder
// ever holds it, not even while curl runs.
TEST_F(CurlTransportTest, TheConfigComesThroughAPipeAndNeverTouchesTheDisk) {
    auto ran = run_curl(request());
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->stdout_bytes, "200");
    EXPECT_EQ(seen("config.seen"), "header = \"Authorization: Bearer sk-pipe-only-key-9\"\n");
    EXPECT_EQ(seen("config.arg"), "/dev/fd/3\n");
    EXPECT_EQ(seen("files.with.key"), "");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    for (const std::string& arg : calls[0]) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
}

// A process killed mid-run leaves its run folder; the next start removes
// that, and loose files of older runs, but never a live process's folder.
TEST_F(CurlTransportTest, StartUpRemovesWhatDeadRunsLeftBehind) {
    test::write_file(env.root() / "bin/HOLD", "");
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        (void)run_curl(request());
        ::_exit(0);
    }
    for (int i = 0; i < 500 && !fs::exists(env.root() / "bin/started"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(env.root() / "bin/started"));
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);

    // What the killed run left: its folder (with a request body) and a loose
    // config file of an older version.
    fs::path left;
    for (const auto& entry : fs::directory_iterator(curl_root()))
        if (entry.path().filename().string().starts_with("run-" + std::to_string(holder) + "-")) left = entry.path();
    ASSERT_FALSE(left.empty());
    test::write_file(left / "nimbrella-request.json", "{}");
    test::write_file(curl_root() / "quorvane-curl-config-old.txt", "header = \"Authorization: Bearer old\"\n");
    const fs::path mine = curl_temp_dir().value();
    test::write_file(mine / "in-use.json", "{}");

    EXPECT_EQ(remove_stale_curl_files(), 2u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(curl_root() / "quorvane-curl-config-old.txt"));
    EXPECT_TRUE(fs::exists(mine / "in-use.json"));
    EXPECT_EQ(remove_stale_curl_files(), 0u);
}

// The real curl against a service that sends its headers (or a few bytes)
// and then nothing: the idle limit ends the run long before --max-time, in
// the words every caller takes for a time-out.
TEST_F(CurlTransportTest, AStalledAnswerEndsAfterTheIdleTimeOut) {
    programs.reset();
    test::FakeHttpServer stalled;
    stalled.on("GET", "/quiet", test::Reply::stall());
    stalled.on("GET", "/drip", test::Reply::text(std::string(100, 'x')).stall_after(10));
    for (const char* path : {"/quiet", "/drip"}) {
        SCOPED_TRACE(path);
        CurlRunRequest run;
        run.args = {CurlArg::plain("-sS"), CurlArg::url(stalled.url(path))};
        run.max_time_secs = 60;
        run.idle_timeout_secs = 1;
        auto ran = run_curl(run);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->end, process::RunResult::End::Exited);
        EXPECT_EQ(ran->code, 28);
        EXPECT_TRUE(ran->stderr_bytes.starts_with("operation timed out: Operation too slow")) << ran->stderr_bytes;
    }
}

// Both roads trust exactly the same certificates: the names through which
// curl (or OpenSSL) would trust a certificate of the environment's choosing
// sway neither the HTTP client nor the curl child, and the extra CA is
// trusted by both. No request reaches a service neither trusts.
TEST_F(CurlTransportTest, BothRoadsTrustTheSameCertificatesWhateverTheEnvironment) {
    programs.reset();
    test::FakeHttpServer service{test::ServerOptions{.tls = true}};
    service.on("GET", "/v1/x", test::Reply::text("reached"));
    const auto send_in_process = [&]() -> HttpResult<HttpResponse> {
        auto client = build_provider_http_client(NetworkTrafficClass::Ai);
        if (!client) return std::unexpected(HttpError{HttpErrorKind::Configuration, client.error()});
        HttpRequest request;
        request.url = service.url("/v1/x");
        return client->send(request);
    };
    const auto send_by_curl = [&] {
        CurlRunRequest run;
        run.args = {CurlArg::plain("-sS"), CurlArg::url(service.url("/v1/x"))};
        run.max_time_secs = 60;
        auto ran = run_curl(run);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : process::RunResult{};
    };

    const auto swaying = test::ca_trusting_variables(service.ca_file(), env.root());
    for (const auto& [name, value] : swaying) {
        SCOPED_TRACE(name);
        test::ScopedEnv scoped;
        for (const auto& other : swaying) scoped.unset(other.first);
        scoped.set(name, value);
        auto answer = send_in_process();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code(), "connect") << answer.error().message;
        const process::RunResult curl = send_by_curl();
        EXPECT_EQ(curl.end, process::RunResult::End::Exited);
        EXPECT_EQ(curl.code, 60) << curl.stderr_bytes;  // the peer's certificate cannot be verified
    }
    EXPECT_EQ(service.request_count(), 0u);

    // The extra CA is trusted on both roads alike.
    ServiceEnvironment trusting;
    trusting.extra_ca_file = service.ca_file();
    install_service_environment(std::move(trusting));
    auto answer = send_in_process();
    const process::RunResult curl = send_by_curl();
    install_service_environment({});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "reached");
    EXPECT_EQ(curl.code, 0) << curl.stderr_bytes;
    EXPECT_EQ(curl.stdout_bytes, "reached");
    EXPECT_EQ(service.request_count(), 2u);
}

}  // namespace
}  // namespace quorvane::net::curl_transport_test
