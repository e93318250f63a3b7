#pragma once
// Following the headless login through its log and QR image: every reader
// re-reads the files, nothing is held between calls, and nothing fails (an
// unreadable file counts as absent).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

// A QR image larger than this is not read: its path comes from the tool's output.
inline constexpr std::uint64_t kLoginQrReadLimit = std::uint64_t{8} << 20;

// The trimmed value of the first "key: value" line whose key matches without
// ASCII case and whose value is not empty.
std::optional<std::string> find_log_field_value(std::string_view text, std::string_view key);
std::optional<std::string> find_login_device_code(const std::filesystem::path& workspace);
// The device flow's poll interval in milliseconds, at least 500.
std::optional<std::uint64_t> login_poll_interval_ms(const std::filesystem::path& workspace);
// The manual login page (a web_login address wins), else the first https
// address of the log.
std::optional<std::string> find_manual_login_page_url(const std::filesystem::path& workspace);
// The QR image, or the latest one the log names, when it exists as a file.
std::optional<std::filesystem::path> find_login_qr_file(const std::filesystem::path& workspace);
// The QR image as a data address; without one, the manual login page's
// address drawn here as a QR code.
std::optional<std::string> dreamina_login_qr_data_url(const DreaminaContext& context,
                                                      const std::filesystem::path& workspace);
bool login_success_marked(const std::filesystem::path& workspace);
std::optional<std::string> premium_membership_login_failure(const std::filesystem::path& workspace);
bool mentions_callback_port_in_use(std::string_view text);
bool login_callback_port_conflict(const std::filesystem::path& workspace);
bool is_device_code_invalid(std::string_view text);
bool is_authorization_pending(std::string_view text);
std::string checklogin_status_text(const std::optional<std::string>& output);
// What the login is doing now, with the note (the latest checklogin text)
// appended once.
std::optional<std::string> dreamina_login_progress_detail(const std::filesystem::path& workspace,
                                                          const std::optional<std::string>& note);
std::string qr_render_timeout_text(const std::optional<std::string>& detail);

}  // namespace quorvane::dreamina
