// Feeds arbitrary tool output to the answer finder, the failure rewriting
// and its readiness classification, and the session blank rule. None may
// crash; a value the finder gives must be one it recognises.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codec/value.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/run/answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto answer = dreamina::extract_dreamina_json(text);
        answer && !dreamina::is_recognised_dreamina_answer(*answer)) {
        std::fprintf(stderr, "extracted an unrecognised value\n");
        std::abort();
    }
    const std::string friendly = dreamina::friendly_dreamina_error(text);
    (void)dreamina::classify_dreamina_readiness(friendly);
    (void)dreamina::classify_dreamina_readiness(text);
    if (auto parsed = codec::parse_json(text)) (void)dreamina::is_blank_credential_value(*parsed);
    return 0;
}
