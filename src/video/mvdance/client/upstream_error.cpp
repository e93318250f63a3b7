/*
 * Reduces an error body to one short line in which the key, bearer tokens and URLs are replaced by
 * a marker. It picks the first usable member of the JSON, drops controls, replaces the key, then
 * splits the text into words and joins them with single blanks. The key is replaced again after
 * joining, and the length is cut last, so the cut cannot leave half a key that would no longer
 * match. Input with nothing usable gives the fixed fallback sentence. The two length helpers also
 * serve the base URL check.
 */
#include "video/mvdance/client/upstream_error.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

}  // namespace

// Gives the bytes taken by a control character at i, or 0 when there is none; i must be inside the
// text. C2 85 gives 2, while C2 A0, a no-break space, gives 0.
std::size_t control_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return 1;
    if (b == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// A byte that does not decode counts as one, so loops that add this length keep moving forward on
// malformed text.
std::size_t character_length_at(std::string_view text, std::size_t i) {
    char32_t ignored = 0;
    const std::size_t length = base::decode_utf8_at(text.substr(i), ignored);
    return length == 0 ? 1 : length;
}

std::string sanitize_upstream_error_message(std::string_view body, std::string_view api_key) {
    const std::string fallback(kUpstreamFallbackMessage);
    auto parsed = codec::parse_json_counted(body);
    if (!parsed) return fallback;
    const codec::Json& root = *parsed;
    const codec::Json* error = root.is_object() && root.contains("error") ? &root["error"] : nullptr;
    // Gives null for a missing key and for anything that is not an object. With
    // {"error":"x","message":"y"} the inner lookups find nothing and "y" is used.
    const auto member = [](const codec::Json* object, const char* key) -> const codec::Json* {
        if (!object || !object->is_object()) return nullptr;
        auto it = object->find(key);
        return it == object->end() ? nullptr : &*it;
    };
    std::optional<std::string> candidate;
    // Messages come before codes, and the inner object before the root. Blank strings, objects,
    // arrays and booleans are passed over, so a later member can still be used.
    for (const codec::Json* v :
         {member(error, "message"), member(&root, "message"), member(error, "code"), member(&root, "code")}) {
        if (!v) continue;
        if (v->is_string() && !base::is_blank(v->get_ref<const std::string&>())) {
            candidate = v->get<std::string>();
            break;
        }
        if (v->is_number()) {
            candidate = codec::write_json(*v);
            break;
        }
    }
    // One angle bracket is enough to discard the whole text, so markup from an HTML error page
    // does not get through.
    if (!candidate || candidate->find_first_of("<>") != std::string::npos) return fallback;

    // Controls go, except the white-space ones that separate words below.
    std::string text;
    for (std::size_t i = 0; i < candidate->size();) {
        const std::size_t control = control_length(*candidate, i);
        const char c = (*candidate)[i];
        // U+0085 is the one two-byte control kept, for the split below. Its two bytes are copied
        // in separate turns, like those of other multi-byte characters.
        const bool spacing = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
                             (control == 2 && static_cast<unsigned char>((*candidate)[i + 1]) == 0x85);
        if (control > 0 && !spacing) {
            i += control;
            continue;
        }
        text.push_back(c);
        ++i;
    }
    const std::string_view key = base::trim_unicode_white_space(api_key);
    // Done after the controls are gone, so a key broken up by one is whole again when it is
    // searched for.
    text = base::replace_all(text, key, kRedacted);

    std::vector<std::string_view> words;
    // At the end of the text a made-up separator of length 1 closes the last word, and the step
    // past it ends the loop. The words are views into the text, which must not change until they
    // are joined.
    for (std::size_t i = 0, start = 0; i <= text.size();) {
        const std::size_t space =
            i < text.size() ? base::leading_white_space_length(std::string_view(text).substr(i)) : 1;
        if (space == 0) {
            i += character_length_at(text, i);
            continue;
        }
        if (i > start) words.push_back(std::string_view(text).substr(start, i - start));
        i += space;
        start = i;
    }
    std::string joined;
    // A token follows the word "Bearer", so the next word is hidden as well: "Authorization:
    // Bearer abc failed" becomes "Authorization: [redacted] [redacted] failed".
    bool previous_bearer = false;
    for (std::string_view word : words) {
        const std::string lowered = base::ascii_lower(word);
        const bool bearer = lowered.find("bearer") != std::string::npos;
        // The percent-encoded forms catch a URL carried inside another value, and "?" one without
        // a scheme. The whole word is replaced, including punctuation attached to it.
        const bool url_like = lowered.find("://") != std::string::npos ||
                              lowered.find("https%3a") != std::string::npos ||
                              lowered.find("http%3a") != std::string::npos || lowered.find('?') != std::string::npos ||
                              lowered.find("www.") != std::string::npos;
        if (!joined.empty()) joined.push_back(' ');
        if (bearer || previous_bearer || url_like) {
            joined += kRedacted;
        } else {
            for (std::size_t i = 0; i < word.size();) {
                const std::size_t control = control_length(word, i);
                if (control > 0) {
                    i += control;
                    continue;
                }
                joined.push_back(word[i++]);
            }
        }
        previous_bearer = bearer;
    }
    // Joining words can rebuild a key that held blanks.
    joined = base::replace_all(joined, key, kRedacted);

    std::size_t end = 0;
    // Counts characters, not bytes, so the cut does not split one: 240 characters of three bytes
    // keep 720 bytes.
    for (std::size_t count = 0; end < joined.size() && count < 240; ++count) end += character_length_at(joined, end);
    joined.resize(std::min(end, joined.size()));
    // Text made up only of controls and white space leaves no words, so it ends as the fallback
    // too.
    return joined.empty() ? fallback : joined;
}

}  // namespace quorvane::video::mvdance
