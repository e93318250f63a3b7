/*
 * Stores an image as given and, where it is large, smaller PNG copies of it, returning the paths
 * that the persist callbacks hand back. The source and binary entry points resolve the requested
 * sizes and feed prepare_node_image, which probes the header, decides which copies are needed,
 * decodes at most once and stores the results. Thumbnail-only and original-only entry points reuse
 * the same helpers. A share of the decoding budget is reserved before each decode and held by a
 * ticket. Failures come back as text, and nothing here removes what was stored before one
 * occurred.
 */
#include "image/node_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "file/file_system.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "image/remote_fetch.hpp"
#include "image/resize.hpp"
#include "image/source_names.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::image {
namespace {

constexpr std::string_view kTarget = log::targets::kCommandsImage;
// Both thresholds are compared with a strict "greater than", so a file of exactly 2,000,000 bytes
// with a longer side of 2048 gets no preview.
constexpr std::uint64_t kPreviewByteThreshold = 2'000'000;
constexpr std::uint32_t kPreviewSideThreshold = 2048;

using Clock = std::chrono::steady_clock;

using base::ms_since;

}  // namespace

std::uint32_t resolve_preview_dimension(std::optional<std::uint32_t> requested) {
    // A request of 0 is clamped to 64; the default of 256 is for an absent request only.
    return requested ? std::clamp<std::uint32_t>(*requested, 64, 4096) : 256;
}

std::uint32_t resolve_thumbnail_dimension(std::optional<std::uint32_t> requested) {
    // Other sizes are not rounded to the nearest listed one: 300 gives 96, not 256.
    if (requested && (*requested == 128 || *requested == 256 || *requested == 512)) return *requested;
    return 96;
}

std::string aspect_ratio_label(std::uint32_t width, std::uint32_t height) {
    // The floor of 1 matters because gcd(0, 0) is 0 and would then be the divisor below; 0 × 0
    // gives "1:1".
    const std::uint32_t a = std::max<std::uint32_t>(width, 1);
    const std::uint32_t b = std::max<std::uint32_t>(height, 1);
    // The ratio is exact and not drawn to a familiar one: 1366 × 768 has the divisor 2 and gives
    // "683:384".
    const std::uint32_t g = std::gcd(a, b);
    return std::to_string(a / g) + ":" + std::to_string(b / g);
}

