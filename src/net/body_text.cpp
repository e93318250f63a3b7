/*
 * Turns body bytes into UTF-8 text. The charset is picked out of the Content-Type and given to
 * iconv; when there is none, when it is UTF-8 already, or when iconv does not know it, the bytes
 * go through base::lossy_utf8 instead. Bad input never makes the call fail, it only leaves
 * replacement characters in the text.
 */
#include "net/body_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include "base/text.hpp"

namespace quorvane::net {

namespace {

// Already in the output encoding, so it is appended to the result without passing through iconv.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The value of the "charset" parameter, quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        std::size_t next = rest.find(';');
        std::string_view parameter = base::trim_unicode_white_space(rest.substr(0, next));
        // `next` counts from the start of `rest`, so it is shifted back to an index into
        // content_type: in "a;b;charset=x" `at` goes from 1 to 1 + 1 + 1 = 3. It moves on before
        // the checks below because their `continue` relies on it.
        at = next == std::string_view::npos ? next : at + 1 + next;
        std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!base::iequals_ascii(base::trim_unicode_white_space(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = base::trim_unicode_white_space(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first charset parameter decides: an empty one ends the search, even if another
        // follows.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// iconv from `charset` to UTF-8; nothing when iconv does not know the name.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (true) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        // Each pass starts with an empty buffer, while `in` and `in_left` carry over. With no
        // input left, the null-input call writes out whatever iconv still holds.
        std::size_t done = in_left == 0 ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                        : iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (done != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        // The buffer was full, not the input bad: its bytes are already in `out`, and the next
        // pass resumes where iconv stopped.
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character per byte skipped.
        out += kReplacement;
        ++in;
        --in_left;
        // Puts the converter back in its initial state, so the broken sequence does not affect how
        // the next byte is read.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view bytes, const std::string* content_type) {
    std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
    // UTF-8 bodies skip iconv under both spellings, in any letter case.
    if (charset && !base::iequals_ascii(*charset, "utf-8") && !base::iequals_ascii(*charset, "utf8")) {
        if (auto converted = convert_to_utf8(bytes, *charset)) return std::move(*converted);
    }
    return base::lossy_utf8(bytes);
}

}  // namespace quorvane::net
