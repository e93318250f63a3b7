#pragma once
// The process's shutdown token: cancelled once, when the process leaves its
// event loop, so that exchanges without a time-out and poll pauses wake up
// and end instead of holding the process open.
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

}  // namespace quorvane::net
