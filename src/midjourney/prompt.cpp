/*
 * Builds the text of an imagine request from its parts, and turns image bytes into data URLs and
 * back. compose_midjourney_prompt joins clauses in a fixed order and writes the free parameters
 * last without checking them; ensure_no_reserved_midjourney_options is a separate check that a
 * caller has to run itself. Personalization codes pass through one normal form, which also serves
 * to spot duplicates. Decoding a data URL reserves memory before the Base64 is decoded and hands
 * that share over inside the returned file.
 */
#include "midjourney/prompt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/text.hpp"
#include "image/base64.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

// One pair of a table that is searched from the top, the first match winning. Each direction has
// its own table because neither is one to one: image/jpg and image/jpeg both give jpg, while tif
// and tiff both give image/tiff.
struct MimeRow {
    std::string_view mime;
    std::string_view extension;
};

// Media type -> extension.
constexpr std::array<MimeRow, 8> kExtensionForMime{{{"image/png", "png"},
                                                    {"image/jpeg", "jpg"},
                                                    {"image/jpg", "jpg"},
                                                    {"image/gif", "gif"},
                                                    {"image/bmp", "bmp"},
                                                    {"image/webp", "webp"},
                                                    {"image/tiff", "tiff"},
                                                    {"image/avif", "avif"}}};
// Extension -> media type.
constexpr std::array<MimeRow, 9> kMimeForExtension{{{"image/png", "png"},
                                                    {"image/jpeg", "jpg"},
                                                    {"image/jpeg", "jpeg"},
                                                    {"image/gif", "gif"},
                                                    {"image/bmp", "bmp"},
                                                    {"image/webp", "webp"},
                                                    {"image/tiff", "tif"},
                                                    {"image/tiff", "tiff"},
                                                    {"image/avif", "avif"}}};

// The options compose_midjourney_prompt writes from fields of their own. They stand in lower case
// and without dashes because the check adds "--" and compares with lowered words. A new option
// clause needs its name here too, or free parameters could set it a second time.
constexpr std::array<std::string_view, 5> kReservedOptions{"ar", "raw", "v", "sref", "p"};

// Both table lookups use this key, so " IMAGE/PNG " finds image/png. Table entries must be lower
// case and trimmed to be found at all.
std::string lookup_key(std::string_view text) {
    return base::ascii_lower(base::trim_unicode_white_space(text));
}

// Words split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // White space may take several bytes, so a gap is skipped by its measured length while a
        // word is crossed byte by byte. In "a  b" the first space cuts off "a", the second finds i
        // equal to start and adds nothing, and "b" is left for the step after the loop.
        const std::size_t blank = base::leading_white_space_length(text.substr(i));
        if (blank == 0) {
            ++i;
            continue;
        }
        if (i > start) words.push_back(text.substr(start, i - start));
        i += blank;
        start = i;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

std::string join(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::string_view word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The flag must be the whole word, in either case: "--pan" and "--p=x" do not count.
bool is_p_flag(std::string_view word) {
    return word.size() == 3 && word[0] == '-' && word[1] == '-' && (word[2] == 'p' || word[2] == 'P');
}

bool starts_with_p_flag(std::string_view text) {
    const auto words = words_of(text);
    return !words.empty() && is_p_flag(words.front());
}

// Blank text counts as absent, so an option field holding only spaces writes no clause instead of
// a bare "--ar".
std::optional<std::string> trimmed_present(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string text = base::trimmed_copy(*value);
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// A parameter value: a token or a quoted string without control characters.
bool is_parameter_value(std::string_view text) {
    if (is_token(text)) return true;
    // The size test keeps a lone quote, which is both front and back, from passing as a pair.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    text = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        if (c == '"') return false;
        if (c == '\\') ++i;
    }
    return true;
}

}  // namespace

// For "image/jpeg; charset=binary" the essence is "image/jpeg", both sides of the slash are
// tokens, and the rest holds one parameter. A second slash is refused because '/' is no token
// character. Parameters are checked but not returned, and the essence keeps its case.
base::Result<std::string> parse_mime_type(std::string_view mime_type) {
    const std::string quoted = "\"" + std::string(mime_type) + "\"";
    std::string_view rest = mime_type;
    const std::size_t semicolon = rest.find(';');
    std::string_view essence = base::trim_unicode_white_space(rest.substr(0, semicolon));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return base::fail(quoted + " is not a MIME type (type/subtype)");
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(';');
        std::string_view parameter = base::trim_unicode_white_space(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        // Empty pieces, such as the one in "image/png; ;", are passed over, not refused.
        if (parameter.empty()) continue;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals)) ||
            !is_parameter_value(parameter.substr(equals + 1)))
            return base::fail(quoted + " has a malformed parameter");
    }
    return std::string(essence);
}

// Only text that opens with the flag is taken apart, and then the flag goes wherever it stands:
// "--p a --P b" gives "a b", while "a --p b" keeps its flag. The words are views into collapsed,
// which has to live until join has copied them.
std::string strip_personalization_flags(std::string_view text) {
    const std::string collapsed = base::collapse_white_space(text);
    auto words = words_of(collapsed);
    if (words.empty() || !is_p_flag(words.front())) return collapsed;
    std::erase_if(words, is_p_flag);
    return join(words);
}

// Gives an empty string for a blank entry or for flags with no code behind them. "--P  a --p b"
// becomes "--p a b", and a plain "a" stays "a" until compose_midjourney_prompt puts the flag
// before it.
std::string normalize_personalization_code(std::string_view entry) {
    const std::string collapsed = base::collapse_white_space(entry);
    if (collapsed.empty()) return {};
    if (!starts_with_p_flag(collapsed)) return collapsed;
    const std::string codes = strip_personalization_flags(collapsed);
    return codes.empty() ? std::string() : "--p " + codes;
}

