#include "app/asset_answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::app {
namespace {

using http_server::Response;

// A stretch of an open file, from `offset` on, `size` bytes long. A file that
// shrinks meanwhile ends it early (the server then cuts the answer); one that
// grows gives no byte past `size`, which the server never asks for.
class FileBody final : public http_server::BodySource {
public:
    FileBody(file::FileDescriptor fd, std::uint64_t offset, std::uint64_t size)
        : fd_(std::move(fd)), offset_(offset), size_(size) {
        (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
    }
    std::uint64_t size() const override { return size_; }
    // The server sends straight from the file; `read` serves any other taker.
    std::optional<Descriptor> descriptor() const override { return Descriptor{fd_.get(), offset_}; }
    std::size_t read(std::span<char> into) override {
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            offset_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

private:
    file::FileDescriptor fd_;
    std::uint64_t offset_;
    std::uint64_t size_;
};

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Digits only; a number too large for 64 bits saturates (a start that far
// is past any end, an end that far is clamped to the last byte).
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!base::is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

// Each entity-tag of a comma list as written ("*" included).
bool list_has_tag(std::string_view list, std::string_view tag, bool weak_compare) {
    while (true) {
        const auto comma = list.find(',');
        std::string_view item = trim_spaces(list.substr(0, comma));
        if (item == "*") return true;
        if (weak_compare && item.starts_with("W/")) item.remove_prefix(2);
        if (item == tag) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

RangeAsk read_range_header(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAsk whole;
    if (!header) return whole;
    std::string_view asked = trim_spaces(*header);
    constexpr std::string_view kUnit = "bytes=";
    if (asked.size() < kUnit.size() || !base::iequals_ascii(asked.substr(0, kUnit.size()), kUnit)) return whole;
    asked = trim_spaces(asked.substr(kUnit.size()));
    // Several ranges may be answered with the whole file, which every client
    // takes; a multipart answer would buy nothing here.
    if (asked.find(',') != std::string_view::npos) return whole;
    const auto dash = asked.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = asked.substr(0, dash);
    const std::string_view last_text = asked.substr(dash + 1);
    if (first_text.empty()) {
        // The last N bytes.
        const auto suffix = read_number(last_text);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {RangeAsk::Kind::Unsatisfiable, {}};
        return {RangeAsk::Kind::One, {size - std::min(*suffix, size), size - 1}};
    }
    const auto first = read_number(first_text);
    if (!first) return whole;
    std::uint64_t last = UINT64_MAX;
    if (!last_text.empty()) {
        const auto given = read_number(last_text);
        if (!given || *given < *first) return whole;  // no valid range: the header is ignored
        last = *given;
    }
    if (*first >= size) return {RangeAsk::Kind::Unsatisfiable, {}};
    return {RangeAsk::Kind::One, {*first, std::min(last, size - 1)}};
}

std::string http_date(std::int64_t seconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[parts.tm_wday], parts.tm_mday,
                       kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

Response asset_refusal_answer(const shell::AssetRefusal& refusal) {
    using Kind = shell::AssetRefusal::Kind;
    switch (refusal.kind) {
        case Kind::Outside: return http_server::make_response(403, "text/plain", "path not allowed");
        case Kind::Missing:
        case Kind::NotAFile: return http_server::make_response(404, "text/plain", "not found");
        case Kind::Denied: return http_server::make_response(403, "text/plain", "permission denied");
        case Kind::NoDescriptors: {
            // The file is there; the core is short of descriptors for a moment.
            Response busy = http_server::make_response(503, "text/plain", "too many files open, try again");
            busy.headers.emplace_back("Retry-After", "1");
            return busy;
        }
        case Kind::Unreadable: break;
    }
    return http_server::make_response(500, "text/plain", "the file could not be read");
}

Response answer_asset(file::RegularFile file, std::string_view content_type, const http_server::Request& request) {
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0)
        return asset_refusal_answer({shell::AssetRefusal::Kind::Unreadable, errno, {}});
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));

    // A strong validator: the bytes change only with the size or the time.
    const std::string etag = fmt::format("\"{:x}-{:x}.{:x}\"", size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    const std::string modified = http_date(info.st_mtim.tv_sec);
    Response answer;
    answer.content_type = std::string(content_type);
    answer.headers = {{"Accept-Ranges", "bytes"}, {"ETag", etag}, {"Last-Modified", modified}};

    if (auto tags = request.header("If-None-Match"); tags && list_has_tag(*tags, etag, true)) {
        answer.status = 304;
        answer.content_type.clear();
        return answer;
    }

    RangeAsk ask;
    // Ranges are defined for GET only; HEAD answers as for the whole file.
    if (request.method == "GET") {
        const auto range = request.header("Range");
        const auto if_range = request.header("If-Range");
        // A range of a file that has changed since the client's copy would
        // mix two versions: then the whole file.
        const bool same_version =
            !if_range || (trim_spaces(*if_range).starts_with('"') ? trim_spaces(*if_range) == etag
                                                                  : trim_spaces(*if_range) == modified);
        if (range && same_version) ask = read_range_header(range, size);
    }

    switch (ask.kind) {
        case RangeAsk::Kind::Unsatisfiable:
            answer.status = 416;
            answer.content_type = "text/plain";
            answer.body = "range not satisfiable";
            answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            return answer;
        case RangeAsk::Kind::One:
            answer.status = 206;
            answer.headers.emplace_back("Content-Range",
                                        fmt::format("bytes {}-{}/{}", ask.range.first, ask.range.last, size));
            answer.source =
                std::make_shared<FileBody>(std::move(file.fd), ask.range.first, ask.range.last - ask.range.first + 1);
            return answer;
        case RangeAsk::Kind::Whole: break;
    }
    answer.status = 200;
    answer.source = std::make_shared<FileBody>(std::move(file.fd), 0, size);
    return answer;
}

}  // namespace quorvane::app
