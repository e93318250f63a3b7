#pragma once
// The core's shutdown as child runs see it: requested once, when the core
// leaves its event loop, it stops every run that asked to end with it, so
// that no child holds the core open on its way out.
#include <stop_token>

namespace quorvane::process {

void request_shutdown();
std::stop_token shutdown_token();

// Requested when the orderly stop begins, before the calls in flight are
// drained (and by request_shutdown): child runs whose answer loses nothing by
// ending then watch it, so that the drain is not held by them.
void request_stop();
std::stop_token stop_token();

}  // namespace quorvane::process
