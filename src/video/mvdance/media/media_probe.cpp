/*
 * Works out the real format of a reference file and compares it with what was declared. An image
 * is read whole and its header parsed; audio and video go through one ffprobe run whose JSON
 * answer is classified by streams and container. ffprobe gives Matroska and WebM the same format
 * list, so a WebM answer is confirmed by walking the file's own EBML header. The metadata check
 * takes the resulting row as its reference.
 */
#include "video/mvdance/media/media_probe.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "file/regular_file_read.hpp"
#include "image/codecs.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"
#include "tools/media_tool.hpp"

namespace quorvane::video::mvdance {
using base::ascii_lower;
namespace {

using codec::Json;

constexpr ProbedMediaFormat kPng{"png", "image/png"};
constexpr ProbedMediaFormat kJpg{"jpg", "image/jpeg"};
constexpr ProbedMediaFormat kWebp{"webp", "image/webp"};
constexpr ProbedMediaFormat kBmp{"bmp", "image/bmp"};
constexpr ProbedMediaFormat kMp3{"mp3", "audio/mpeg"};
constexpr ProbedMediaFormat kMp4{"mp4", "video/mp4"};
constexpr ProbedMediaFormat kMov{"mov", "video/quicktime"};
constexpr ProbedMediaFormat kWebm{"webm", "video/webm"};

// ffprobe reports this one list for the whole MP4 family, so only the requested kind and the major
// brand can tell MP4, MOV and M4A apart.
constexpr std::string_view kQuickTimeFamily = "mov,mp4,m4a,3gp,3g2,mj2";

// Audio containers other than MP3, by ffprobe's whole format list; a model
// that takes MP3 alone refuses all of them.
struct AudioFormatRow {
    std::string_view format_list;
    ProbedMediaFormat format;
};
// Rows match the complete list, not one name in it. The MP4 family means M4A here, since real
// video streams are ruled out before this table is searched.
constexpr std::array<AudioFormatRow, 5> kOtherAudioFormats{{
    {"wav", {"wav", "audio/wav"}},
    {"aac", {"aac", "audio/aac"}},
    {"ogg", {"ogg", "audio/ogg"}},
    {"flac", {"flac", "audio/flac"}},
    {kQuickTimeFamily, {"m4a", "audio/mp4"}},
}};

// Other spellings accepted for a canonical type. Rows with fewer than three aliases leave empty
// views, which the lookup skips so that an empty declared type matches nothing.
struct MimeAliases {
    std::string_view mime_type;
    std::array<std::string_view, 3> aliases;
};
constexpr std::array<MimeAliases, 6> kMimeAliases{{
    {"audio/wav", {"audio/wave", "audio/x-wav", "audio/vnd.wave"}},
    {"audio/mpeg", {"audio/mp3"}},
    {"audio/mp4", {"audio/x-m4a"}},
    {"audio/aac", {"audio/x-aac"}},
    {"audio/ogg", {"application/ogg"}},
    {"audio/flac", {"audio/x-flac"}},
}};

std::unexpected<MvdanceError> invalid_format() {
    return std::unexpected(mvdance_invalid_media_format_error());
}

MvdanceError probe_failed() {
    return mvdance_error_new("media_probe_failed", "Unable to inspect the original media file.");
}

// Returns a pointer into `value`, valid only while the parsed tree lives, or null when `value` is
// no object or lacks the key.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

bool is_string(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A non-negative JSON integer other than 0.
bool is_positive_integer(const Json* value) {
    if (!value) return false;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
    return value->is_number_integer() && value->get<std::int64_t>() > 0;
}

bool is_attached_picture(const Json& stream) {
    const Json* disposition = member(stream, "disposition");
    return disposition && is_positive_integer(member(*disposition, "attached_pic"));
}

// "nb_read_frames" is a decimal text; an optional "+" only.
bool has_read_frames(const Json& stream) {
    const Json* frames = member(stream, "nb_read_frames");
    if (!frames || !frames->is_string()) return false;
    std::string_view text = frames->get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The whole text must be consumed: "12" and "+12" pass, "12x" stops early, "0" fails the last
    // test, and a number beyond 64 bits sets `ec`.
    return ec == std::errc() && end == text.data() + text.size() && count > 0;
}

bool has_known_codec(const Json& stream) {
    const Json* codec = member(stream, "codec_name");
    return codec && codec->is_string() && codec->get_ref<const std::string&>() != "unknown";
}

// Whether this stream is enough to prove the requested kind. Audio also needs every video stream
// in the file to be an attached picture, so an MP3 with cover art passes as audio, but a film with
// a sound track does not.
bool decides(const Json& stream, MvdanceMediaKind kind, bool cover_art_only) {
    if (!has_read_frames(stream) || !has_known_codec(stream)) return false;
    if (kind == MvdanceMediaKind::Audio) return is_string(member(stream, "codec_type"), "audio") && cover_art_only;
    return is_string(member(stream, "codec_type"), "video") && !is_attached_picture(stream) &&
           is_positive_integer(member(stream, "width")) && is_positive_integer(member(stream, "height"));
}

// Reached only after some audio stream has decided. An "mp3" container must also hold a stream
// with the mp3 codec and counted frames; the other containers are told apart by their format list.
MvdanceResult<ProbedMediaFormat> classify_audio(std::string_view format_list, const Json& streams, bool mp3_only) {
    if (format_list == "mp3") {
        for (const Json& stream : streams) {
            if (is_string(member(stream, "codec_name"), "mp3") && has_read_frames(stream)) return kMp3;
        }
        return invalid_format();
    }
    if (mp3_only) return invalid_format();
    for (const auto& row : kOtherAudioFormats) {
        if (row.format_list == format_list) return row.format;
    }
    return invalid_format();
}

MvdanceResult<ProbedMediaFormat> classify_video(std::string_view format_list, const Json& format) {
    // Provisional: plain Matroska has the same list, so probe_mvdance_media_file settles it from
    // the file's leading bytes.
    if (format_list == "matroska,webm") return kWebm;
    if (format_list != kQuickTimeFamily) return invalid_format();
    const Json* tags = member(format, "tags");
    const Json* brand = tags ? member(*tags, "major_brand") : nullptr;
    // Brands are four characters wide, so QuickTime's arrives as "qt" padded with spaces and needs
    // the trim. A missing or different brand means MP4.
    if (brand && brand->is_string() &&
        base::trim_unicode_white_space(brand->get_ref<const std::string&>()) == std::string_view("qt"))
        return kMov;
    return kMp4;
}

// An EBML variable-length integer at `at`: its length and value.
struct VarInt {
    std::size_t length = 0;
    std::uint64_t value = 0;
};
// The leading zero bits of the first byte give the length, 1 to 8 bytes, and the first set bit is
// a marker that is masked out of the value. So 0x84 has length 1 and value 4, while 0x42 0x86 has
// length 2 and value 0x0286, or 646. A zero first byte has no marker to stop the scan and is
// refused beforehand.
std::optional<VarInt> read_ebml_size(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at >= bytes.size() || bytes[at] == 0) return std::nullopt;
    const std::uint8_t first = bytes[at];
    std::size_t length = 1;
    while (!(first & (0x80u >> (length - 1)))) ++length;
    if (bytes.size() - at < length) return std::nullopt;
    std::uint64_t value = first & ((0x80u >> (length - 1)) - 1);
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[at + i];
    return VarInt{length, value};
}

// The file's first `limit` bytes (all of it without a limit); a final link,
// FIFO or device is refused.
std::optional<std::string> read_file_prefix(const std::filesystem::path& path,
                                            std::optional<std::size_t> limit = std::nullopt) {
    auto bytes = file::read_regular_file(path, {.max_bytes = limit, .keep_prefix = true});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::span<const std::uint8_t> byte_span(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::optional<ProbedMediaFormat> image_row(image::ImageFormat format) {
    switch (format) {
        case image::ImageFormat::Png: return kPng;
        case image::ImageFormat::Jpeg: return kJpg;
        case image::ImageFormat::Webp: return kWebp;
        case image::ImageFormat::Bmp: return kBmp;
        default: return std::nullopt;
    }
}

std::optional<image::ImageFormat> format_of_extension(const std::filesystem::path& path) {
    const std::string extension = ascii_lower(path.extension().string());
    if (extension == ".png") return image::ImageFormat::Png;
    if (extension == ".jpg" || extension == ".jpeg") return image::ImageFormat::Jpeg;
    if (extension == ".webp") return image::ImageFormat::Webp;
    if (extension == ".bmp") return image::ImageFormat::Bmp;
    return std::nullopt;
}

std::unexpected<MvdanceError> metadata_mismatch() {
    return std::unexpected(mvdance_error_new("media_metadata_mismatch",
                                             "The file extension or MIME type does not match its actual media "
                                             "encoding."));
}

}  // namespace

MvdanceError mvdance_invalid_media_format_error() {
    return mvdance_error_new("invalid_media_format", kInvalidMediaFormatMessage);
}

MvdanceResult<ProbedMediaFormat> classify_mvdance_probe_output(std::string_view output, MvdanceMediaKind kind,
                                                               bool mp3_only) {
    auto parsed = codec::parse_json_counted(output);
    if (!parsed) return invalid_format();
    const Json* format = member(*parsed, "format");
    const Json* format_name = format ? member(*format, "format_name") : nullptr;
    if (!format_name || !format_name->is_string()) return invalid_format();
    const Json* streams = member(*parsed, "streams");
    if (!streams || !streams->is_array() || streams->empty()) return invalid_format();
    if (kind == MvdanceMediaKind::Image) return invalid_format();

    // This needs a full pass of its own, because a real video stream can come after the audio
    // stream that would otherwise decide.
    bool cover_art_only = true;
    for (const Json& stream : *streams) {
        if (is_string(member(stream, "codec_type"), "video") && !is_attached_picture(stream)) cover_art_only = false;
    }
    const std::string_view format_list = format_name->get_ref<const std::string&>();
    for (const Json& stream : *streams) {
        if (!decides(stream, kind, cover_art_only)) continue;
        // The first deciding stream settles it; later ones are not examined.
        if (kind == MvdanceMediaKind::Audio) return classify_audio(format_list, *streams, mp3_only);
        return classify_video(format_list, *format);
    }
    return invalid_format();
}

// Walks the elements inside the EBML header until the first DocType, which gives the answer. Each
// length is checked against the bytes left before use, so a cut or inconsistent header returns
// false.
bool is_mvdance_webm_header(std::span<const std::uint8_t> bytes) {
    constexpr std::array<std::uint8_t, 4> kMagic{0x1A, 0x45, 0xDF, 0xA3};
    if (bytes.size() < 5 || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return false;
    const auto header_size = read_ebml_size(bytes, 4);
    if (!header_size || header_size->value == 0) return false;
    const std::size_t start = 4 + header_size->length;
    // The whole header must be present: in a 4,096-byte prefix, a header that runs past the end is
    // refused even if DocType comes early.
    if (header_size->value > bytes.size() - start) return false;
    const std::size_t end = start + static_cast<std::size_t>(header_size->value);
    std::size_t at = start;
    while (at < end) {
        const std::uint8_t first = bytes[at];
        // Below 0x10 the marker bit would come after the fourth position, and the id would be too
        // long for the 32-bit `id`.
        if (first < 0x10) return false;
        std::size_t id_length = 1;
        while (!(first & (0x80u >> (id_length - 1)))) ++id_length;
        if (end - at < id_length) return false;
        std::uint32_t id = 0;
        // Unlike a size, an id keeps its marker bit, so the bytes 0x42 0x82 are compared below as
        // 0x4282.
        for (std::size_t i = 0; i < id_length; ++i) id = (id << 8) | bytes[at + i];
        const auto size = read_ebml_size(bytes.first(end), at + id_length);
        if (!size) return false;
        const std::size_t data = at + id_length + size->length;
        if (size->value > end - data) return false;
        // This is DocType. In 42 82 84 77 65 62 6D the id takes two bytes, 0x84 gives size 4, and
        // the data at `at` + 3 reads "webm". The eight letters of "matroska" give false.
        if (id == 0x4282) {
            constexpr std::array<std::uint8_t, 4> kWebmText{'w', 'e', 'b', 'm'};
            return size->value == 4 && std::equal(kWebmText.begin(), kWebmText.end(), bytes.begin() + data);
        }
        // An id and a size take at least one byte each, so `at` advances even over empty data and
        // the loop ends.
        at = data + static_cast<std::size_t>(size->value);
    }
    return false;
}

MvdanceResult<bool> is_mvdance_webm_file(const std::filesystem::path& path) {
    const auto bytes = read_file_prefix(path, 4096);
    if (!bytes) return invalid_format();
    return is_mvdance_webm_header(byte_span(*bytes));
}

MvdanceResult<ProbedMediaFormat> identify_mvdance_image_format(const std::filesystem::path& path) {
    // The header can sit behind large metadata blocks, so the file is read
    // whole; callers only pass files already held to the model's limit.
    const auto file = read_file_prefix(path);
    if (!file) return invalid_format();
    const auto bytes = byte_span(*file);
    std::optional<image::ImageFormat> format = image::guess_image_format(bytes);
    // The extension is a fallback for content the guess does not recognise. The parsed header must
    // still name the same format, so an extension alone never carries a file through.
    if (!format) format = format_of_extension(path);
    if (!format) return invalid_format();
    const auto row = image_row(*format);
    if (!row) return invalid_format();
    const auto header = image::probe_image(bytes);
    if (!header || header->format != *format || header->width == 0 || header->height == 0) return invalid_format();
    return *row;
}

base::Result<process::RunResult> run_mvdance_media_tool(std::string program, std::vector<std::string> args,
                                                        std::chrono::milliseconds deadline) {
    process::RunOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.stdin_null = true;
    options.stdout_cap = kMvdanceProbeOutputCap;
    options.stderr_cap = kMvdanceProbeOutputCap;
    options.kill_on_cap = true;
    options.timeout = deadline;
    // Shutdown kills the child rather than waiting for it.
    options.end_at_shutdown = true;
    return process::run(std::move(options));
}

MvdanceResult<ProbedMediaFormat> probe_mvdance_media_file(const shell::AppHandle& app,
                                                          const std::filesystem::path& path, MvdanceMediaKind kind,
                                                          bool mp3_only, std::chrono::milliseconds deadline) {
    if (kind == MvdanceMediaKind::Image) return identify_mvdance_image_format(path);
    auto tool = tools::resolve_media_tool_binary(app, "ffprobe");
    if (!tool)
        return std::unexpected(
            mvdance_error_new("media_probe_unavailable", "The local media inspection tool is unavailable."));

    // With "-v error" a clean run leaves standard error empty, which the check below relies on.
    // "-count_frames" makes ffprobe read through the streams to fill nb_read_frames, so longer
    // files use more of the deadline. Only fields the classifier reads are requested, which keeps
    // the JSON small under the output cap.
    auto run = run_mvdance_media_tool(
        tool->string(),
        {"-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
         "mp3,wav,mov,mp4,m4a,3gp,3g2,mj2,aac,ogg,flac,matroska,webm", "-count_frames", "-show_entries",
         "stream=codec_name,codec_type,nb_read_frames,width,height:stream_disposition=attached_pic:format="
         "format_name:format_tags=major_brand",
         "-of", "json", path.string()},
        deadline);
    if (!run) return std::unexpected(probe_failed());
    using End = process::RunResult::End;
    // The tool was cut off or its output is incomplete, so nothing is known about the file and no
    // verdict on its format is given.
    if (run->end == End::TimedOut || run->end == End::Cancelled || run->end == End::Overflowed ||
        run->stdout_truncated || run->stderr_truncated)
        return std::unexpected(probe_failed());
    // The tool finished here. Text on standard error refuses the file even when the exit status is
    // zero.
    if (!run->success() || !run->stderr_bytes.empty()) return invalid_format();
    ASSIGN_OR_RETURN(const ProbedMediaFormat format, classify_mvdance_probe_output(run->stdout_bytes, kind, mp3_only));
    if (format == kWebm) {
        ASSIGN_OR_RETURN(const bool webm, is_mvdance_webm_file(path));
        if (!webm) return invalid_format();
    }
    return format;
}

MvdanceResult<void> check_mvdance_media_metadata(const ProbedMediaFormat& probed,
                                                 const std::optional<std::string>& file_name,
                                                 const std::optional<std::string>& mime_type) {
    if (file_name) {
        const std::string& name = *file_name;
        // The length 5 is spelled out because the list starts with a NUL, where a plain C string
        // would end.
        if (name.empty() || name.find_first_of(std::string_view("\0\n\r/\\", 5)) != std::string::npos)
            return metadata_mismatch();
        const auto dot = name.rfind('.');
        // A name without a dot, or with just a leading one as in ".png", declares no extension and
        // passes. "photo.JPEG" fits a "jpg" row; "clip." has an empty extension and fails.
        if (dot != std::string::npos && dot != 0 && name != "." && name != "..") {
            const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
            const bool same = extension == probed.extension || (extension == "jpeg" && probed.extension == "jpg");
            if (!same) return metadata_mismatch();
        }
    }
    if (mime_type) {
        std::string_view declared = base::trim_unicode_white_space(*mime_type);
        if (declared.empty()) return {};
        // Parameters are dropped, so "Audio/X-WAV; rate=8000" becomes "audio/x-wav" and matches
        // the WAV row through its alias.
        declared = base::trim_unicode_white_space(declared.substr(0, declared.find(';')));
        const std::string essence = ascii_lower(declared);
        if (essence == probed.mime_type) return {};
        for (const auto& row : kMimeAliases) {
            if (row.mime_type != probed.mime_type) continue;
            for (std::string_view alias : row.aliases)
                if (!alias.empty() && alias == essence) return {};
        }
        return metadata_mismatch();
    }
    return {};
}

}  // namespace quorvane::video::mvdance
