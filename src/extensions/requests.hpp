#pragma once
// The request object every extension run carries, the settings of every
// Python child, the request file of a one-shot run, the reading of a
// one-shot run's output and of a reply's `error`, and the log summaries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::extensions {

// The payload's members with `command` set to the trimmed command name.
[[nodiscard]] base::Result<codec::Json> build_extension_request(std::string_view command,
                                                                const std::optional<codec::Json>& payload);

// The inherited environment's changes for every Python child: both set,
// replacing inherited values.
std::vector<std::pair<std::string, std::optional<std::string>>> python_process_environment();

// Sets the Python environment on any process description with an `env` list.
template <class Options>
void apply_python_process_settings(Options& options) {
    for (auto& change : python_process_environment()) options.env.push_back(std::move(change));
}

// Writes the request, pretty-printed, to a new file under the package's
// runtime/cache/requests and gives its path (under `folder` as given).
[[nodiscard]] base::Result<std::filesystem::path> write_extension_request_file(const std::filesystem::path& folder,
                                                                               const codec::Json& request);

// What a reply's parse waits for: room for the tree it builds (an error,
// and no parse, when there is none).
using BeforeReplyParse = std::function<base::Status(std::string_view reply)>;

// The reply on the last non-blank line of a one-shot run's output, or the
// run's failure text.
[[nodiscard]] base::Result<codec::Json> parse_extension_run_output(std::string_view command, bool process_succeeded,
                                                                   std::string_view stdout_text,
                                                                   std::string_view stderr_text,
                                                                   const BeforeReplyParse& before_parse = {});

// "Failed to read extension reply for '<command>': <why>", for a reply the
// memory budget has no room for.
std::string reply_refused_text(std::string_view command, std::string_view why);

// The reply's trimmed `error` text when it has one that is not blank.
std::string extension_reply_error_text(const codec::Json& reply, std::string_view fallback);

// One line describing a request for the log: its keys, never its texts
// (except short, cut previews of a voice-design request).
std::string summarize_extension_payload(const codec::Json& value);

// A short description of one value for the log; `value` null means absent.
std::string describe_json_value(const codec::Json* value, std::size_t limit);

// How a child ended, as log lines write it: "exit code: N" (hexadecimal
// with "0x" when the code's top bit is set) or "signal: N".
std::string exit_status_text(bool signalled, std::int32_t code);

}  // namespace quorvane::extensions
