#include "image/codecs.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>
#include <vips/vips8>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "image/decode_budget.hpp"
#include "image/internal/vips_support.hpp"

namespace quorvane::image {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t offset = 0) {
    if (bytes.size() < offset + magic.size()) return false;
    return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// ISO base media brands of HEIF and AVIF files.
constexpr std::string_view kHeifBrands[] = {"heic", "heix", "heim", "heis", "hevc",
                                            "hevx", "mif1", "msf1", "avif", "avis"};

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

// The OpenEXR loader reads only files: the bytes go to a private temporary
// copy that lives as long as the image that reads from it.
struct TempCopy {
    std::string path;
    TempCopy() = default;
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        if (!path.empty()) (void)file::remove_file_if_exists(path);
    }
};

struct Opened {
    VipsImagePtr image;
    std::unique_ptr<TempCopy> file;
    VipsImage* get() const { return image.get(); }
    VipsImage* release() { return image.release(); }
};

base::Result<std::unique_ptr<TempCopy>> temp_copy(std::span<const std::uint8_t> bytes) {
    auto copy = std::make_unique<TempCopy>();
    std::string pattern = (file::temp_directory_path() / "quorvane-exr-XXXXXX").string();
    auto made = file::create_temporary_file(std::move(pattern));
    if (!made) return std::unexpected(base::os_error_text(made.error().error_number));
    copy->path = made->path.string();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto written = file::write_all(made->fd.get(), text);
    (void)made->fd.close();
    if (!written) return std::unexpected(base::os_error_text(written.error().error_number));
    return copy;
}

// Opens the header through the one loader that matches the signature; the
// pixels are read only when the image is written to memory.
// Walks the attribute list of an OpenEXR header (name, type, size, value,
// up to an empty name) and checks that the attributes every image carries are
// there. The library's own reader is only given headers that pass: it leaks
// when a header fails to parse.
bool plausible_exr_header(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kRequired[] = {"channels",           "compression",      "dataWindow",
                                                     "displayWindow",      "lineOrder",        "pixelAspectRatio",
                                                     "screenWindowCenter", "screenWindowWidth"};
    std::size_t found = 0;
    std::size_t at = 8;
    auto read_name = [&](std::string_view& out) {
        const auto* start = bytes.data() + at;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, bytes.size() - at));
        if (nul == nullptr) return false;
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
        at += out.size() + 1;
        return true;
    };
    while (at < bytes.size()) {
        std::string_view name, type;
        if (!read_name(name)) return false;
        if (name.empty()) return found == std::size(kRequired);
        if (!read_name(type) || type.empty() || bytes.size() - at < 4) return false;
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at, 4);  // little-endian on disk and here
        at += 4;
        if (bytes.size() - at < size) return false;
        at += size;
        for (std::string_view required : kRequired) found += name == required ? 1 : 0;
    }
    return false;
}

struct VipsSourceUnref {
    void operator()(VipsSource* source) const { g_object_unref(source); }
};
using VipsSourcePtr = std::unique_ptr<VipsSource, VipsSourceUnref>;

// A library source over an opened file, read from its start.
base::Result<VipsSourcePtr> source_of(int descriptor) {
    ensure_image_library();
    if (::lseek(descriptor, 0, SEEK_SET) < 0) return std::unexpected(base::os_error_text(errno));
    VipsSource* source = vips_source_new_from_descriptor(descriptor);
    if (source == nullptr) return std::unexpected(take_vips_error());
    return VipsSourcePtr(source);
}

// A loader reading sequentially, failing on a file cut short: from `source`
// when given, else from `bytes`.
template <typename... Extra>
int load_streaming(VipsSource* source, std::span<const std::uint8_t> bytes, VipsImage** out,
                   int (*from_source)(VipsSource*, VipsImage**, ...),
                   int (*from_buffer)(void*, std::size_t, VipsImage**, ...), Extra... extra) {
    if (source != nullptr) {
        return from_source(source, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, extra...,
                           nullptr);
    }
    return from_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), out, "access", VIPS_ACCESS_SEQUENTIAL,
                       "fail_on", VIPS_FAIL_ON_TRUNCATED, extra..., nullptr);
}

