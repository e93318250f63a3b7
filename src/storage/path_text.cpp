#include "storage/path_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvane::storage {
namespace {

constexpr std::array<char32_t, 25> kWhiteSpace{0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
    return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// Length of the valid UTF-8 sequence at the start of text, 0 when invalid.
std::size_t utf8_sequence(std::string_view text, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return 0;
    if (text.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Start of the last code point of non-empty valid UTF-8 text.
std::size_t last_code_point_start(std::string_view text) {
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string with_forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void strip_trailing_slashes(std::string& text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t len = utf8_sequence(text, c);
        if (len == 0 || !is_white_space(c)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        const std::size_t start = last_code_point_start(text);
        char32_t c = 0;
        const std::size_t len = utf8_sequence(text.substr(start), c);
        if (len == 0 || start + len != text.size() || !is_white_space(c)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t len = utf8_sequence(bytes, c);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, len));
        bytes.remove_prefix(len);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> normalize_path_key(std::string_view text) {
    std::string key = with_forward_slashes(std::string(trim_unicode(text)));
    strip_trailing_slashes(key);
    if (key.empty()) return std::nullopt;
    return key;
}

bool is_same_storage_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ascii_lower(with_forward_slashes(path_text(a))) == ascii_lower(with_forward_slashes(path_text(b)));
}

std::string path_compare_key(const std::filesystem::path& path) {
    std::string key = with_forward_slashes(path_text(path));
    strip_trailing_slashes(key);
    return ascii_lower(key);
}

bool is_same_or_inside_storage_path(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::string key = path_compare_key(path);
    const std::string base_key = path_compare_key(base);
    if (key == base_key) return true;
    return key.size() > base_key.size() && key.starts_with(base_key) && key[base_key.size()] == '/';
}

void push_unique_storage_path(std::vector<std::filesystem::path>& list, std::set<std::string>& keys,
                              const std::filesystem::path& path) {
    std::string key = ascii_lower(with_forward_slashes(path_text(path)));
    if (!keys.insert(std::move(key)).second) return;
    list.push_back(path);
}

}  // namespace quorvane::storage
