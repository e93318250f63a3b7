/*
 * Builds the text shown for a failed HTTP answer from its status, selected body fields and the
 * request id. Each piece taken from the answer passes through redact_sensitive_text, which
 * replaces the secret, masks suspicious words one by one, and finally drops control characters and
 * limits the length.
 */
#include "ai/http_error_message.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kMaxCharacters = 1200;

using base::ascii_lower;

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;  // a stray byte counts as one character
}

// Drops control characters (line feed kept) and keeps the first 1200 characters.
std::string strip_controls_and_cut(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < kMaxCharacters;) {
        auto lead = static_cast<unsigned char>(text[i]);
        // A sequence cut off at the end of the text is clipped to the bytes left, so neither the
        // substr nor the step runs past the end.
        std::size_t length = std::min(utf8_length(lead), text.size() - i);
        bool c0 = lead < 0x20 && lead != '\n';
        // DEL, or U+0080 to U+009F, which UTF-8 writes as 0xC2 followed by 0x80 to 0x9F. Dropped
        // characters do not count towards the limit.
        bool c1 = lead == 0x7F || (lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        if (!c0 && !c1) {
            out.append(text.substr(i, length));
            ++characters;
        }
        i += length;
    }
    return out;
}

}  // namespace

// The flag is read for this word before it is set for the next. "Authorization: Bearer abc"
// becomes "Authorization: [redacted] [redacted]": the first word marks "Bearer", which is masked
// yet still marks "abc". The result views either the constant or the caller's word, so that text
// must outlive it.
std::string_view redact_sensitive_word(std::string_view word, bool& redact_next) {
    std::string lower = ascii_lower(word);
    bool redact =
        redact_next || lower.find("sk-") != std::string::npos || lower.find("data:image/") != std::string::npos;
    redact_next = lower == "authorization:" || lower == "bearer";
    return redact ? kRedacted : word;
}

std::string redact_sensitive_text(std::string_view text, std::string_view secret) {
    // Replaced before the split into words, so a secret that contains white space or sits inside a
    // longer word is still found. The length cut comes last, so it cannot shorten a key before it
    // is recognized.
    const std::string replaced = base::replace_all(text, secret, kRedacted);

    std::string joined;
    bool redact_next = false;
    std::string_view rest = replaced;
    while (!rest.empty()) {
        if (std::size_t space = base::leading_white_space_length(rest)) {
            rest.remove_prefix(space);
            continue;
        }
        std::size_t end = 0;
        while (end < rest.size() && base::leading_white_space_length(rest.substr(end)) == 0) ++end;
        if (!joined.empty()) joined += ' ';
        joined += redact_sensitive_word(rest.substr(0, end), redact_next);
        rest.remove_prefix(end);
    }
    return strip_controls_and_cut(joined);
}

std::string format_http_error_message(std::uint16_t status, const codec::Json* body,
                                      std::optional<std::string_view> request_id, std::string_view secret) {
    std::string out = fmt::format("Provider error: HTTP {}", status);
    // Any string counts here, even a blank one.
    auto first_string = [&](std::initializer_list<std::string_view> pointers) {
        return codec::first_string_at(*body, pointers, codec::StringPick::Any);
    };
    // The lambda dereferences body, so it may be called only inside this check.
    if (body != nullptr) {
        // Pointers are tried in order; "/error" comes last for bodies whose error is itself a
        // string.
        if (auto message = first_string({"/error/message", "/message", "/detail", "/error"})) {
            std::string cleaned = redact_sensitive_text(*message, secret);
            if (!base::is_blank(cleaned)) out += "\n" + cleaned;
        }
        if (auto code = first_string({"/error/code", "/code"}))
            out += "\ncode: " + redact_sensitive_text(*code, secret);
        if (auto param = first_string({"/error/param", "/param"}))
            out += "\nparam: " + redact_sensitive_text(*param, secret);
    }
    // An id that is too long or has another character is left out whole, not shortened. Taking
    // unsigned char keeps the argument of isalnum non-negative.
    if (request_id && request_id->size() <= 128 && std::ranges::all_of(*request_id, [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
        }))
        out += "\nrequest_id: " + redact_sensitive_text(*request_id, secret);
    return out;
}

}  // namespace quorvane::ai
