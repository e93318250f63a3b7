#include "net/shutdown_token.hpp"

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
}

}  // namespace quorvane::net
