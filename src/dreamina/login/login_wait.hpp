#pragma once
// Following the headless QR-code login until the tool is usable or the
// attempt has clearly failed. The login process writes its log and QR image
// into the workspace; the wait reads them on every pass, asks the vendor about
// a pending device-code authorization and re-checks readiness.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::shell {
class Shell;
}

namespace quorvane::dreamina {

// What the login log and the QR image tell, read afresh on every call.
struct DreaminaLoginReaders {
    using Path = std::filesystem::path;
    std::function<std::optional<std::string>(const Path& workspace)> manual_login_page_url;
    std::function<std::optional<std::string>(const Path& workspace)> device_code;
    std::function<std::optional<std::uint64_t>(const Path& workspace)> poll_interval_ms;
    std::function<std::optional<Path>(const Path& workspace)> qr_file;
    std::function<std::optional<std::string>(const Path& workspace)> qr_data_url;
    std::function<bool(const Path& workspace)> success_marked;
    std::function<bool(const Path& workspace)> callback_port_conflict;
    std::function<std::optional<std::string>(const Path& workspace, const std::optional<std::string>& note)>
        progress_detail;
    std::function<std::optional<std::string>(const Path& workspace)> premium_membership_failure;
    std::function<std::string(const std::optional<std::string>& output)> checklogin_status_text;
    std::function<bool(std::string_view text)> device_code_invalid;
    std::function<bool(std::string_view text)> authorization_pending;
    std::function<std::string(const std::optional<std::string>& detail)> qr_render_timeout_text;
};

// The rest of the bridge as the login wait uses it; commands bind the real
// operations, tests put fakes in their place.
struct DreaminaLoginOperations {
    using Path = std::filesystem::path;
    DreaminaLoginReaders readers;
    std::function<DreaminaCliStatus(const Path& workspace, const DreaminaToolPaths& tools)> probe_readiness;
    std::function<base::Result<DreaminaCliActionResult>(const Path& workspace, const DreaminaToolPaths& tools)>
        start_login;
    std::function<base::Status(const Path& workspace, std::string_view marker)> append_marker;
};

inline constexpr std::chrono::seconds kLoginHardDeadline{300};
inline constexpr std::chrono::seconds kLoginQrDeadline{30};
inline constexpr std::chrono::seconds kLoginVerifyGrace{30};
inline constexpr int kMaxCallbackPortRestarts = 2;

struct DreaminaLoginWaitResult {
    DreaminaCliStatus status;
    bool timed_out = false;
};

// The spacing of the checklogin runs: the log's poll interval within 0.5 to
// 10 s, 1 s without one.
std::chrono::milliseconds checklogin_interval(std::optional<std::uint64_t> poll_interval_ms);
// 78 to 94 over the 300 s of the wait.
std::uint8_t waiting_progress(std::chrono::milliseconds since_start);
// 95 to 99 over the 30 s after a success marker.
std::uint8_t verifying_progress(std::chrono::milliseconds since_marker);

// The wait, over the context's clock and pause. It never fails: every ending
// is a status.
DreaminaLoginWaitResult wait_for_dreamina_login(const DreaminaContext& context, shell::Shell& shell,
                                                const DreaminaLoginOperations& operations,
                                                const std::filesystem::path& workspace, const DreaminaToolPaths& tools);

}  // namespace quorvane::dreamina
