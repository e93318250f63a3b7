#pragma once
// The process's shutdown token: cancelled once, when the process leaves its
// event loop, so that exchanges without a time-out and poll pauses wake up
// and end instead of holding the process open.
#include "net/cancel_token.hpp"

namespace quorvane::net {

// Copies share the one process-wide state.
CancelToken process_shutdown_token();
void cancel_process_shutdown();

}  // namespace quorvane::net
