#pragma once
// What the local files say about the tool's login: its session file, its
// newest internal log and the bridge's own login log. Every operation only
// reads, and yields a text or nothing. No value of the session file is ever
// shown or logged.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::dreamina {

inline constexpr std::string_view kLoginLogFileName = "dreamina-login.log";
inline constexpr std::string_view kLoginQrFileName = "dreamina-login-qr.png";

// The last `count` lines (a CR before LF dropped, no empty last line), joined
// by line feeds.
std::string last_text_lines(std::string_view text, std::size_t count);
std::optional<std::string> dreamina_login_log_tail(const std::filesystem::path& workspace, std::size_t count);
std::string append_headless_retry_note(const std::filesystem::path& workspace, std::string text);
// True when the value carries no session content; random_secret_key never counts.
bool is_blank_credential_value(const codec::Json& value);
std::optional<std::string> inspect_dreamina_credential_file(const std::filesystem::path& workspace);
std::optional<std::string> diagnose_latest_dreamina_cli_log(const std::filesystem::path& workspace, std::size_t count);
std::string explain_dreamina_login_failure(const std::filesystem::path& workspace, std::string_view message);

}  // namespace quorvane::dreamina
