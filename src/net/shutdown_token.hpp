#pragma once
// The process's shutdown token: cancelled once, when the process leaves its
// event loop, so that exchanges without a time-out and poll pauses wake up
// and end instead of holding the process open.
#include <cstddef>
#include <stop_token>

#include "net/cancel_token.hpp"

namespace quorvane::net {

// Copies share the one process-wide state.
CancelToken process_shutdown_token();
void cancel_process_shutdown();

// Cancelled when a stop begins, before the calls in flight are drained (and
// by cancel_process_shutdown): waits that lose nothing by ending at once
// watch it (open text streams, waits for the editor plug-in, service calls
// whose answer goes only to the page), while an exchange whose answer must be
// kept runs on through the drain.
CancelToken process_stop_token();
void begin_process_stop();

// Cancelled shortly before the stop's drain ends (and by
// cancel_process_shutdown): a paid request runs on through the drain, and
// one still unanswered then is answered as one the service may have taken
// while that answer can still reach the host. The second form is for child
// runs (curl).
CancelToken paid_request_token();
std::stop_token paid_request_stop_token();
void end_paid_requests();
// How many paid requests still waited for their service's answer when
// end_paid_requests first ran: requests that carry paid_request_token (or a
// stop made from it), each answered as one the service may have taken.
std::size_t paid_requests_cut();

}  // namespace quorvane::net