// The streaming loaders read from `source` when given, else from `bytes`.
base::Result<Opened> vips_open(std::span<const std::uint8_t> bytes, ImageFormat format, int jpeg_shrink = 1,
                               VipsSource* source = nullptr) {
    ensure_image_library();
    VipsImage* out = nullptr;
    std::unique_ptr<TempCopy> file;
    int rc = -1;
    switch (format) {
        case ImageFormat::Jpeg:
            rc = load_streaming(source, bytes, &out, vips_jpegload_source, vips_jpegload_buffer, "shrink", jpeg_shrink);
            break;
        case ImageFormat::Png:
            rc = load_streaming(source, bytes, &out, vips_pngload_source, vips_pngload_buffer);
            break;
        case ImageFormat::Webp:
            rc = load_streaming(source, bytes, &out, vips_webpload_source, vips_webpload_buffer);
            break;
        case ImageFormat::Gif:
            rc = load_streaming(source, bytes, &out, vips_gifload_source, vips_gifload_buffer);
            break;
        case ImageFormat::Tiff:
            rc = load_streaming(source, bytes, &out, vips_tiffload_source, vips_tiffload_buffer);
            break;
        case ImageFormat::Heif:
            rc = load_streaming(source, bytes, &out, vips_heifload_source, vips_heifload_buffer);
            break;
        case ImageFormat::Exr: {
            if (!plausible_exr_header(bytes)) return std::unexpected(std::string("invalid OpenEXR header"));
            auto copy = temp_copy(bytes);
            RETURN_IF_ERROR(copy);
            file = std::move(*copy);
            rc = vips_openexrload(file->path.c_str(), &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        }
        default: return std::unexpected(std::string("unsupported image format"));
    }
    if (rc != 0 || out == nullptr) return std::unexpected(take_vips_error());
    return Opened{VipsImagePtr(out), std::move(file)};
}

std::optional<SampleType> sample_of(VipsBandFormat format) {
    switch (format) {
        case VIPS_FORMAT_UCHAR: return SampleType::U8;
        case VIPS_FORMAT_USHORT: return SampleType::U16;
        case VIPS_FORMAT_FLOAT: return SampleType::F32;
        default: return std::nullopt;
    }
}

// The layout our Image can hold: 1 to 4 bands of uchar, ushort or float in
// a grey or RGB space. Linear light (OpenEXR's scRGB) becomes 8-bit sRGB, so
// that it is not shown dark.
vips::VImage normalise_layout(vips::VImage image) {
    const VipsInterpretation kind = image.interpretation();
    if (kind == VIPS_INTERPRETATION_CMYK || kind == VIPS_INTERPRETATION_LAB || kind == VIPS_INTERPRETATION_LABS ||
        kind == VIPS_INTERPRETATION_XYZ || kind == VIPS_INTERPRETATION_LCH || kind == VIPS_INTERPRETATION_YXY ||
        kind == VIPS_INTERPRETATION_HSV || kind == VIPS_INTERPRETATION_scRGB) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    if (!sample_of(image.format())) {
        image = image.cast(image.format() == VIPS_FORMAT_DOUBLE ? VIPS_FORMAT_FLOAT : VIPS_FORMAT_UCHAR);
    }
    return image;
}

std::uint8_t bytes_per_sample(VipsBandFormat format) {
    return static_cast<std::uint8_t>(vips_format_sizeof(format));
}

std::string too_large_text(std::uint32_t w, std::uint32_t h, std::uint64_t need, std::uint64_t limit) {
    return fmt::format("image of {}x{} needs {} bytes decoded, more than the limit of {} bytes", w, h, need, limit);
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether a tRNS chunk comes ahead of the image data: the chunks after IHDR
// are walked up to the first IDAT. When the first bytes of a file end first
// (a long chunk ahead of the data), one may follow: counted as there. Whole
// bytes that end first hold no image data to decode.
bool may_have_trns(std::span<const std::uint8_t> bytes, bool whole) {
    std::uint64_t at = 33;
    while (bytes.size() >= at + 8) {
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        if (type == "tRNS") return true;
        if (type == "IDAT" || type == "IEND") return false;
        at += std::uint64_t{read_be32(bytes.data() + at)} + 12;
    }
    return !whole;
}

// The PNG header is fixed: the signature, then IHDR. `whole` when the bytes
// are the whole file, not its first bytes.
base::Result<ImageHeader> probe_png(std::span<const std::uint8_t> bytes, bool whole) {
    if (bytes.size() < 33 || !starts_with(bytes, "IHDR", 12) || read_be32(bytes.data() + 8) != 13) {
        return std::unexpected(std::string("PNG file does not start with an IHDR chunk"));
    }
    ImageHeader header{ImageFormat::Png};
    header.width = read_be32(bytes.data() + 16);
    header.height = read_be32(bytes.data() + 20);
    const std::uint8_t depth = bytes[24];
    const std::uint8_t colour_type = bytes[25];
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu) {
        return std::unexpected(std::string("invalid PNG image size"));
    }
    switch (colour_type) {
        case 0: header.channels = 1; break;
        case 2: header.channels = 3; break;
        case 3: header.channels = 3; break;
        case 4: header.channels = 2; break;
        case 6: header.channels = 4; break;
        default: return std::unexpected("invalid PNG colour type " + std::to_string(colour_type));
    }
    // The loader turns a tRNS chunk into an alpha band.
    if (colour_type == 0 || colour_type == 2 || colour_type == 3)
        header.channels += may_have_trns(bytes, whole) ? 1 : 0;
    header.sample = depth == 16 ? SampleType::U16 : SampleType::U8;
    // Adam7 rows come in seven passes: the loader keeps the whole picture,
    // and a decode at full size copies the result out of it.
    header.loads_whole = bytes[28] != 0;
    header.whole_copies = header.loads_whole ? 2 : 1;
    return header;
}

void drop_library_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Where the pipeline's rows go: copied into the result as the workers
// finish them, in order.
struct RowSink {
    Image* out = nullptr;
    std::size_t row_bytes = 0;
    bool mismatch = false;
};

int copy_rows(VipsRegion* region, VipsRect* area, void* data) {
    auto* sink = static_cast<RowSink*>(data);
    const std::size_t pixel = VIPS_IMAGE_SIZEOF_PEL(region->im);
    if (area->left != 0 || static_cast<std::size_t>(area->width) * pixel != sink->row_bytes) {
        sink->mismatch = true;
        return -1;
    }
    for (int y = area->top; y < area->top + area->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, y));
        std::memcpy(sink->out->data.data() + static_cast<std::size_t>(y) * sink->row_bytes, row, sink->row_bytes);
    }
    return 0;
}

