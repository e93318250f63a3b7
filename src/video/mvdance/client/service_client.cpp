#include "video/mvdance/client/service_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text.hpp"
#include "codec/value.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kInvalidApiKeyMessage =
    "Provide a non-empty API key without line breaks or invalid header characters.";
constexpr std::string_view kInvalidBaseUrlMessage =
    "Use an HTTPS site root without credentials, path, query or fragment.";
constexpr std::string_view kClientInitMessage = "Unable to initialize the network client.";
constexpr std::string_view kRequestIncompleteMessage =
    "The original task request could not be completed. Resume this task without generating again.";
constexpr std::string_view kRedacted = "[redacted]";

MvdanceError error_with_status(std::string_view code, std::string_view message, std::uint16_t status) {
    MvdanceError error = mvdance_error_new(code, message);
    error.status = status;
    return error;
}

// Visible ASCII or a horizontal tab: what a header value may hold here.
bool is_visible_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// A C0 or C1 control (U+0000..U+001F, U+007F..U+009F) at `i`, with its length.
std::size_t control_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return 1;
    if (b == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// ---- HTTP-dates ----

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kLengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kLengths[m - 1];
}

// A strict reader over one header value.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool literal(std::string_view s) {
        if (text.substr(at, s.size()) != s) return false;
        at += s.size();
        return true;
    }
    std::optional<unsigned> digits(std::size_t count) {
        if (at + count > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        at += count;
        return value;
    }
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (unsigned i = 0; i < N; ++i) {
            if (literal(names[i])) return i;
        }
        return std::nullopt;
    }
    bool done() const { return at == text.size(); }
};

struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
};

bool read_time(Cursor& c, DateParts& p) {
    auto h = c.digits(2);
    if (!h || !c.literal(":")) return false;
    auto m = c.digits(2);
    if (!m || !c.literal(":")) return false;
    auto s = c.digits(2);
    if (!s) return false;
    p.hour = *h, p.minute = *m, p.second = *s;
    return true;
}

std::optional<DateParts> read_imf_fixdate(std::string_view text) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kDays);
    if (!wd || !c.literal(", ")) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal(" ")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal(" ")) return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.literal(" ") || !read_time(c, p) || !c.literal(" GMT") || !c.done()) return std::nullopt;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = *year;
    return p;
}

std::optional<DateParts> read_rfc850_date(std::string_view text, std::int64_t now_year) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kLongDays);
    if (!wd || !c.literal(", ")) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal("-")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal("-")) return std::nullopt;
    auto yy = c.digits(2);
    if (!yy || !c.literal(" ") || !read_time(c, p) || !c.literal(" GMT") || !c.done()) return std::nullopt;
    // A two-digit year more than 50 years ahead means the century before.
    std::int64_t year = now_year - now_year % 100 + *yy;
    if (year > now_year + 50) year -= 100;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = year;
    return p;
}

std::optional<DateParts> read_asctime_date(std::string_view text) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kDays);
    if (!wd || !c.literal(" ")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal(" ")) return std::nullopt;
    std::optional<unsigned> day = c.literal(" ") ? c.digits(1) : c.digits(2);
    if (!day || !c.literal(" ") || !read_time(c, p) || !c.literal(" ")) return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.done()) return std::nullopt;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = *year;
    return p;
}

std::optional<std::uint64_t> date_millis(const DateParts& p) {
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in_month(p.year, p.month)) return std::nullopt;
    if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(p.year, p.month, p.day);
    // The day name must be the date's own.
    if (static_cast<unsigned>(((days % 7) + 11) % 7) != p.weekday) return std::nullopt;
    const std::int64_t seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
    if (seconds < 0) return std::nullopt;
    const auto millis = static_cast<std::uint64_t>(seconds) * 1000;
    if (millis > kMaxRetryAtMillis) return std::nullopt;
    return millis;
}

std::int64_t year_of(std::uint64_t millis) {
    // Civil year from days since the epoch (inverse of days_from_civil).
    std::int64_t z = static_cast<std::int64_t>(millis / 86'400'000) + 719468;
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

MvdanceResult<std::string> build_mvdance_bearer_header(std::string_view api_key) {
    const auto invalid = [] { return std::unexpected(mvdance_error_new("invalid_api_key", kInvalidApiKeyMessage)); };
    const std::string_view trimmed = net::trim_unicode_white_space(api_key);
    if (trimmed.empty()) return invalid();
    // Checked on the key as given: a line break never counts as padding.
    if (api_key.find_first_of("\r\n") != std::string_view::npos) return invalid();
    for (char c : trimmed) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return invalid();
    }
    return std::string(trimmed);
}

