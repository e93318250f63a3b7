#pragma once
// What the memory tests and the readers' bench share: a core's peak resident
// size and the bound it is held to, and service answers of many small values
// around the few a reader takes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::testing {

// The most memory the process has held so far (VmHWM), in bytes.
inline std::uint64_t peak_resident_bytes(int pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// The bound a core's peak resident size is held to. The sanitizers'
// allocator adds redzones and shadow to every block and holds freed blocks
// in a quarantine (256 MiB by default) before reuse.
constexpr std::uint64_t resident_bound(std::uint64_t bytes) {
#ifdef QUORVANE_SANITIZE_BUILD
    return 3 * bytes + (std::uint64_t{256} << 20);
#else
    return bytes;
#endif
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

// `count` reference files of `bytes` each in `dir`, each a PNG signature and
// then one letter over and over; their paths.
inline std::vector<std::string> write_reference_pictures(const std::filesystem::path& dir, int count,
                                                         std::uint64_t bytes) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::filesystem::path path = dir / ("reference-" + std::to_string(i) + ".png");
        std::string picture = "\x89PNG\r\n\x1a\n";
        picture.resize(bytes, static_cast<char>('a' + i));
        test::write_file(path, picture);
        paths.push_back(path.string());
    }
    return paths;
}

// The arguments of a Copilot run at the gateway `endpoint` that asks for one
// JSON answer, its events on channel `run`.
inline codec::Json copilot_json_run_args(const std::string& endpoint, std::uint32_t run) {
    return {{"requestId", "copilot-" + std::to_string(run)},
            {"request",
             {{"prompt", "plan a scene"},
              {"model", "mirevo/gpt-5"},
              {"provider", "mirevo"},
              {"api_key", "sk-copilot"},
              {"extra_params",
               {{"copilot_stream", false},
                {"newapi_config",
                 {{"api_format", "openai-chat"}, {"endpoint_url", endpoint}, {"request_model", "gpt-5"}}}}}}},
            {"onEvent", "__CHANNEL__:" + std::to_string(run)}};
}

// A Copilot answer of `bytes` of small values beside its message "ok".
inline std::shared_ptr<const std::string> copilot_answer(std::uint64_t bytes) {
    return padded(R"({"id":"c-1","model":"m","choices":[{"index":0,"finish_reason":"stop",)"
                  R"("message":{"role":"assistant","content":"ok","pad":@PAD@}}]})",
                  bytes);
}

}  // namespace quorvane::app::testing