// The pixels of `image` in our layout, computed by the library's worker
// threads while the loader streams (as its own tools do), and copied into
// the result as they come: only the result is held whole, never a second
// full-size copy beside it.
base::Result<Image> materialise(vips::VImage image, std::uint64_t max_decoded_bytes) {
    image = normalise_layout(image);
    Image out;
    out.width = static_cast<std::uint32_t>(image.width());
    out.height = static_cast<std::uint32_t>(image.height());
    out.channels = static_cast<std::uint8_t>(image.bands());
    out.sample = *sample_of(image.format());
    const std::uint64_t need = std::uint64_t{out.width} * out.height * out.channels * bytes_per_sample(image.format());
    if (need > max_decoded_bytes)
        return std::unexpected(too_large_text(out.width, out.height, need, max_decoded_bytes));
    out.data.resize(need);
    RowSink sink{&out, out.row_size()};
    if (vips_sink_disc(image.get_image(), copy_rows, &sink) != 0) {
        if (sink.mismatch) {
            vips_error_clear();
            return std::unexpected(std::string("decoded image has an unexpected size"));
        }
        return std::unexpected(take_vips_error());
    }
    return out;
}

// Exactly `width` × `height`: a resampler's rounding can miss by a pixel,
// padded or cut with the edge pixels.
vips::VImage exact_size(vips::VImage image, std::uint32_t width, std::uint32_t height) {
    if (static_cast<std::uint32_t>(image.width()) == width && static_cast<std::uint32_t>(image.height()) == height)
        return image;
    return image.embed(0, 0, static_cast<int>(width), static_cast<int>(height),
                       vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
}

std::string vips_failure_text(const vips::VError& e) {
    vips_error_clear();
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// Implemented in stb_decoder.cpp, which compiles stb_image with only these
// formats.
bool stb_info(std::span<const std::uint8_t> bytes, int& w, int& h, int& channels, bool& is16);
base::Result<Image> stb_decode(std::span<const std::uint8_t> bytes);

void ensure_image_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quorvane") != 0) return;
        // Buffers are decoded straight from caller memory, so a cached
        // operation could answer for freed or reused memory: no cache.
        vips_cache_set_max(0);
        // A few worker threads a pipeline: enough to keep the scaling
        // beside a loader, bounded as several operations may run at once.
        vips_concurrency_set(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
        // Damaged inputs are reported through our own error texts; the
        // library's warnings would only reach stderr.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_library_warning, nullptr);
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* allowed :
             {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp", "VipsForeignLoadNsgif",
              "VipsForeignLoadTiff", "VipsForeignLoadHeif", "VipsForeignLoadOpenexr"}) {
            vips_operation_block_set(allowed, FALSE);
        }
    });
}

