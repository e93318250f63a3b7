#include "ai/text_stream/gateway.hpp"

#include <atomic>

namespace quorvane::ai {

namespace {
constexpr TextStreamGateway kNone{};
// Constant-initialised, so an installation from any static constructor finds it ready.
constinit std::atomic<const TextStreamGateway*> installed{&kNone};
}  // namespace

const TextStreamGateway& install_text_stream_gateway(const TextStreamGateway& gateway) {
    return *installed.exchange(&gateway, std::memory_order_acq_rel);
}

const TextStreamGateway& text_stream_gateway() {
    return *installed.load(std::memory_order_acquire);
}

}  // namespace quorvane::ai
