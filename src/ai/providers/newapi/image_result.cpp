/*
 * Reads a generation's answer, in whichever of several response shapes it comes, and returns one
 * string: an image address or data URL, else the answer's text, else an error. The search for the
 * image yields only a position inside the answer's own strings, and the string itself is built at
 * the end, by copying or by taking over the buffer. The answer must therefore stay alive and
 * unchanged between the two steps. An image address on an internal host is moved to the configured
 * endpoint before it is returned.
 */
#include "ai/providers/newapi/image_result.hpp"

#include <array>
#include <span>

#include <arpa/inet.h>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/exchange.hpp"
#include "ai/response_text.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/redaction.hpp"
#include "net/web_url.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;
// Put before Base64 that comes without a type of its own. The bytes are not examined, so the label
// says PNG whatever they hold.
constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

// Earlier entries win. "/image_url" and "/image_url/url" can both stand here because only strings
// count: when image_url is an object, the first of them yields nothing and the second is read.
constexpr std::array<std::string_view, 6> kGenerationCallPointers{"/result",        "/url",      "/image_url",
                                                                  "/image_url/url", "/b64_json", "/image_base64"};
constexpr std::array<std::string_view, 6> kImagePartPointers{"/image_url/url", "/image_url", "/url",
                                                             "/result",        "/b64_json",  "/image_base64"};
// Order is preference: an upscaled image is returned ahead of the final image beside it.
constexpr std::array<std::string_view, 9> kUrlPointers{"/generated_assets/upscaled_image/local_url",
                                                       "/generated_assets/upscaled_image/url",
                                                       "/generated_assets/final_image_url",
                                                       "/url",
                                                       "/result/url",
                                                       "/data/0/url",
                                                       "/choices/0/message/images/0/url",
                                                       "/choices/0/message/image/url",
                                                       "/choices/0/message/output/0/image_url/url"};
constexpr std::array<std::string_view, 3> kBase64Pointers{"/data/0/b64_json", "/choices/0/message/images/0/b64_json",
                                                          "/choices/0/message/image/b64_json"};
constexpr std::array<std::string_view, 6> kTextPointers{"/choices/0/text", "/output_text",   "/output/text",
                                                        "/text",           "/response/text", "/data/text"};
constexpr std::array<std::string_view, 3> kUrlStarts{"https://", "http://", "data:"};

bool begins_with_url(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:");
}

// The trimmed string at `pointer`, when it is a string that is not blank.
std::optional<std::string> usable_string(const codec::Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return base::trimmed_or_none(value->get_ref<const std::string&>());
}

std::optional<std::string> usable_string_at(const codec::Json& value, std::string_view pointer) {
    return usable_string(codec::json_at(value, pointer));
}

// The second pointer counts only when the first finds nothing at all.
const codec::Json* first_present(const codec::Json& value, std::string_view first, std::string_view second) {
    // For a part whose image_url is a plain string, "/image_url/url" finds nothing and the string
    // itself is read. If the url member exists but is a number, the number is returned and the
    // caller, which wants a string, gets no image from this pair.
    const codec::Json* found = codec::json_at(value, first);
    return found != nullptr ? found : codec::json_at(value, second);
}