std::string_view image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Gif: return "gif";
        case ImageFormat::Webp: return "webp";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Heif: return "heif";
        case ImageFormat::Exr: return "exr";
        case ImageFormat::Bmp: return "bmp";
        case ImageFormat::Psd: return "psd";
        case ImageFormat::Pnm: return "pnm";
    }
    return "unknown";
}

std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::Webp;
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4))) {
        return ImageFormat::Tiff;
    }
    if (starts_with(bytes, "ftyp", 4)) {
        for (std::string_view brand : kHeifBrands) {
            if (starts_with(bytes, brand, 8)) return ImageFormat::Heif;
        }
    }
    if (starts_with(bytes, "\x76\x2f\x31\x01")) return ImageFormat::Exr;
    if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
    if (starts_with(bytes, "8BPS")) return ImageFormat::Psd;
    if (bytes.size() >= 3 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6') &&
        (bytes[2] == ' ' || bytes[2] == '\n' || bytes[2] == '\r' || bytes[2] == '\t')) {
        return ImageFormat::Pnm;
    }
    return std::nullopt;
}

std::uint64_t bytes_held_decoding(const ImageHeader& header, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t fitted = held_for(width, height, header.channels * sample_size(header.sample));
    const bool whole_beside =
        header.loads_whole && (width != header.width || height != header.height || header.whole_copies > 1);
    return whole_beside ? saturating_sum(fitted, header.decoded_size()) : fitted;
}

