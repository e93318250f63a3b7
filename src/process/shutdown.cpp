/*
 * Holds two process-wide stop sources, each built on first use: a stop request fires one, a
 * shutdown request fires that one first and then the other, and neither resets.
 */
#include "process/shutdown.hpp"

namespace quorvane::process {

namespace {
std::stop_source& shutdown_source() {
    static std::stop_source source;
    return source;
}
std::stop_source& stop_source() {
    static std::stop_source source;
    return source;
}
}  // namespace

void request_shutdown() {
    stop_source().request_stop();
    shutdown_source().request_stop();
}

void request_stop() {
    stop_source().request_stop();
}

std::stop_token stop_token() {
    return stop_source().get_token();
}

std::stop_token shutdown_token() {
    return shutdown_source().get_token();
}

}  // namespace quorvane::process
