#pragma once
// What the answer memory tests and the readers' bench share: a core's peak
// resident size, and service answers of many small values around the few a
// reader takes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace quorvane::app::testing {

// The most memory the process has held so far (VmHWM), in bytes.
inline std::uint64_t peak_resident_bytes(int pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// `around` with an array of small numbers in place of "@PAD@", `bytes` long
// in all: as a whole tree such an answer weighs some twenty times its text.
inline std::shared_ptr<const std::string> padded(std::string_view around, std::uint64_t bytes) {
    const std::size_t at = around.find("@PAD@");
    auto text = std::make_shared<std::string>();
    text->reserve(bytes + around.size() + 16);
    text->append(around.substr(0, at));
    text->append("[0");
    while (text->size() + 2 + around.size() - at - 5 < bytes) text->append(",7");
    text->append("]");
    text->append(around.substr(at + 5));
    return text;
}

}  // namespace quorvane::app::testing