std::string compose_midjourney_prompt(const PromptParts& parts) {
    std::vector<std::string> clauses;
    std::string lead;
    auto add_word = [&](std::string_view word) {
        if (word.empty()) return;
        if (!lead.empty()) lead += ' ';
        lead += word;
    };
    for (const std::string& url : parts.image_urls) add_word(base::trim_unicode_white_space(url));
    add_word(base::trim_unicode_white_space(parts.prompt));
    // An empty lead is pushed as well; the blank test at the end drops it, so options alone start
    // without a space.
    clauses.push_back(std::move(lead));

    if (auto ratio = trimmed_present(parts.aspect_ratio)) clauses.push_back("--ar " + *ratio);
    if (parts.raw_mode) clauses.push_back("--raw");
    if (auto version = trimmed_present(parts.version_preset)) clauses.push_back("--v " + *version);
    if (!parts.style_reference_urls.empty()) {
        std::string sref = "--sref";
        for (const std::string& url : parts.style_reference_urls) sref += " " + url;
        clauses.push_back(std::move(sref));
    }

    std::vector<std::string> kept;
    std::vector<std::string> keys;
    for (const std::string& entry : parts.personalization_codes) {
        std::string code = normalize_personalization_code(entry);
        // Duplicates are compared without the flag and with case: "--p abc" and "abc" count as
        // one, and the first keeps its place. The key is taken before code is moved away.
        std::string key = starts_with_p_flag(code) ? strip_personalization_flags(code) : code;
        if (code.empty() || key.empty() || std::ranges::find(keys, key) != keys.end()) continue;
        kept.push_back(std::move(code));
        keys.push_back(std::move(key));
    }
    for (std::string& code : kept) clauses.push_back(starts_with_p_flag(code) ? std::move(code) : "--p " + code);

    if (auto advanced = trimmed_present(parts.advanced_params)) clauses.push_back(std::move(*advanced));

    // These views point into clauses, which must stay unchanged until join has copied them.
    std::vector<std::string_view> written;
    for (const std::string& clause : clauses)
        if (!base::is_blank(clause)) written.push_back(clause);
    return join(written);
}

// "--AR 16:9" and "--ar=16:9" are both refused, but "--version" passes, since "--v" must be the
// whole word or be followed by "=". The first reserved word in the text is the one reported.
base::Status ensure_no_reserved_midjourney_options(std::string_view advanced_params) {
    for (std::string_view word : words_of(advanced_params)) {
        const std::string lowered = base::ascii_lower(word);
        for (std::string_view option : kReservedOptions) {
            const std::string flag = "--" + std::string(option);
            if (lowered == flag || lowered.starts_with(flag + "="))
                return base::fail("advanced_params must not include reserved option " + flag);
        }
    }
    return {};
}

base::Result<MidjourneyUploadFile> decode_image_data_url(std::string_view data_url) {
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) return base::fail("invalid data URL format");
    std::string_view header = data_url.substr(0, comma);
    if (!header.starts_with("data:") || !header.ends_with(";base64"))
        return base::fail("only base64 data URL is supported");
    // The two markers cannot overlap, so a header that got here has at least 12 characters and
    // both cuts fit. "data:image/png;base64" leaves "image/png".
    header.remove_prefix(5);
    header.remove_suffix(7);
    // The payload's length sets the reservation: 4 characters decode to 3 bytes, the added 3
    // covers a leftover piece, and the doubling covers both copies. With 8 characters that is (6 +
    // 3) * 2 = 18 bytes.
    const std::string_view payload = data_url.substr(comma + 1);
    // The decode and its copy into the upload's text are counted while both stand.
    ASSIGN_OR_RETURN(base::MemoryShare share, reserve_image_source_memory((payload.size() / 4 * 3 + 3) * 2));
    auto decoded = image::base64_decode(payload);
    if (!decoded) return base::fail("failed to decode data URL: " + decoded.error());
    MidjourneyUploadFile file;
    file.bytes.assign(decoded->begin(), decoded->end());
    *decoded = {};
    share.shrink_to(file.bytes.size());
    file.share = std::move(share);
    file.mime_type = base::trimmed_copy(header);
    file.extension = upload_extension_for_mime(file.mime_type);
    return file;
}

// The whole text is compared, so an unknown type, or one still carrying parameters, gives "png";
// callers have no error to handle.
std::string upload_extension_for_mime(std::string_view mime_type) {
    const std::string key = lookup_key(mime_type);
    for (const MimeRow& row : kExtensionForMime)
        if (row.mime == key) return std::string(row.extension);
    return "png";
}

std::string upload_mime_for_extension(std::string_view extension) {
    const std::string key = lookup_key(extension);
    for (const MimeRow& row : kMimeForExtension)
        if (row.extension == key) return std::string(row.mime);
    return "application/octet-stream";
}

std::string image_data_url(std::string_view mime_type, std::string_view bytes) {
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Made at its size, with no second copy of the Base64.
    std::string url;
    // The size must match what the appends write; if it were too small, the string would have to
    // grow and hold two buffers for a moment.
    url.reserve(image_data_url_size(mime_type, bytes.size()));
    url.append("data:").append(mime_type).append(";base64,");
    image::base64_append(url, raw);
    return url;
}

// 13 is "data:" with 5 characters plus ";base64," with 8. Base64 writes 4 characters for every 3
// bytes begun, hence the rounding up: image/png with 4 bytes gives 13 + 9 + 8 = 30.
// counted_data_urls reserves by this figure, so it must follow any change to image_data_url.
std::uint64_t image_data_url_size(std::string_view mime_type, std::uint64_t bytes) {
    return 13 + mime_type.size() + (bytes + 2) / 3 * 4;
}

}  // namespace quorvane::midjourney
