#include "app/asset_answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "file/regular_file_read.hpp"
#include "net/http_date.hpp"

namespace quorvane::app {
namespace {

using http_server::Response;

// A stretch of an open file, from `offset` on, `size` bytes long. A file that
// shrinks meanwhile ends it early (the server then cuts the answer); one that
// grows gives no byte past `size`, which the server never asks for.
class FileBody final : public http_server::BodySource {
public:
    FileBody(file::FileDescriptor fd, std::uint64_t offset, std::uint64_t size, std::uint64_t device)
        : fd_(std::move(fd)), offset_(offset), size_(size), device_(device) {
        (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
    }
    std::uint64_t size() const override { return size_; }
    // The server sends straight from the file; `read` serves any other taker.
    std::optional<Descriptor> descriptor() const override { return Descriptor{fd_.get(), offset_, device_}; }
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
    std::uint64_t device_;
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

// Whether a comma list of entity-tags holds `tag`; "*" holds any. A weak
// comparison ignores the W/ mark, a strong one takes no weak tag. Reading
// stops at the first item that is no tag.
bool list_has_tag(std::string_view list, std::string_view tag, bool weak_compare) {
    std::size_t at = 0;
    for (;;) {
        while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
        if (at == list.size()) return false;
        if (list[at] == '*') return true;
        const bool weak = list.substr(at, 2) == "W/";
        if (weak) at += 2;
        if (at == list.size() || list[at] != '"') return false;
        // Quotes open and close a tag; a comma may lie inside one.
        const auto close = list.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        if (list.substr(at, close + 1 - at) == tag && (weak_compare || !weak)) return true;
        at = close + 1;
    }
}

// What a client's copy is judged against, taken once per answer.
struct Validators {
    std::string etag;
    std::int64_t date = 0;      // the answer's Date, in seconds
    std::int64_t modified = 0;  // its Last-Modified: the file's time, never later than `date`
    // The file's time lies a second or more before now, so no later change
    // can share its Last-Modified: only then does that date name one version.
    bool modified_is_strong = false;
    std::uint64_t now_millis = 0;
};

Validators validators_of(const struct stat& info, std::uint64_t size) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Validators v;
    // The bytes may differ whenever any of these does: a file replaced by
    // rename with the same size and times has another inode, and copying
    // the times onto a file sets its change time.
    v.etag = fmt::format("\"{:x}-{:x}.{:x}-{:x}-{:x}.{:x}\"", size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                         info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    v.date = now.tv_sec;
    v.modified = std::min<std::int64_t>(info.st_mtim.tv_sec, now.tv_sec);
    v.modified_is_strong = info.st_mtim.tv_sec < now.tv_sec - 1 ||
                           (info.st_mtim.tv_sec == now.tv_sec - 1 && info.st_mtim.tv_nsec <= now.tv_nsec);
    v.now_millis = now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) * 1000 : 0;
    return v;
}

// An HTTP-date in seconds; nothing for anything else (two dates sent over
// two lines included).
std::optional<std::int64_t> date_seconds(const std::optional<std::string>& text, const Validators& v) {
    if (!text) return std::nullopt;
    const auto millis = net::parse_http_date(*text, v.now_millis);
    if (!millis) return std::nullopt;
    return static_cast<std::int64_t>(*millis / 1000);
}

enum class Verdict { Serve, NotModified, PreconditionFailed };

// The preconditions in the order HTTP sets: If-Match, else
// If-Unmodified-Since; then If-None-Match, else If-Modified-Since. A date
// that does not read is ignored.
Verdict judge_preconditions(const http_server::Request& request, const Validators& v) {
    if (auto tags = request.header_list("If-Match")) {
        if (!list_has_tag(*tags, v.etag, false)) return Verdict::PreconditionFailed;
    } else if (auto since = date_seconds(request.header_list("If-Unmodified-Since"), v); since) {
        if (v.modified > *since) return Verdict::PreconditionFailed;
    }
    if (auto tags = request.header_list("If-None-Match")) {
        if (list_has_tag(*tags, v.etag, true)) return Verdict::NotModified;
    } else if (auto since = date_seconds(request.header_list("If-Modified-Since"), v); since) {
        if (v.modified <= *since) return Verdict::NotModified;
    }
    return Verdict::Serve;
}

// Whether the copy an If-Range names is the current one, so a range of it
// may be sent: the same strong tag, or the same date when that date names
// one version only.
bool if_range_holds(const std::optional<std::string>& if_range, const Validators& v) {
    if (!if_range) return true;
    const std::string_view given = trim_spaces(*if_range);
    if (given.starts_with('"') || given.starts_with("W/")) return given == v.etag;
    const auto date = date_seconds(std::string(given), v);
    return date && *date == v.modified && v.modified_is_strong;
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
        if (*suffix == 0) return {RangeAsk::Kind::Unsatisfiable, {}};
        // The last N bytes of an empty file are all of it: nothing.
        if (size == 0) return whole;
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

    const Validators current = validators_of(info, size);
    Response answer;
    answer.content_type = std::string(content_type);
    // No reuse without asking: a replaced file must not play from a stale copy.
    answer.headers = {{"Cache-Control", "no-cache"},
                      {"Date", base::http_date(current.date)},
                      {"ETag", current.etag},
                      {"Accept-Ranges", "bytes"},
                      {"Last-Modified", base::http_date(current.modified)}};

    switch (judge_preconditions(request, current)) {
        case Verdict::PreconditionFailed:
            answer.status = 412;
            answer.content_type = "text/plain";
            answer.body = "precondition failed";
            return answer;
        case Verdict::NotModified:
            // Only what updates the client's stored copy (Cache-Control, Date
            // and ETag, the first three above): no length, type or other
            // metadata of the full answer.
            answer.status = 304;
            answer.content_type.clear();
            answer.headers.resize(3);
            return answer;
        case Verdict::Serve: break;
    }

    RangeAsk ask;
    // Ranges are defined for GET only; HEAD answers as for the whole file. A
    // range of a file that has changed since the client's copy would mix two
    // versions: then the whole file.
    if (request.method == "GET") {
        const auto range = request.header_list("Range");
        if (range && if_range_holds(request.header_list("If-Range"), current)) ask = read_range_header(*range, size);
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
                std::make_shared<FileBody>(std::move(file.fd), ask.range.first, ask.range.last - ask.range.first + 1,
                                           static_cast<std::uint64_t>(info.st_dev));
            return answer;
        case RangeAsk::Kind::Whole: break;
    }
    answer.status = 200;
    answer.source = std::make_shared<FileBody>(std::move(file.fd), 0, size, static_cast<std::uint64_t>(info.st_dev));
    return answer;
}

}  // namespace quorvane::app
