// Arbitrary bytes through the video client's readers of outside text: the
// URL parser (its output parses again to itself), the site-root check, the
// sanitiser (at most 240 characters, never the key, never "<" or ">"),
// Retry-After, the model-list reader and the capability normaliser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "net/http_date.hpp"
#include "net/web_url.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/catalog/model_list.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/client/upstream_error.hpp"

using namespace quorvane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three bytes of "图"
// count as one character.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = net::WebUrl::parse(input)) {
        const std::string text = url->text();
        // The text of a parsed URL must be a fixed point: parsing it again succeeds and gives the
        // same text.
        auto again = net::WebUrl::parse(text);
        check(again && again->text() == text);
    }
    if (auto root = video::mvdance::normalize_mvdance_base_url(input)) {
        check(root->path() == "/" && root->scheme() == "https" && !root->query() && !root->fragment());
    }

    // The key is fixed, so an input can contain it and test that it is removed from the message.
    const std::string key = "sk-Fuzz-Key-7";
    const std::string message = video::mvdance::sanitize_upstream_error_message(input, key);
    // The limit is in characters, not bytes: 240 characters of three bytes each make 720 bytes and
    // still pass.
    check(scalar_count(message) <= 240);
    check(message.find(key) == std::string::npos);
    check(message.find_first_of("<>") == std::string::npos);
    // Cutting to the limit must not split a character, and invalid input bytes must not come
    // through.
    check(codec::is_valid_utf8(message));

    // The current time is passed as a constant, so an input gives the same result on every run.
    if (auto at = net::parse_retry_after_header(input, 1'700'000'000'000)) check(*at <= net::kMaxRetryAtMillis);

    if (auto list = video::mvdance::parse_mvdance_model_list(input)) {
        // Parsing alone must leave the discovery id unset; in the snapshot fuzzer it is read from
        // the list that the store returns.
        check(!list->discovery_id);
        (void)codec::to_text(*list);
    }
    if (auto value = codec::parse_json(input)) {
        // Takes whatever JSON was parsed, including null or an array, and must still give an
        // object.
        const codec::Json normalised = video::mvdance::normalize_mvdance_capability(*value);
        check(normalised.is_object());
        (void)video::mvdance::normalize_mvdance_pricing(*value);
    }
    return 0;
}
