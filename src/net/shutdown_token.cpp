/*
 * Holds the process-wide cancel tokens and cancels them in widening steps: begin_process_stop the
 * stop token, end_paid_requests the paid pair, cancel_process_shutdown all of them.
 */
#include "net/shutdown_token.hpp"

#include <atomic>

#include "process/shutdown.hpp"

namespace quorvane::net {

namespace {
// Built on first use, so a caller running during static initialisation still finds it constructed.
CancelToken& shutdown_state() {
    static CancelToken token;
    return token;
}
CancelToken& stop_state() {
    static CancelToken token;
    return token;
}
CancelToken& paid_state() {
    static CancelToken token;
    return token;
}
std::stop_source& paid_stop_source() {
    static std::stop_source source;
    return source;
}
std::atomic<std::size_t>& cut_count() {
    static std::atomic<std::size_t> count{0};
    return count;
}
}  // namespace

CancelToken paid_request_token() {
    return paid_state();
}

std::stop_token paid_request_stop_token() {
    return paid_stop_source().get_token();
}

void end_paid_requests() {
    // Added rather than stored, so a repeat call that cuts nothing, as from
    // cancel_process_shutdown, leaves the earlier count standing.
    if (const std::size_t cut = paid_state().cancel_counting(); cut > 0) cut_count() += cut;
    paid_stop_source().request_stop();
}

std::size_t paid_requests_cut() {
    return cut_count().load();
}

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
    // Repeats the earlier stages, so a shutdown reached without them still wakes their waiters.
    stop_state().cancel();
    end_paid_requests();
    shutdown_state().cancel();
    process::request_shutdown();
}

}  // namespace quorvane::net