std::optional<std::string> joined_texts(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    std::string out;
    for (const std::string& text : texts) {
        // The line break goes in only once something has been written, so "a" and "b" give two
        // lines and an empty first text leaves no blank line at the top.
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

std::span<const codec::Json> array_at(const codec::Json& value, std::string_view pointer) {
    const codec::Json* found = codec::json_at(value, pointer);
    // A missing value and one that is not an array both become an empty span, so callers loop
    // without a check. The span looks into the answer and must not outlive it.
    if (found == nullptr || !found->is_array()) return {};
    const auto& elements = found->get_ref<const codec::Json::array_t&>();
    return {elements.data(), elements.size()};
}

// Takes the whole rest of the text, not one character, because a white space character may take
// several bytes. The rest must not be empty, as its first byte is read unchecked.
bool is_stop_character(std::string_view rest) {
    char c = rest.front();
    return c == '"' || c == ')' || c == '>' || c == ']' || base::leading_white_space_length(rest) > 0;
}

bool is_internal_ipv4(const in_addr& address) {
    // The address is in network order, so b[0] is the first number on every machine. The mask
    // covers 172.16 to 172.31: for 172.20 the second byte 0x14 gives 0x10, which is 16, while 32
    // gives 0x20 and fails.
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

bool is_internal_ipv6(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    bool leading_zero = true;
    for (int i = 0; i < 15; ++i) leading_zero = leading_zero && b[i] == 0;
    // Covers the unspecified address and loopback (fifteen zero bytes, then 0 or 1), link-local
    // fe80::/10 and unique local fc00::/7, where the last mask accepts both 0xFC and 0xFD as first
    // byte.
    return (leading_zero && b[15] <= 1) || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

bool is_internal_host(std::string_view host) {
    if (base::ascii_lower(host) == "localhost") return true;
    // inet_pton needs a terminated string, which a view does not promise. Addresses are settled
    // before the name rules below, since an IPv6 address has no dot and would otherwise count as
    // an internal name.
    const std::string text(host);
    if (in_addr v4{}; ::inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_internal_ipv4(v4);
    if (in6_addr v6{}; ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return is_internal_ipv6(v6);
    return host.ends_with(".local") || host.ends_with(".internal") || !host.contains('.');
}

// Where an answer's image lies: a piece of one of the answer's texts, and
// what goes before it (the data URL head of bare Base64). The image may be
// most of a large answer, so it is built once, at the end: copied, or in the
// text's own buffer when the answer is ours to take apart.
struct ImageAt {
    const std::string* text = nullptr;
    std::string_view piece;  // inside *text
    std::string head;
};

// Keeps the address of the JSON string and a view into it, so nothing is copied however large the
// image is. Values that are missing, not strings or blank give nothing, which lets callers go on
// to their next candidate.
std::optional<ImageAt> trimmed_at(const codec::Json* value, std::string_view head = {}) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    const std::string_view piece = base::trim_unicode_white_space(text);
    if (piece.empty()) return std::nullopt;
    return ImageAt{&text, piece, std::string(head)};
}

// Web and data URLs as they are, anything else as PNG Base64.
std::optional<ImageAt> normalized_at(const codec::Json* value) {
    auto at = trimmed_at(value);
    if (at && !begins_with_url(at->piece)) at->head = kPngDataPrefix;
    return at;
}

// Finds the first link whose target is a web or data URL, passing over links to anything else.
// Four characters, "[]()", are the shortest link, hence the size test here and the bound of the
// loop.
std::optional<std::string_view> markdown_link_in(std::string_view text, bool images_only) {
    if (text.size() < 4) return std::nullopt;
    auto candidate_after = [&](std::size_t bracket) -> std::optional<std::string_view> {
        // In "![x](target)" the bracket is at 1, the search from 2 finds "](" at 3, and the target
        // starts at 5. It ends at the first closing parenthesis after that.
        std::size_t open = text.find("](", bracket + 1);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t close = text.find(')', open + 2);
        if (close == std::string_view::npos) return std::nullopt;
        return base::trim_unicode_white_space(text.substr(open + 2, close - open - 2));
    };
    auto usable = [](std::optional<std::string_view> target) { return target && begins_with_url(*target); };
    // A bracket at the very start has no character before it, so it cannot be an image link and is
    // tried only when plain links count. The loop can then start at 1 and look one character back.
    if (!images_only && text.front() == '[')
        if (auto target = candidate_after(0); usable(target)) return target;
    for (std::size_t at = 1; at + 4 <= text.size(); ++at) {
        if (text[at] != '[' || (images_only && text[at - 1] != '!')) continue;
        if (auto target = candidate_after(at); usable(target)) return target;
    }
    return std::nullopt;
}

std::optional<std::string_view> image_reference_in(std::string_view text) {
    std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    // From the surest form to the loosest: the whole text as a URL, an image link, a plain link,
    // then a URL somewhere in the prose. An image link thus wins even when an ordinary link stands
    // before it.
    if (begins_with_url(trimmed)) return trimmed;
    if (auto image = markdown_link_in(trimmed, true)) return image;
    if (auto link = markdown_link_in(trimmed, false)) return link;

    std::size_t start = std::string_view::npos;
    // npos is the largest value, so a marker that is absent never wins the minimum. The earliest
    // URL in the text is taken, not the first marker in the list.
    for (std::string_view marker : kUrlStarts) start = std::min(start, trimmed.find(marker));
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < trimmed.size() && !is_stop_character(trimmed.substr(end))) ++end;
    // Full stops and commas at the end belong to the sentence around the URL: "a.png.," is cut
    // back to "a.png".
    std::string_view url = trimmed.substr(start, end - start);
    while (url.ends_with('.') || url.ends_with(',')) url.remove_suffix(1);
    url = base::trim_unicode_white_space(url);
    if (url.empty()) return std::nullopt;
    return url;
}

std::optional<ImageAt> reference_at(const codec::Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (auto piece = image_reference_in(text)) return ImageAt{&text, *piece, {}};
    return std::nullopt;
}

template <std::size_t N>
std::optional<ImageAt> first_normalized(const codec::Json& value, const std::array<std::string_view, N>& pointers) {
    for (std::string_view pointer : pointers)
        if (auto at = normalized_at(codec::json_at(value, pointer))) return at;
    return std::nullopt;
}

std::optional<ImageAt> from_responses_output(const codec::Json& answer) {
    const codec::Json* output = codec::json_at(answer, "/output");
    if (output == nullptr || !output->is_array()) return std::nullopt;
    for (const codec::Json& item : *output) {
        // An item of this type that holds no usable image is not given up: its content parts are
        // searched next, like those of other items.
        if (const std::string* type = codec::json_string_at(item, "/type"); type && *type == "image_generation_call")
            if (auto at = first_normalized(item, kGenerationCallPointers)) return at;
        const codec::Json* content = codec::json_at(item, "/content");
        if (content == nullptr || !content->is_array()) continue;
        for (const codec::Json& part : *content) {
            const std::string* type = codec::json_string_at(part, "/type");
            // Here the type only has to contain "image", so differently named part types are all
            // accepted, whereas the item's type above must match exactly.
            if (type == nullptr || !type->contains("image")) continue;
            if (auto at = first_normalized(part, kImagePartPointers)) return at;
        }
    }
    return std::nullopt;
}

// Each part is searched completely, for an address, then Base64, then a reference in its text,
// before the next one. A link in the first part's text therefore wins over image data in the
// second. Callers pass an array.
std::optional<ImageAt> from_chat_parts(const codec::Json& parts) {
    for (const codec::Json& part : parts) {
        if (auto at = trimmed_at(first_present(part, "/image_url/url", "/image_url"))) return at;
        if (auto at = trimmed_at(first_present(part, "/b64_json", "/image_base64"), kPngDataPrefix)) return at;
        if (auto at = reference_at(codec::json_at(part, "/text"))) return at;
    }
    return std::nullopt;
}

std::optional<ImageAt> from_generate_content_parts(const codec::Json& parts) {
    for (const codec::Json& part : parts) {
        if (auto at = trimmed_at(first_present(part, "/fileData/fileUri", "/file_data/file_uri"))) return at;
        // Members are accepted in camel case and in snake case. The declared type goes into the
        // data URL, so "image/webp" gives "data:image/webp;base64,"; a type that is missing or not
        // a string becomes image/png.
        const codec::Json* mime = first_present(part, "/inlineData/mimeType", "/inline_data/mime_type");
        const std::string type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : "image/png";
        if (auto at =
                trimmed_at(first_present(part, "/inlineData/data", "/inline_data/data"), "data:" + type + ";base64,"))
            return at;
        if (auto at = reference_at(codec::json_at(part, "/text"))) return at;
    }
    return std::nullopt;
}

// The order of the steps decides which image wins when an answer carries several. Addresses come
// before Base64, so an answer with both "/data/0/url" and "/data/0/b64_json" yields the address.
// The position found points into the answer passed in.
std::optional<ImageAt> find_image(const codec::Json& answer) {
    if (auto at = from_responses_output(answer)) return at;
    for (std::string_view pointer : kUrlPointers)
        if (auto at = trimmed_at(codec::json_at(answer, pointer))) return at;
    for (std::string_view pointer : kBase64Pointers)
        if (auto at = trimmed_at(codec::json_at(answer, pointer), kPngDataPrefix)) return at;
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    // Content may be one string or an array of parts. The string form is tried first and yields
    // nothing for an array, which is then walked part by part.
    if (auto at = reference_at(content)) return at;
    if (content != nullptr && content->is_array())
        if (auto at = from_chat_parts(*content)) return at;
    const codec::Json* parts = codec::json_at(answer, "/candidates/0/content/parts");
    if (parts != nullptr && parts->is_array()) return from_generate_content_parts(*parts);
    return std::nullopt;
}

std::string copied_image(const ImageAt& at) {
    std::string image;
    image.reserve(at.head.size() + at.piece.size());
    image.append(at.head).append(at.piece);
    return image;
}

// The text is cut down to the piece and given its head in its own buffer;
// read in place from the answer's text, that buffer has room to spare.
std::string taken_image(const ImageAt& at) {
    // Offset and size must be taken before the move: afterwards the text no longer owns those
    // characters and the piece must not be read.
    const auto start = static_cast<std::size_t>(at.piece.data() - at.text->data());
    const std::size_t size = at.piece.size();
    // The text lies inside an answer the caller handed over, which is not const.
    std::string image = std::move(const_cast<std::string&>(*at.text));
    // The tail is cut first so that the replacement shifts only the piece. With two spaces on each
    // side of "AAAA" the text shrinks to 6 characters, then the 2 leading ones give way to the 22
    // of the PNG head, leaving 26.
    image.resize(start + size);
    image.replace(0, start, at.head);
    return image;
}

}  // namespace

std::optional<std::string> normalize_image_result_value(std::string_view value) {
    std::string_view text = base::trim_unicode_white_space(value);
    if (text.empty()) return std::nullopt;
    if (begins_with_url(text)) return std::string(text);
    return std::string(kPngDataPrefix) + std::string(text);
}

std::optional<std::string> extract_newapi_image_result(const codec::Json& answer) {
    // The answer is only borrowed here, so the image is copied out and the answer stays whole.
    if (auto at = find_image(answer)) return copied_image(*at);
    return std::nullopt;
}

std::optional<std::string> extract_image_reference_from_text(std::string_view text) {
    if (auto piece = image_reference_in(text)) return std::string(*piece);
    return std::nullopt;
}

std::optional<std::string> extract_markdown_link_target(std::string_view text, bool images_only) {
    if (auto piece = markdown_link_in(text, images_only)) return std::string(*piece);
    return std::nullopt;
}

std::optional<std::string> extract_newapi_response_text(const codec::Json& answer) {
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    // A blank content string does not end the search; the other shapes are still tried, with the
    // single text fields last.
    if (auto text = usable_string(content != nullptr && content->is_string() ? content : nullptr)) return text;
    if (content != nullptr && content->is_array())
        if (auto text = joined_texts(collect_json_text_fields(array_at(answer, "/choices/0/message/content"))))
            return text;
    if (codec::json_at(answer, "/candidates/0/content/parts") != nullptr)
        if (auto text = joined_texts(collect_json_text_fields(array_at(answer, "/candidates/0/content/parts"))))
            return text;
    if (auto text = joined_texts(collect_output_content_texts(array_at(answer, "/output")))) return text;
    for (std::string_view pointer : kTextPointers)
        if (auto text = usable_string_at(answer, pointer)) return text;
    return std::nullopt;
}

std::string rewrite_internal_image_host(std::string image, std::string_view endpoint_url) {
    // Anything but a web address (a data URL of megabytes) passes on without a copy.
    std::string_view trimmed = base::trim_unicode_white_space(image);
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return image;
    auto url = net::WebUrl::parse(trimmed);
    if (!url || url->host().empty()) return image;
    std::string_view host = base::trim_unicode_white_space(url->host());
    // A bracketed IPv6 host is compared without its brackets, since inet_pton reads only the bare
    // address.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty() || !is_internal_host(host)) return image;
    auto endpoint = net::WebUrl::parse(base::trim_unicode_white_space(endpoint_url));
    // With no endpoint to move to, the address is returned unchanged.
    if (!endpoint) return image;

    // Scheme, credentials, host and port come from the endpoint; path, query and fragment come
    // from the image. The image's own port is dropped: a file served by localhost on 8080 ends up
    // at the endpoint's host, with a port only if the endpoint states one.
    std::string out = endpoint->scheme() + "://";
    if (!endpoint->username().empty() || !endpoint->password().empty()) {
        out += endpoint->username();
        if (!endpoint->password().empty()) out += ":" + endpoint->password();
        out += "@";
    }
    out += endpoint->host();
    if (endpoint->port()) out += ":" + std::to_string(*endpoint->port());
    out += url->path();
    if (url->query()) out += "?" + *url->query();
    if (url->fragment()) out += "#" + *url->fragment();
    log::info(kTarget, "[NewAPI Result] rewrote internal image host");
    return out;
}

// Takes the answer by value because a found image is moved out of it rather than copied. That
// happens only on the branch that returns at once, so the later branches still read an intact
// answer.
Result<std::string> read_newapi_generation_answer(codec::Json answer, const NewApiConfig& config,
                                                  std::string_view api_key) {
    // Read from a 2xx answer: what it carries was made and charged for,
    // whatever message ("success" for many gateways) stands beside it. Only an
    // answer that carries nothing is read for a refusal, and one without
    // either may hide the work the service did.
    if (auto at = find_image(answer)) return rewrite_internal_image_host(taken_image(*at), config.endpoint_url);
    if (auto text = extract_newapi_response_text(answer)) return std::move(*text);
    // A stated reason is reported as a refusal, while the last error is marked only as answered,
    // because without a reason nothing shows that no work was done. The key is removed from both
    // texts before they leave.
    if (auto reason = kit::extract_newapi_error_message(answer))
        return std::unexpected(
            AiError::provider(redact_api_key(std::move(*reason), api_key)).refused(kit::kSuccessAnswer));
    return std::unexpected(AiError::provider(redact_api_key("NewAPI response did not include image or text data: " +
                                                                net::quote_body(codec::to_text(answer)),
                                                            api_key))
                               .answered(kit::kSuccessAnswer));
}

}  // namespace quorvane::ai::newapi
