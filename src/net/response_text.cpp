/*
 * Turns a response body into UTF-8 text. The charset named in the Content-Type picks the path:
 * none or UTF-8 goes to the lossy UTF-8 reader, a charset iconv knows is converted in chunks, and
 * an unknown one falls back to the lossy reader.
 */
#include "net/response_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::net {

namespace {

// The charset parameter of a Content-Type, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
    const std::string lower = base::ascii_lower(content_type);
    const std::size_t at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view value = std::string_view(lower).substr(at + 8);
    // Cuts at the next parameter, then trims and unquotes: `text/html; Charset="GBK"; a=b` gives
    // "gbk".
    value = value.substr(0, value.find(';'));
    value = net::trim_unicode_white_space(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace

std::string decode_response_text(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::lossy_utf8(bytes);
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return base::lossy_utf8(bytes);
    std::string out;
    std::array<char, 4096> buffer{};
    // iconv takes a non-const input pointer, though it only advances the pointer and does not
    // write through it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* next = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t done = ::iconv(cd, &in, &in_left, &next, &out_left);
        // Done before the error check, since iconv may have converted some characters before it
        // stopped.
        out.append(buffer.data(), buffer.size() - out_left);
        // E2BIG only means that the buffer is full; iconv has advanced the input, so the next
        // round carries on from there.
        if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ or a cut-off sequence at the end: one replacement, one byte on.
        out += "\xEF\xBF\xBD";
        // Stepping over one byte guarantees progress; without it the same bad byte would fail
        // forever.
        ++in;
        --in_left;
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace quorvane::net
