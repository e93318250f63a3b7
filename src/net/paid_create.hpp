#pragma once
// What every road of a paid create answers when the service may hold the
// task: the code the page reads, then the user's text. These commands keep
// nothing, so their answer is the only place the user can learn that the
// task may exist and be paid for.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::net {

struct HttpError;

// The code the video task store gives such a create too.
inline constexpr std::string_view kSubmissionUnknownCode = "submission_unknown";

// "submission_unknown: {what} may have been taken and paid for ({why}).
// Do not resubmit; …", naming the task's id when it is known.
std::string create_may_have_been_taken(std::string_view what, std::string_view why, std::string_view task_id = {});

// True for a text the code above begins.
bool says_create_may_have_been_taken(std::string_view text);

// An answer's status that may stand beside a task the service took, when the
// answer named none: a 2xx (cut, unreadable, or naming nothing), a 5xx, or an
// odd one. Only a 4xx says plainly that nothing was taken.
constexpr bool status_may_hide_task(std::uint16_t status) {
    return status < 400 || status >= 500;
}

// A request the HTTP client failed that surely never left: no connection
// was made, or the request could not be built. After any other failure the
// service may hold the task.
bool request_never_left(const HttpError& error);

// A message a service writes beside a good answer ("success", "ok"): no
// refusal, whatever member it stands in.
bool is_success_message(std::string_view text);

}  // namespace quorvane::net
