#pragma once
// Our own multipart/form-data encoder for forms with streamed parts: the
// whole body's length is known before the first byte is sent (so it goes out
// with an exact Content-Length), and streamed parts are read only as the
// transfer asks for bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

// type "/" subtype (RFC 7230 tokens) with optional parameters, and no CR, LF or NUL.
bool is_valid_multipart_content_type(std::string_view value);

class MultipartBody {
public:
    // Refuses a part whose content type is not valid.
    [[nodiscard]] static base::Result<MultipartBody> encode(const StreamedForm& form, std::string boundary);
    std::uint64_t content_length() const { return length_; }
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
    // Copies up to `size` next bytes into `out`; 0 at the end. A source that
    // fails, or gives more or fewer bytes than it announced, is an error.
    [[nodiscard]] base::Result<std::size_t> read(char* out, std::size_t size);

private:
    using Segment = std::variant<std::string, std::shared_ptr<MultipartSource>>;
    std::string boundary_;
    std::vector<Segment> segments_;
    std::uint64_t length_ = 0;
    std::size_t segment_ = 0;
    std::size_t offset_ = 0;          // within the current text segment or pending piece
    std::string pending_;             // the source's piece not yet copied out
    std::uint64_t source_taken_ = 0;  // bytes the current source has given
};

}  // namespace quorvane::net