MvdanceResult<net::WebUrl> normalize_mvdance_base_url(std::string_view base_url) {
    const auto invalid = [] { return std::unexpected(mvdance_error_new("invalid_base_url", kInvalidBaseUrlMessage)); };
    const std::string_view text = net::trim_unicode_white_space(base_url);
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b <= 0x20 || control_length(text, i) > 0 || net::leading_white_space_length(text.substr(i)) > 0)
            return invalid();
        i += sequence_length(b);
    }
    if (text.find_first_of("#?@\\") != std::string_view::npos) return invalid();
    if (text.find("://") != 5 || !base::iequals_ascii(text.substr(0, 5), "https")) return invalid();
    const std::string_view after = text.substr(8);
    const std::size_t slash = after.find('/');
    if (slash != std::string_view::npos && slash + 1 != after.size()) return invalid();
    auto url = net::WebUrl::parse(text);
    if (!url) return invalid();
    if (url->host().empty() || !url->username().empty() || !url->password().empty() || url->path() != "/" ||
        url->query() || url->fragment())
        return invalid();
    return std::move(*url);
}

net::HttpClientSettings mvdance_transfer_settings(std::chrono::milliseconds total_timeout) {
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    settings.total_timeout = total_timeout;
    settings.redirect = net::RedirectRule::none();
    settings.no_retry = true;
    return settings;
}

base::Result<net::HttpClient> build_mvdance_policy_http_client(std::chrono::milliseconds total_timeout) {
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, mvdance_transfer_settings(total_timeout));
}

MvdanceClientBuilder default_mvdance_client_builder() {
    return [](std::chrono::milliseconds total) { return build_mvdance_policy_http_client(total); };
}

MvdanceResult<net::HttpClient> build_mvdance_http_client(std::chrono::milliseconds total_timeout,
                                                         const MvdanceClientBuilder& builder) {
    // The policy's own text may name the proxy; the page gets the fixed sentence.
    auto client = builder ? builder(total_timeout) : default_mvdance_client_builder()(total_timeout);
    if (!client) return std::unexpected(mvdance_error_new("transport_error", kClientInitMessage));
    return std::move(*client);
}

MvdanceResult<net::HttpClient> build_mvdance_catalog_http_client(const MvdanceClientBuilder& builder) {
    return build_mvdance_http_client(kMvdanceCatalogTimeout, builder);
}

bool declares_body_over(const net::HttpResponseHead& head, std::uint64_t limit) {
    const std::string* length = head.header("content-length");
    if (!length) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc::result_out_of_range) return true;
    return ec == std::errc() && end == length->data() + length->size() && value > limit;
}

std::optional<BodyReadFault> read_capped_body_into(net::HttpStream& response, std::string& buffer) {
    for (;;) {
        auto chunk = response.next_chunk();
        if (!chunk) return chunk.error().is_timeout() ? BodyReadFault::Timeout : BodyReadFault::Network;
        if (!*chunk) return std::nullopt;
        if (buffer.size() + (*chunk)->size() > kMvdanceMaxBodyBytes) {
            buffer.append(**chunk, 0, kMvdanceMaxBodyBytes - buffer.size());
            return BodyReadFault::TooLarge;
        }
        buffer += **chunk;
    }
}

std::expected<std::string, BodyReadFault> read_capped_body(net::HttpStream& response) {
    std::string buffer;
    if (auto fault = read_capped_body_into(response, buffer)) return std::unexpected(*fault);
    return buffer;
}

MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response, std::string& read) {
    const std::uint16_t status = response.status();
    const auto fault = read_capped_body_into(response, read);
    if (!fault) return MvdanceBody{read, status};
    if (*fault == BodyReadFault::TooLarge)
        return std::unexpected(error_with_status("response_too_large", kMvdanceGeneralFailure, status));
    return std::unexpected(error_with_status("transport_error", kRequestIncompleteMessage, status));
}

MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response) {
    std::string read;
    return read_mvdance_response_body(response, read);
}

MvdanceResult<MvdanceHttpResponse> send_mvdance_http_request(const net::HttpClient& client, const net::WebUrl& url,
                                                             std::string_view api_key) {
    net::HttpRequest request;
    request.url = url.text();
    request.header("Authorization", "Bearer " + std::string(api_key));
    auto stream = client.open(request);
    if (!stream) return std::unexpected(mvdance_error_new("transport_error", kRequestIncompleteMessage));
    auto request_id = read_mvdance_request_id_header(stream->head(), api_key);
    auto body = read_mvdance_response_body(*stream);
    if (!body) return std::unexpected(attach_mvdance_request_id(std::move(body.error()), request_id));
    if (body->status < 200 || body->status > 299) {
        MvdanceError error =
            error_with_status("http_error", sanitize_upstream_error_message(body->bytes, api_key), body->status);
        error.request_id = std::move(request_id);
        return std::unexpected(std::move(error));
    }
    return MvdanceHttpResponse{std::move(body->bytes), body->status, std::move(request_id)};
}

