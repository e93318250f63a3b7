/*
 * Splits a recorded multipart/form-data body into its parts. The boundary comes from the
 * Content-Type header, then one index moves through the body from delimiter to delimiter, taking a
 * header block and raw bytes between each two. Parsing is all or nothing: a structural error gives
 * nullopt even when earlier parts were read well.
 */
#include "support/multipart.hpp"

#include <algorithm>
#include <string_view>

namespace quorvane::test {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The value of `key` in a header such as `form-data; name="a"; filename="b.png"`.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
    // Lowering keeps the length, so offsets found here also fit `header`, from which the value is
    // cut with its case intact. `key` must be lower case to match.
    std::string lowered = lower(header);
    std::string needle = std::string(key) + "=";
    for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at + 1)) {
        // Skips hits inside a longer name: "name=" also occurs in "filename=", where the preceding
        // character is 'e'.
        if (at > 0 && lowered[at - 1] != ' ' && lowered[at - 1] != ';') continue;
        std::string_view rest = header.substr(at + needle.size());
        if (rest.starts_with('"')) {
            std::size_t end = rest.find('"', 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(rest.substr(1, end - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> read_multipart(const RecordedRequest& request) {
    auto content_type = request.header("Content-Type");
    if (!content_type || !lower(*content_type).starts_with("multipart/form-data")) return std::nullopt;
    auto boundary = parameter(*content_type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    const std::string delimiter = "--" + *boundary;
    std::string_view body = request.body;
    if (!body.starts_with(delimiter)) return std::nullopt;
    std::vector<FormPart> parts;
    std::size_t at = delimiter.size();
    for (;;) {
        // Here `at` is just past a delimiter; whatever follows the closing one is ignored.
        if (body.substr(at).starts_with("--")) return parts;  // the closing delimiter
        if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
        at += 2;
        std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return std::nullopt;
        FormPart part;
        for (std::string_view head = body.substr(at, head_end - at); !head.empty();) {
            std::size_t end = head.find("\r\n");
            std::string_view line = head.substr(0, end);
            // The last header line has no line break, since `head_end` excludes it; emptying
            // `head` ends the loop.
            head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            if (name == "content-disposition") {
                part.name = parameter(value, "name").value_or("");
                part.file_name = parameter(value, "filename");
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
        }
        std::size_t data_start = head_end + 4;
        // The line break before a delimiter belongs to it, not to the data. An empty part gives
        // `next == data_start`.
        std::size_t next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) return std::nullopt;
        part.bytes = std::string(body.substr(data_start, next - data_start));
        parts.push_back(std::move(part));
        // With boundary "b" and `next` 50, `at` becomes 50 + 2 + 3 = 55.
        at = next + 2 + delimiter.size();
    }
}

}  // namespace quorvane::test
