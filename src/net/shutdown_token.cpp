#include "net/shutdown_token.hpp"

#include "process/shutdown.hpp"

namespace quorvane::net {

namespace {
CancelToken& shutdown_state() {
    static CancelToken token;
    return token;
}
CancelToken& stop_state() {
    static CancelToken token;
    return token;
}
}  // namespace

CancelToken process_shutdown_token() {
    return shutdown_state();
}

CancelToken process_stop_token() {
    return stop_state();
}

void begin_process_stop() {
    stop_state().cancel();
    process::request_stop();
}

void cancel_process_shutdown() {
    stop_state().cancel();
    shutdown_state().cancel();
    process::request_shutdown();
}

}  // namespace quorvane::net
