#pragma once
// The building blocks of reference images: the tests that tell a data URL
// and raw Base64 apart from a path, their decoding, file reads and the one
// download. Each provider keeps its own order of these forms and its own
// texts; the blocks only give the shared answers.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "image/source_reader.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::kit {

// Reference downloads larger than this are refused.
inline constexpr std::uint64_t kMaxReferenceDownloadBytes = std::uint64_t{64} << 20;

using Bytes = std::vector<std::uint8_t>;

// Names the wait of build_references_together in its error.
inline constexpr std::string_view kReferencesTogetherWhat = "the reference images of a request";

// White space removed at both ends; with `backticks`, backticks too (as
// answers quote URLs).
std::string_view trim_reference(std::string_view source, bool backticks = false);

// Starts "data:", the text before the first comma ends ";base64", and
// something follows the comma.
bool is_base64_data_url(std::string_view text);
// 257 bytes or more, each of A-Z a-z 0-9 + / = (no white space).
bool is_raw_base64(std::string_view text);

// Strict standard Base64; invalid request "invalid base64 payload: {detail}".
Result<Bytes> decode_base64_payload(std::string_view text);
// Strict standard Base64 decoded, the bytes' share of the memory budget
// taken before it decodes (waiting with the process's stop and the usual
// deadline) and cut down to them after; the share goes on in `share`. A
// payload that is not Base64 fails "{what}: {the decoder's text}", a budget
// with no room with the budget's text.
base::Result<Bytes> decode_counted_base64(std::string_view payload, std::string_view what, base::MemoryShare& share);

// A path or "file://" URL read whole; IO error with the system's text. A
// file that is not a picture (a pseudo file, a FIFO, bytes of no image
// format) is the invalid request "Reference image is not an image: {text}".
Result<Bytes> read_reference_file(std::string_view text);

// The bytes of an inline source: empty → invalid request "image source is
// empty"; raw Base64 decoded; anything else read as a file.
Result<Bytes> read_inline_reference_bytes(std::string_view trimmed);

// The bytes of any image source as the image reader reads it (data URL, raw
// Base64, path, file URL or web URL), a local or inline one refused unless it
// is a picture: empty → invalid request "image source is empty"; the
// reader's failures as invalid requests with its texts.
Result<Bytes> read_reference_image_bytes(std::string_view source);

// What differs between providers in the URL of a reference.
struct ReferenceUrlRule {
    // Reads a source that is no web or data URL (trimmed; may be empty).
    Result<Bytes> (*read_bytes)(std::string_view trimmed) = read_inline_reference_bytes;
    // A data URL passes only when the head of its payload is a picture.
    bool data_url_must_be_picture = false;
};

// The gateways' rule: data URLs checked, other sources read by the image reader.
inline constexpr ReferenceUrlRule kImageReaderUrlRule{read_reference_image_bytes, true};

// The URL a chat or generation body carries for one reference: http, https
// and data URLs trimmed and otherwise unchanged (case-sensitive prefixes);
// anything else inlined as "data:{mime};base64,..." from the bytes the rule
// reads, the MIME type taken from the source's extension
// (image_extension_for_source; "image/png" when it has none).
Result<std::string> reference_image_url(std::string_view source, const ReferenceUrlRule& rule = {});

// The URL as it stands for a source (trimmed) that passes as given (http,
// https and data URLs, under the rule's check); nothing for one whose bytes
// are to be inlined.
Result<std::optional<std::string>> reference_url_as_given(std::string_view trimmed, const ReferenceUrlRule& rule);

// What that URL is made of: the URL as it stands, or the bytes to inline
// with their MIME type.
struct ReferenceUrlParts {
    std::optional<std::string> url;
    std::string mime;
    Bytes bytes;
};
Result<ReferenceUrlParts> reference_url_parts(std::string_view source, const ReferenceUrlRule& rule = {});

// "data:{mime};base64,{standard Base64 with padding}".
std::string data_url(std::string_view mime_type, const Bytes& bytes);

// A reference as an error quotes it: the first 200 characters and "..."
// when it is longer (data URLs of megabytes would fill job rows and logs).
std::string quote_reference(std::string_view source);

struct DownloadedReference {
    Bytes bytes;
    std::optional<std::string> content_type;
    // The bytes' part of the memory budget while they are held.
    base::MemoryShare share = {};
};

// The client for downloads without a limit of their own: connect 30 s,
// total 300 s, under the network policy for AI traffic.
[[nodiscard]] base::Result<net::HttpClient> reference_download_client();

// One GET of a reference, capped at kMaxReferenceDownloadBytes, its body
// counted against the memory budget as it arrives; ended by the process
// shutdown. The answer's share goes on with it.
net::HttpResult<net::ExchangeAnswer> exchange_reference_download(const net::HttpClient& client,
                                                                 const net::HttpRequest& request);

// A counted answer's body as reference bytes, the share cut down to what
// they hold.
Bytes take_downloaded_bytes(net::ExchangeAnswer& answer, base::MemoryShare& share);

// One GET without provider headers, capped. A status outside 2xx fails with
// the provider error "{label}: HTTP {status} {reason}"; a transport failure
// with the network error "{label}: {detail}".
Result<DownloadedReference> download_reference(const net::HttpClient& client, std::string_view url,
                                               std::string_view label);

// A reference sent as a file part of a multipart body.
using ReferencePart = std::shared_ptr<net::MultipartSource>;

// A path or "file://" URL under read_reference_file's checks and errors (its
// signature judged from the first bytes), read from the descriptor it opened
// a piece at a time as the body is sent: the part costs a piece, not the
// file, and no second copy of it is made. A body sent again reads it again.
Result<ReferencePart> open_reference_file_part(std::string_view text);

// Any image source as a part, under read_reference_image_bytes's checks and
// texts: a local file (a path, file or asset URL) read from its descriptor as
// the body is sent; inline bytes decoded and a web URL downloaded, held with
// their share until the part goes (a body sent again sends them again).
Result<ReferencePart> reference_image_part(std::string_view source);

// Any image source opened for decoding under the same checks and texts: a
// local file judged a picture from its first bytes and left on disk for the
// decoder; inline and downloaded bytes held with their share.
Result<image::OpenedImageSource> open_reference_image(std::string_view source);

// How long a held part keeps its bytes.
enum class HeldUntil {
    Sent,      // let go once sent whole: the body can be sent once
    PartGoes,  // kept until the part goes: a body sent again sends them again
};

// Bytes already in memory (decoded or downloaded) as a part, given out a
// piece at a time and held, with their share, as `until` says.
ReferencePart held_reference_part(Bytes bytes, base::MemoryShare share = {}, HeldUntil until = HeldUntil::Sent);

// What several references build together (a form's parts), so that none
// waits for room while earlier ones are held (base::build_holding_together);
// a wait that ends without room is an unsent invalid request.
template <typename Build>
auto build_references_together(std::stop_token stop, base::MemoryClock::time_point deadline, Build build)
    -> decltype(build()) {
    return base::build_holding_together(
        kReferencesTogetherWhat, std::move(stop), deadline, std::move(build),
        [](std::string error) { return AiError::invalid_request(std::move(error)).unsent(); });
}

}  // namespace quorvane::ai::kit