namespace {

// The image decoded (drawn at `size` when `scaled`), with the milliseconds
// it took; the ticket holds its share of the decoding budget meanwhile.
base::Result<Image> decode_node_image(const EncodedImage& input, const ImageHeader& header, Size size, bool scaled,
                                      DecodeTicket& ticket, std::uint64_t& decode_ms) {
    // The share is reserved before any pixels are decoded. The ticket belongs to the caller, so
    // the share stays taken after this function returns, while the pixels are still being resized.
    ASSIGN_OR_RETURN(ticket, reserve_decode(bytes_held_decoding(header, size.width, size.height)));
    const auto decode_start = Clock::now();
    auto image = scaled ? decode_image_fitted(input, size.width, size.height) : decode_image(input);
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image source: "));
    decode_ms = ms_since(decode_start);
    // Returning *image without the move would copy the whole pixel buffer.
    return std::move(*image);
}

// The preview, stored as PNG.
base::Result<std::string> store_preview(const Image& decoded, Size size, const PersistMedia& persist) {
    auto preview = fast_resize_rgba(decoded, size.width, size.height);
    // The fast path may give no image; the triangle filter then does the work, and its result is
    // brought to 8-bit RGBA before encoding.
    if (!preview) preview = to_rgba8(resize_fitted_triangle(decoded, size.width, size.height));
    auto png = encode_png(*preview);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode preview image: "));
    return persist(*png, "png", "preview");
}

// The thumbnail comes from the decoded original (at most shrunk on load to
// the largest output), never from the preview.
base::Result<std::string> store_thumbnail(const Image& decoded, Size size, std::uint32_t max_thumbnail,
                                          const PersistMedia& persist) {
    auto exact = fast_resize_rgba(decoded, size.width, size.height);
    // The fallback gets only the limit for the side, not the computed width and height, and its
    // result goes to the encoder without the RGBA conversion that the preview's fallback has.
    const Image fitted = exact ? std::move(*exact) : resize_to_max_dimension(decoded, max_thumbnail);
    auto png = encode_png(fitted);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode PNG reference image: "));
    return persist(*png, "png", "thumbnail");
}

// The origin as the log names it.
std::string_view node_image_origin_label(NodeImageOrigin origin) {
    switch (origin) {
        case NodeImageOrigin::Binary: return "binary";
        case NodeImageOrigin::Source: return "source";
        case NodeImageOrigin::GenerationResult: return "generation-result";
    }
    // Reached only by a value that is none of the named origins.
    return "binary";
}

// The size of what is stored as the original.
base::Result<std::uint64_t> input_size(const EncodedImage& input) {
    if (!input.is_file()) return input.bytes().size();
    struct stat st {};
    if (::fstat(input.descriptor(), &st) != 0)
        return std::unexpected(std::string(kLocalReadFailure) + base::os_error_text(errno));
    // off_t is signed, and a negative size would turn into a huge count in the cast.
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

// A file is copied into storage in pieces from its start, never held whole.
base::Result<std::string> persist_input(const EncodedImage& input, std::string_view extension, std::string_view role,
                                        const PersistMedia& persist) {
    if (!input.is_file()) return persist(input.bytes(), extension, role);
    // Earlier reads of the descriptor may have moved its position, and the file writer copies from
    // wherever it stands. Without the rewind the stored original could lack its beginning.
    if (::lseek(input.descriptor(), 0, SEEK_SET) < 0)
        return std::unexpected(std::string(kLocalReadFailure) + base::os_error_text(errno));
    // The braces fill a MediaSource: the descriptor, the byte limit, and the text that
    // PersistMedia::file puts before a read error.
    return persist.file({input.descriptor(), kMaxSourceBytes, kLocalReadFailure}, extension, role);
}

}  // namespace

// Works in a fixed order: probe, choose the copies, decode early for a generation result, store
// the original, then make the copies. For the other origins the original is stored before any
// decoding, so a decoding failure is reported when the original is already in storage. The
// extension goes to storage and the log only; probing and decoding are not given it.
base::Result<PreparedNodeImage> prepare_node_image(const EncodedImage& input, std::string_view extension,
                                                   std::uint32_t max_preview, std::uint32_t max_thumbnail,
                                                   NodeImageOrigin origin, const PersistMedia& persist) {
    const auto start = Clock::now();
    const std::string_view context = node_image_origin_label(origin);
    // An unknown format fails the probe before anything is read beyond the
    // first bytes.
    const auto header = probe_image(input);
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to parse image dimensions: "));
    // A side of 0 counts as 1 from here on, in the fitting, the ratio and the log.
    const std::uint32_t w = std::max<std::uint32_t>(header->width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(header->height, 1);
    const std::uint32_t longer = std::max(w, h);
    ASSIGN_OR_RETURN(const std::uint64_t n, input_size(input));
    const auto probe_ms = ms_since(start);

    // A side above the limit is not enough for a preview. With a limit of 256, a 1500 × 1000 image
    // of 300,000 bytes passes neither threshold and gets none, while one of 3,000,000 bytes does.
    const bool preview_needed = longer > max_preview && (n > kPreviewByteThreshold || longer > kPreviewSideThreshold);
    // No byte count enters here: the same 1500 × 1000 image with a limit of 96 gets a thumbnail at
    // either file size.
    const bool thumbnail_needed = longer > max_thumbnail;
    const Size preview_size = fit_within(w, h, max_preview);
    const Size thumbnail_size = fit_within(w, h, max_thumbnail);
    // Decoded once, at the size of the largest output; the thumbnail is
    // scaled from that.
    const bool scaled = preview_needed || thumbnail_needed;
    const Size decode_size = preview_needed ? preview_size : thumbnail_needed ? thumbnail_size : Size{w, h};

    // Empty until a decode has happened, which is how the later step knows whether one is still
    // due.
    std::optional<Image> decoded;
    // Declared at function level so that the reserved share lasts through resizing, encoding and
    // storing.
    DecodeTicket ticket;
    std::uint64_t decode_ms = 0;
    // A failure in here returns with nothing stored. A small result that needs no copies is
    // decoded too, unscaled, and its pixels are then used for nothing but this check.
    if (origin == NodeImageOrigin::GenerationResult) {
        ASSIGN_OR_RETURN(decoded, decode_node_image(input, *header, decode_size, scaled, ticket, decode_ms));
    }

    const auto persist_start = Clock::now();
    const std::string stored_extension = safe_file_extension(extension);
    auto original = persist_input(input, stored_extension, "original", persist);
    RETURN_IF_ERROR(original);
    const auto persist_ms = ms_since(persist_start);

    // All three paths start as the original's, and the preview and thumbnail paths are replaced
    // below only if such a copy is made. An 80 × 60 image with a thumbnail limit of 96 thus
    // returns one path three times, with the ratio "4:3".
    PreparedNodeImage result{*original, *original, *original, max_thumbnail, aspect_ratio_label(w, h)};
    if (!preview_needed && !thumbnail_needed) {
        log::info(kTarget,
                  "prepare_node_image done [{}]: bytes={}, ext={}, size={}x{}, max_preview={}, probe={}ms, decode=0ms, "
                  "persist_original={}ms, resize=0ms, bypass_preview=true, total={}ms",
                  context, n, stored_extension, w, h, max_preview, probe_ms, persist_ms, ms_since(start));
        return result;
    }
    // Already filled for a generation result, which must not be decoded or reserved for a second
    // time.
    if (!decoded) {
        ASSIGN_OR_RETURN(decoded, decode_node_image(input, *header, decode_size, scaled, ticket, decode_ms));
    }
    // The time logged as resize runs from here, so it also covers encoding and storing the copies.
    const auto resize_start = Clock::now();
    // Both copies are made from the same decoded pixels. If either fails, the whole call fails,
    // even though the original is stored.
    if (preview_needed) {
        ASSIGN_OR_RETURN(result.preview_image_path, store_preview(*decoded, preview_size, persist));
    }
    if (thumbnail_needed) {
        ASSIGN_OR_RETURN(result.thumbnail_image_path,
                         store_thumbnail(*decoded, thumbnail_size, max_thumbnail, persist));
    }
    log::info(kTarget,
              "prepare_node_image done [{}]: bytes={}, ext={}, size={}x{}, max_preview={}, probe={}ms, decode={}ms, "
              "persist_original={}ms, resize={}ms, total={}ms",
              context, n, stored_extension, w, h, max_preview, probe_ms, decode_ms, persist_ms, ms_since(resize_start),
              ms_since(start));
    return result;
}

base::Result<PreparedNodeImage> prepare_node_image_source(std::string_view source,
                                                          std::optional<std::uint32_t> max_preview,
                                                          std::optional<std::uint32_t> max_thumbnail,
                                                          const PersistMedia& persist) {
    const auto start = Clock::now();
    // A view into source, not a copy, so it is valid only as long as the caller's text.
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    // Taken before the preparation starts, so the log tells the cost of opening the source apart
    // from the rest.
    const auto resolve_ms = ms_since(start);
    // The extension comes from what opening the source reported, not from the caller.
    auto prepared =
        prepare_node_image(opened->encoded(), opened->read.extension, resolve_preview_dimension(max_preview),
                           resolve_thumbnail_dimension(max_thumbnail), NodeImageOrigin::Source, persist);
    // The error goes back unchanged, and the success line below is not logged.
    if (!prepared) return prepared;
    log::info(kTarget, "prepare_node_image_source resolved: bytes={}, ext={}, resolve_source={}ms, total={}ms",
              opened->size(), opened->read.extension, resolve_ms, ms_since(start));
    return prepared;
}

base::Result<PreparedNodeImage> prepare_node_image_binary(std::span<const std::uint8_t> bytes,
                                                          const std::optional<std::string>& extension,
                                                          std::optional<std::uint32_t> max_preview,
                                                          std::optional<std::uint32_t> max_thumbnail,
                                                          const PersistMedia& persist) {
    const auto start = Clock::now();
    if (bytes.empty()) return std::unexpected(std::string("Image bytes are empty"));
    // Only an absent extension becomes "png"; one that is given is normalized, and
    // prepare_node_image passes either through safe_file_extension before storing.
    const std::string ext = extension ? normalize_image_extension(*extension) : std::string("png");
    auto prepared = prepare_node_image(bytes, ext, resolve_preview_dimension(max_preview),
                                       resolve_thumbnail_dimension(max_thumbnail), NodeImageOrigin::Binary, persist);
    if (!prepared) return prepared;
    log::info(kTarget, "prepare_node_image_binary resolved: bytes={}, ext={}, total={}ms", bytes.size(), ext,
              ms_since(start));
    return prepared;
}

base::Result<std::string> persist_thumbnail_png(const Image& image, std::uint32_t max_dimension,
                                                const PersistMedia& persist) {
    // The floor keeps a limit of 0 from asking for an image without pixels.
    const Image fitted = resize_to_max_dimension(image, std::max<std::uint32_t>(max_dimension, 1));
    auto png = encode_png(fitted);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode PNG reference image: "));
    return persist(*png, "png", "thumbnail");
}

base::Result<std::string> create_thumbnail_from_bytes(const EncodedImage& input, std::uint32_t max_dimension,
                                                      const PersistMedia& persist) {
    const auto header = probe_image(input);
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to parse image dimensions: "));
    // The extra 1 gives an image with two zero sides a longer side of 1, as in prepare_node_image.
    const std::uint32_t longer = std::max({header->width, header->height, std::uint32_t{1}});
    // A side equal to the limit already fits: 96 × 64 with a limit of 96 stops here, before
    // anything is reserved or decoded. The text goes out without a prefix because
    // create_node_thumbnail_source compares it whole.
    if (longer <= max_dimension) return std::unexpected(std::string(kAlreadyWithinThumbnailText));
    const Size target = fit_within(header->width, header->height, max_dimension);
    // The ticket is a named local so that the share stays reserved until the function returns; a
    // temporary would give it up at once.
    ASSIGN_OR_RETURN(const DecodeTicket ticket,
                     reserve_decode(bytes_held_decoding(*header, target.width, target.height)));
    auto image = decode_image_fitted(input, target.width, target.height);
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image source: "));
    auto fitted = fast_resize_rgba(*image, target.width, target.height);
    // The fallback scales the decoded image by the limit alone, then encodes and stores it itself,
    // so nothing is left to do here.
    if (!fitted) return persist_thumbnail_png(*image, max_dimension, persist);
    auto png = encode_png(*fitted);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode PNG reference image: "));
    return persist(*png, "png", "thumbnail");
}

base::Result<std::string> create_node_thumbnail_source(std::string_view source,
                                                       std::optional<std::uint32_t> max_dimension,
                                                       const PersistMedia& persist) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    auto path = create_thumbnail_from_bytes(opened->encoded(), resolve_thumbnail_dimension(max_dimension), persist);
    // Being small enough is no error for this command. The case is recognised by its exact text,
    // so adding a prefix to that message on the way would turn it into a failure. Other errors
    // pass through.
    if (!path && path.error() == kAlreadyWithinThumbnailText) return std::string(trimmed);
    return path;
}

// Checks from the outside in: the path must exist, then be a regular file, then have a size above
// 0. The contents are not read, so success does not mean that the file decodes.
base::Status check_persisted_generated_image(const std::filesystem::path& path) {
    std::error_code ec;
    // A path text holding a NUL names no file (the stat would reach the file
    // named before it).
    const auto status = base::path_from_text(path.native())
                            ? file::status(path, ec)
                            : std::filesystem::file_status(std::filesystem::file_type::not_found);
    if (ec || !file::exists(status)) {
        // A missing file can arrive with ec still clear, as it does from the NUL branch above,
        // which does not touch it. Setting it here gives the message a reason.
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected("Failed to inspect persisted generated image: " + ec.message());
    }
    if (!file::is_regular_file(status)) {
        return std::unexpected("Persisted generated image is not a file: " + path.string());
    }
    // Asked only once the path is known to be a regular file. ec is looked at before size, which
    // means nothing after a failure.
    const auto size = file::file_size(path, ec);
    if (ec) return std::unexpected("Failed to inspect persisted generated image: " + ec.message());
    if (size == 0) return std::unexpected("Persisted generated image is empty: " + path.string());
    return {};
}

// Differs from prepare_node_image_source in what follows the opening: the source goes straight to
// storage, with no preview, thumbnail or size record.
base::Result<std::string> persist_source_image_file(std::string_view source, const PersistMedia& persist) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    return persist_opened_source(*opened, persist);
}

// Although opened is const, a file's read position is moved to the start and then on by the
// copying, so a caller that reads the descriptor afterwards must seek first.
base::Result<std::string> persist_opened_source(const OpenedImageSource& opened, const PersistMedia& persist) {
    return persist_input(opened.encoded(), safe_file_extension(opened.read.extension), "original", persist);
}

// Unlike prepare_node_image_binary, this neither probes nor decodes, so success does not show that
// the bytes form an image.
base::Result<std::string> persist_image_binary(std::span<const std::uint8_t> bytes,
                                               const std::optional<std::string>& extension,
                                               const PersistMedia& persist) {
    const auto start = Clock::now();
    if (bytes.empty()) return std::unexpected(std::string("Image bytes are empty"));
    // What an absent extension becomes is left to safe_file_extension, whereas
    // prepare_node_image_binary picks "png" itself.
    const std::string ext = safe_file_extension(extension.value_or(""));
    auto path = persist(bytes, ext, "original");
    if (!path) return path;
    log::info(kTarget, "persist_image_binary done: bytes={}, ext={}, elapsed={}ms", bytes.size(), ext, ms_since(start));
    return path;
}

}  // namespace quorvane::image
