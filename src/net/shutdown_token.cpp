#include "net/shutdown_token.hpp"

#include "process/shutdown.hpp"

namespace quorvane::net {

namespace {
CancelToken& shutdown_state() {
    static CancelToken token;
    return token;
}
}  // namespace

CancelToken process_shutdown_token() {
    return shutdown_state();
}

void cancel_process_shutdown() {
    shutdown_state().cancel();
    process::request_shutdown();
}

}  // namespace quorvane::net
