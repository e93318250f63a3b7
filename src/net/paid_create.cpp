/*
 * Words the answer for a paid create whose outcome is unclear, and classifies the errors and
 * messages that lead to it. The text begins with a fixed code and a colon, and the recogniser
 * looks for just that prefix, so the two must change together.
 */
#include "net/paid_create.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

namespace {
constexpr std::string_view kAdvice = "Do not resubmit; verify the original task on the site.";
constexpr std::array<std::string_view, 6> kSuccessMessages{"success", "succeeded", "successful",
                                                           "succeed", "ok",        "submit success"};
}  // namespace

std::string create_may_have_been_taken(std::string_view what, std::string_view why, std::string_view task_id) {
    if (task_id.empty())
        return fmt::format("{}: {} may have been taken and paid for ({}; its task id is unknown). {}",
                           kSubmissionUnknownCode, what, why, kAdvice);
    return fmt::format("{}: {} may have been taken and paid for ({}; task id {}). {}", kSubmissionUnknownCode, what,
                       why, task_id, kAdvice);
}

bool says_create_may_have_been_taken(std::string_view text) {
    // The colon keeps a longer code that merely begins with the same letters from matching.
    return text.starts_with(kSubmissionUnknownCode) && text.substr(kSubmissionUnknownCode.size()).starts_with(":");
}

bool request_never_left(const HttpError& error) {
    // One sign is enough: the client's own flag, a failed connection, or a configuration error.
    return error.before_sending || error.is_connect() || error.kind == HttpErrorKind::Configuration;
}

bool is_success_message(std::string_view text) {
    // The whole text must match, after trimming and lower-casing: " OK " passes, "ok, queued" does
    // not. Entries in the list must therefore be lower case.
    const std::string lower = base::ascii_lower(base::trim_unicode_white_space(text));
    return std::ranges::find(kSuccessMessages, lower) != kSuccessMessages.end();
}

}  // namespace quorvane::net
