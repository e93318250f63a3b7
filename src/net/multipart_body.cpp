/*
 * Encodes a form as multipart/form-data and gives it out piece by piece. encode() lays the body
 * out as segments, text for headers and in-memory parts and a source for each streamed part, and
 * adds up the exact length on the way. read() then walks the segments once, pulling from a source
 * only when its last piece is used up and holding it to the length it announced.
 */
#include "net/multipart_body.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::net {
namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Quotes and line breaks in a name or file name are percent-encoded, as
// browsers write them, so a name cannot end its header early.
std::string header_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// What a borrowed source gives out at a time.
constexpr std::size_t kBorrowedPieceBytes = std::size_t{1} << 20;

}  // namespace

// `bytes` is captured by reference and must outlive the source unchanged. `given` is shared by
// both functions, so rewinding moves the next read. 2.5 MiB come out as 1, 1 and 0.5 MiB, then an
// empty piece that marks the end.
std::shared_ptr<MultipartSource> borrowed_bytes_source(const std::string& bytes) {
    auto given = std::make_shared<std::size_t>(0);
    auto source = std::make_shared<MultipartSource>();
    source->length = bytes.size();
    source->read = [&bytes, given]() -> base::Result<std::string> {
        std::string piece = bytes.substr(*given, kBorrowedPieceBytes);
        *given += piece.size();
        return piece;
    };
    source->rewind = [given]() -> base::Status {
        *given = 0;
        return {};
    };
    return source;
}

bool is_valid_multipart_content_type(std::string_view value) {
    // The length 3 is spelled out because the literal contains a NUL, where a view made without it
    // would stop.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    const auto semicolon = value.find(';');
    // Without a semicolon the whole value is taken. "text/plain; charset=utf-8" leaves
    // "text/plain", while a space before the semicolon fails the token test.
    const std::string_view essence = value.substr(0, semicolon);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    return is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

// The boundary is used as given, so the caller must pick one that occurs in no part. A form
// without parts and boundary "b" gives just "--b--" and a line break, 7 bytes.
base::Result<MultipartBody> MultipartBody::encode(const StreamedForm& form, std::string boundary) {
    MultipartBody body;
    body.boundary_ = std::move(boundary);
    std::string text;
    for (const auto& [part, source] : form.parts) {
        if (part.content_type && !is_valid_multipart_content_type(*part.content_type))
            return base::fail("invalid multipart content type");
        text += "--" + body.boundary_ + "\r\nContent-Disposition: form-data; name=\"" + header_value(part.name) + "\"";
        if (part.file_name) text += "; filename=\"" + header_value(*part.file_name) + "\"";
        text += "\r\n";
        if (part.content_type) text += "Content-Type: " + *part.content_type + "\r\n";
        text += "\r\n";
        if (source) {
            // A source read before starts over, so the same form can be encoded again.
            if (source->rewind) RETURN_IF_ERROR(source->rewind());
            // Must come before the move below, which leaves the size of `text` unspecified.
            body.length_ += text.size() + source->length;
            body.segments_.emplace_back(std::move(text));
            body.segments_.emplace_back(source);
            text.clear();
        } else {
            text += part.data;
        }
        // After a streamed part this line break opens the next text segment.
        text += "\r\n";
    }
    text += "--" + body.boundary_ + "--\r\n";
    body.length_ += text.size();
    body.segments_.emplace_back(std::move(text));
    return body;
}

// `size` must be above 0 for a result of 0 to mean the end.
base::Result<std::size_t> MultipartBody::read(char* out, std::size_t size) {
    std::size_t written = 0;
    while (written < size && segment_ < segments_.size()) {
        if (const auto* text = std::get_if<std::string>(&segments_[segment_])) {
            const std::size_t n = std::min(size - written, text->size() - offset_);
            std::memcpy(out + written, text->data() + offset_, n);
            written += n;
            offset_ += n;
            if (offset_ == text->size()) {
                ++segment_;
                offset_ = 0;
            }
            continue;
        }
        auto& source = std::get<std::shared_ptr<MultipartSource>>(segments_[segment_]);
        // Equal at the start of a source too, where both are 0, so its first piece is fetched
        // here.
        if (offset_ == pending_.size()) {
            auto piece = source->read();
            if (!piece) return base::fail(piece.error());
            // Subtracting cannot wrap, as source_taken_ never exceeds the length. An empty piece
            // passes and is handled next.
            if (piece->size() > source->length - source_taken_)
                return base::fail("a streamed part gave more bytes than it announced");
            // Only an empty piece ends a source, so it is asked once more after its last byte, and
            // surplus bytes are noticed.
            if (piece->empty()) {
                if (source_taken_ != source->length)
                    return base::fail("a streamed part ended before the length it announced");
                source.reset();  // its reader may release what it holds
                ++segment_;
                offset_ = 0;
                // Otherwise offset_ 0 would differ from the old piece's size, and a following
                // source would begin by sending that piece again.
                pending_.clear();
                source_taken_ = 0;
                continue;
            }
            source_taken_ += piece->size();
            pending_ = std::move(*piece);
            offset_ = 0;
        }
        const std::size_t n = std::min(size - written, pending_.size() - offset_);
        std::memcpy(out + written, pending_.data() + offset_, n);
        written += n;
        offset_ += n;
    }
    return written;
}

}  // namespace quorvane::net