std::optional<std::string> read_mvdance_request_id_header(const net::HttpResponseHead& head, std::string_view api_key) {
    const std::string* value = nullptr;
    for (const auto& header : head.headers) {
        if (!base::iequals_ascii(header.name, "x-oneapi-request-id")) continue;
        if (value) return std::nullopt;  // sent twice: neither is trusted
        value = &header.value;
    }
    if (!value || !is_visible_header_value(*value)) return std::nullopt;
    if (value->empty() || value->size() > 128) return std::nullopt;
    bool alphanumeric = false;
    for (char c : *value) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '.' && c != '_' && c != '-') return std::nullopt;
        alphanumeric = alphanumeric || letter_or_digit;
    }
    if (!alphanumeric) return std::nullopt;
    const std::string_view key = net::trim_unicode_white_space(api_key);
    if (!key.empty() && base::ascii_lower(*value).find(base::ascii_lower(key)) != std::string::npos)
        return std::nullopt;
    return *value;
}

std::optional<std::uint64_t> parse_retry_after_header(std::string_view value, std::uint64_t now_millis) {
    const std::string_view text = net::trim_unicode_white_space(value);
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        for (char c : text) {
            if (seconds > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
            seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - now_millis) / 1000) return std::nullopt;
        const std::uint64_t at = now_millis + seconds * 1000;
        if (at > kMaxRetryAtMillis) return std::nullopt;
        return at;
    }
    std::optional<DateParts> parts = read_imf_fixdate(text);
    if (!parts) parts = read_rfc850_date(text, year_of(std::min(now_millis, kMaxRetryAtMillis)));
    if (!parts) parts = read_asctime_date(text);
    if (!parts) return std::nullopt;
    return date_millis(*parts);
}

std::string sanitize_upstream_error_message(std::string_view body, std::string_view api_key) {
    const std::string fallback(kUpstreamFallbackMessage);
    auto parsed = codec::parse_json(body);
    if (!parsed) return fallback;
    const codec::Json& root = *parsed;
    const codec::Json* error = root.is_object() && root.contains("error") ? &root["error"] : nullptr;
    const auto member = [](const codec::Json* object, const char* key) -> const codec::Json* {
        if (!object || !object->is_object()) return nullptr;
        auto it = object->find(key);
        return it == object->end() ? nullptr : &*it;
    };
    std::optional<std::string> candidate;
    for (const codec::Json* v :
         {member(error, "message"), member(&root, "message"), member(error, "code"), member(&root, "code")}) {
        if (!v) continue;
        if (v->is_string() && !net::is_blank(v->get_ref<const std::string&>())) {
            candidate = v->get<std::string>();
            break;
        }
        if (v->is_number()) {
            candidate = codec::write_json(*v);
            break;
        }
    }
    if (!candidate || candidate->find_first_of("<>") != std::string::npos) return fallback;

    // Controls go, except the white-space ones that separate words below.
    std::string text;
    for (std::size_t i = 0; i < candidate->size();) {
        const std::size_t control = control_length(*candidate, i);
        const char c = (*candidate)[i];
        const bool spacing = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
                             (control == 2 && static_cast<unsigned char>((*candidate)[i + 1]) == 0x85);
        if (control > 0 && !spacing) {
            i += control;
            continue;
        }
        text.push_back(c);
        ++i;
    }
    const std::string_view key = net::trim_unicode_white_space(api_key);
    text = base::replace_all(text, key, kRedacted);

    std::vector<std::string_view> words;
    for (std::size_t i = 0, start = 0; i <= text.size();) {
        const std::size_t space =
            i < text.size() ? net::leading_white_space_length(std::string_view(text).substr(i)) : 1;
        if (space == 0) {
            i += sequence_length(static_cast<unsigned char>(text[i]));
            continue;
        }
        if (i > start) words.push_back(std::string_view(text).substr(start, i - start));
        i += space;
        start = i;
    }
    std::string joined;
    bool previous_bearer = false;
    for (std::string_view word : words) {
        const std::string lowered = base::ascii_lower(word);
        const bool bearer = lowered.find("bearer") != std::string::npos;
        const bool url_like = lowered.find("://") != std::string::npos ||
                              lowered.find("https%3a") != std::string::npos ||
                              lowered.find("http%3a") != std::string::npos || lowered.find('?') != std::string::npos ||
                              lowered.find("www.") != std::string::npos;
        if (!joined.empty()) joined.push_back(' ');
        if (bearer || previous_bearer || url_like) {
            joined += kRedacted;
        } else {
            for (std::size_t i = 0; i < word.size();) {
                const std::size_t control = control_length(word, i);
                if (control > 0) {
                    i += control;
                    continue;
                }
                joined.push_back(word[i++]);
            }
        }
        previous_bearer = bearer;
    }
    // Joining words can rebuild a key that held blanks.
    joined = base::replace_all(joined, key, kRedacted);

    std::size_t end = 0;
    for (std::size_t count = 0; end < joined.size() && count < 240; ++count)
        end += sequence_length(static_cast<unsigned char>(joined[end]));
    joined.resize(std::min(end, joined.size()));
    return joined.empty() ? fallback : joined;
}

}  // namespace quorvane::video::mvdance
