#include "process/shutdown.hpp"

namespace quorvane::process {

namespace {
std::stop_source& shutdown_source() {
    static std::stop_source source;
    return source;
}
}  // namespace

void request_shutdown() {
    shutdown_source().request_stop();
}

std::stop_token shutdown_token() {
    return shutdown_source().get_token();
}

}  // namespace quorvane::process