namespace {

bool decoded_by_stb(ImageFormat format) {
    return format == ImageFormat::Bmp || format == ImageFormat::Psd || format == ImageFormat::Pnm;
}

// What is read of a file to know its format and, for PNG, its header.
constexpr std::size_t kLeadBytes = std::size_t{64} << 10;
// A file decoded whole is read whole only up to the cap on source files.
constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{512} << 20;

// Up to `max` bytes from the start of the file (its read position untouched).
base::Result<std::vector<std::uint8_t>> read_from_start(int descriptor, std::uint64_t max) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return std::unexpected(base::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > max && max == kMaxWholeFileBytes) {
        return std::unexpected("file is larger than the limit of " + std::to_string(max) + " bytes");
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(size, max)));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::pread(descriptor, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::os_error_text(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

// The input as the decoders take it: a file stays on disk unless its format
// is decoded only whole (then it is read into `held`); a file whose format is
// unknown comes back as its first bytes, which name no format either.
base::Result<EncodedImage> streamable(const EncodedImage& input, std::vector<std::uint8_t>& held) {
    if (!input.is_file()) return input;
    ASSIGN_OR_RETURN(held, read_from_start(input.descriptor(), kLeadBytes));
    const auto format = guess_image_format(held);
    if (!format) return EncodedImage(held);
    if (!decoded_by_stb(*format) && *format != ImageFormat::Exr) return input;
    ASSIGN_OR_RETURN(held, read_from_start(input.descriptor(), kMaxWholeFileBytes));
    return EncodedImage(held);
}

// The header from the bytes in memory, or from a file whose first bytes are
// `lead` (the library reads the rest it needs from the file).
base::Result<ImageHeader> probe(std::span<const std::uint8_t> lead, int descriptor) {
    const auto format = guess_image_format(lead);
    if (!format) return std::unexpected(std::string("The image format could not be determined"));
    ImageHeader header{*format};
    header.loads_whole = *format != ImageFormat::Jpeg && *format != ImageFormat::Png && *format != ImageFormat::Webp;
    if (decoded_by_stb(*format)) {
        int w = 0, h = 0, channels = 0;
        bool is16 = false;
        if (!stb_info(lead, w, h, channels, is16) || w <= 0 || h <= 0) {
            return std::unexpected(fmt::format("invalid {} header", image_format_name(*format)));
        }
        header.width = static_cast<std::uint32_t>(w);
        header.height = static_cast<std::uint32_t>(h);
        header.channels = static_cast<std::uint8_t>(channels);
        header.sample = is16 ? SampleType::U16 : SampleType::U8;
        // stb_image's own buffer is copied into the result before it is freed.
        header.whole_copies = 2;
        return header;
    }
    // A file's first bytes are all of it when they stop short of the lead.
    if (*format == ImageFormat::Png) return probe_png(lead, descriptor < 0 || lead.size() < kLeadBytes);
    VipsSourcePtr source;
    if (descriptor >= 0) {
        ASSIGN_OR_RETURN(source, source_of(descriptor));
    }
    auto opened = vips_open(lead, *format, 1, source.get());
    RETURN_IF_ERROR(opened);
    VipsImage* image = opened->get();
    header.width = static_cast<std::uint32_t>(vips_image_get_width(image));
    header.height = static_cast<std::uint32_t>(vips_image_get_height(image));
    header.channels = static_cast<std::uint8_t>(std::min(vips_image_get_bands(image), 4));
    header.sample = sample_of(vips_image_get_format(image)).value_or(SampleType::U8);
    return header;
}

}  // namespace

namespace {

// Where a binary PNM header ends in `lead`, scanned as its decoder scans it
// (white space and '#' comments before each of width, height and maximum);
// nothing if the lead ends first.
std::optional<std::size_t> pnm_header_end(std::span<const std::uint8_t> lead) {
    if (lead.size() < 3) return std::nullopt;
    std::size_t at = 3;
    std::uint8_t c = lead[2];
    const auto next = [&] {
        if (at >= lead.size()) return false;
        c = lead[at++];
        return true;
    };
    const auto space = [&] { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (int field = 0; field < 3; ++field) {
        while (true) {
            while (space())
                if (!next()) return std::nullopt;
            if (c != '#') break;
            while (c != '\n' && c != '\r')
                if (!next()) return std::nullopt;
        }
        while (c >= '0' && c <= '9')
            if (!next()) return std::nullopt;
    }
    return at;
}

// BMP, PSD and binary PNM give their size in a header at the file's start,
// which the first bytes hold whole (PNM's may run long with comments: then
// the file is read as before).
bool header_within(std::span<const std::uint8_t> lead) {
    const auto format = guess_image_format(lead);
    if (format == ImageFormat::Bmp || format == ImageFormat::Psd) return true;
    return format == ImageFormat::Pnm && pnm_header_end(lead).has_value();
}

}  // namespace

base::Result<ImageHeader> probe_image(const EncodedImage& input) {
    if (!input.is_file()) return probe(input.bytes(), -1);
    struct stat st {};
    if (::fstat(input.descriptor(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    // A file over the whole-read cap keeps its refusal.
    if (static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) <= kMaxWholeFileBytes) {
        ASSIGN_OR_RETURN(const std::vector<std::uint8_t> lead, read_from_start(input.descriptor(), kLeadBytes));
        if (header_within(lead)) return probe(lead, -1);
    }
    std::vector<std::uint8_t> held;
    ASSIGN_OR_RETURN(const EncodedImage in, streamable(input, held));
    return in.is_file() ? probe(held, in.descriptor()) : probe(in.bytes(), -1);
}

namespace {

// The header of a picture whose decoded pixels stay within the limit.
base::Result<ImageHeader> probe_within_limit(const EncodedImage& input, std::uint64_t limit) {
    auto header = probe_image(input);
    RETURN_IF_ERROR(header);
    if (header->held_size() > limit)
        return std::unexpected(too_large_text(header->width, header->height, header->held_size(), limit));
    return header;
}

// The library's source for a file input; none for bytes in memory.
base::Result<VipsSourcePtr> source_for(const EncodedImage& input) {
    if (!input.is_file()) return VipsSourcePtr();
    return source_of(input.descriptor());
}

}  // namespace

base::Result<Image> decode_image(const EncodedImage& input, const DecodeOptions& options) {
    std::vector<std::uint8_t> held;
    ASSIGN_OR_RETURN(const EncodedImage in, streamable(input, held));
    const auto header = probe_within_limit(in, options.max_decoded_bytes);
    RETURN_IF_ERROR(header);
    if (decoded_by_stb(header->format)) {
        return stb_decode(in.bytes());
    }
    int shrink = 1;
    if (header->format == ImageFormat::Jpeg && options.jpeg_min_size) {
        const auto [min_w, min_h] = *options.jpeg_min_size;
        for (int s : {8, 4, 2}) {
            if (header->width / s >= std::max<std::uint32_t>(min_w, 1) &&
                header->height / s >= std::max<std::uint32_t>(min_h, 1)) {
                shrink = s;
                break;
            }
        }
    }
    ASSIGN_OR_RETURN(const VipsSourcePtr source, source_for(in));
    auto opened = vips_open(in.bytes(), header->format, shrink, source.get());
    RETURN_IF_ERROR(opened);
    try {
        return materialise(vips::VImage(opened->release(), vips::STEAL), options.max_decoded_bytes);
    } catch (const vips::VError& e) {
        return std::unexpected(vips_failure_text(e));
    }
}

base::Result<BudgetedImage> decode_image_budgeted(const EncodedImage& input, const DecodeOptions& options) {
    ASSIGN_OR_RETURN(const ImageHeader header, probe_within_limit(input, options.max_decoded_bytes));
    ASSIGN_OR_RETURN(DecodeTicket ticket, reserve_decode(bytes_held_decoding(header, header.width, header.height)));
    ASSIGN_OR_RETURN(Image image, decode_image(input, options));
    return BudgetedImage{std::move(image), std::move(ticket)};
}

base::Result<Image> decode_image_fitted(const EncodedImage& input, std::uint32_t width, std::uint32_t height,
                                        const DecodeOptions& options) {
    std::vector<std::uint8_t> held;
    ASSIGN_OR_RETURN(const EncodedImage in, streamable(input, held));
    const auto header = probe_within_limit(in, options.max_decoded_bytes);
    RETURN_IF_ERROR(header);
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    const bool streamed = header->format == ImageFormat::Jpeg || header->format == ImageFormat::Png ||
                          header->format == ImageFormat::Webp || header->format == ImageFormat::Gif ||
                          header->format == ImageFormat::Tiff || header->format == ImageFormat::Heif;
    if (!streamed) {
        // OpenEXR reads only from a file and stb decodes whole: decoded in
        // full, then scaled.
        ASSIGN_OR_RETURN(Image image, decode_image(in, options));
        if (image.width == width && image.height == height) return image;
        try {
            vips::VImage whole = vips::VImage::new_from_memory(
                image.data.data(), image.data.size(), static_cast<int>(image.width), static_cast<int>(image.height),
                image.channels, vips_format_of(image.sample));
            return materialise(
                exact_size(
                    whole.thumbnail_image(
                        static_cast<int>(width),
                        vips::VImage::option()->set("height", static_cast<int>(height))->set("size", VIPS_SIZE_FORCE)),
                    width, height),
                options.max_decoded_bytes);
        } catch (const vips::VError& e) {
            return std::unexpected(vips_failure_text(e));
        }
    }
    ensure_image_library();
    // Shrink-on-load where the format has it, else the rows are scaled as
    // they stream from the loader: the full-size pixels are never held.
    VipsImage* out = nullptr;
    ASSIGN_OR_RETURN(const VipsSourcePtr source, source_for(in));
    const int rc = source ? vips_thumbnail_source(source.get(), &out, static_cast<int>(width), "height",
                                                  static_cast<int>(height), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                                                  "option_string", "fail_on=truncated", nullptr)
                          : vips_thumbnail_buffer(const_cast<std::uint8_t*>(in.bytes().data()), in.bytes().size(), &out,
                                                  static_cast<int>(width), "height", static_cast<int>(height), "size",
                                                  VIPS_SIZE_FORCE, "no_rotate", TRUE, "option_string",
                                                  "fail_on=truncated", nullptr);
    if (rc != 0 || out == nullptr) return std::unexpected(take_vips_error());
    try {
        return materialise(exact_size(vips::VImage(out, vips::STEAL), width, height), options.max_decoded_bytes);
    } catch (const vips::VError& e) {
        return std::unexpected(vips_failure_text(e));
    }
}

base::Result<Image> decode_image_area(const EncodedImage& input, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                      std::uint32_t height, const DecodeOptions& options) {
    std::vector<std::uint8_t> held;
    ASSIGN_OR_RETURN(const EncodedImage in, streamable(input, held));
    const auto header = probe_within_limit(in, options.max_decoded_bytes);
    RETURN_IF_ERROR(header);
    if (decoded_by_stb(header->format)) {
        ASSIGN_OR_RETURN(Image image, stb_decode(in.bytes()));
        return crop_image(image, x, y, width, height);
    }
    ASSIGN_OR_RETURN(const VipsSourcePtr source, source_for(in));
    auto opened = vips_open(in.bytes(), header->format, 1, source.get());
    RETURN_IF_ERROR(opened);
    try {
        // Rows above the area stream past; only the area is kept.
        vips::VImage image(opened->release(), vips::STEAL);
        return materialise(image.extract_area(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                                              static_cast<int>(height)),
                           options.max_decoded_bytes);
    } catch (const vips::VError& e) {
        return std::unexpected(vips_failure_text(e));
    }
}

}  // namespace quorvane::image
