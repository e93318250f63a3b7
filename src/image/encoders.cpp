// PNG through libpng (it writes the exact chunk sequence we need), JPEG
// through vips.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include <vips/vips8>

#include "base/result.hpp"
#include "image/codecs.hpp"
#include "image/internal/vips_support.hpp"

namespace quorvane::image {
namespace {

// Shared by write_png and the libpng callbacks, which reach it through the io and error pointers.
// It lives in the caller's frame, so the message and stage are still there after a longjmp has
// left the writing code.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    char message[256] = {0};
    int stage = 0;  // 0 set-up and header, 1 pixels
};

void sink_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}
void sink_flush(png_structp) {}

// libpng requires that an error handler does not return, hence the jump to the setjmp in
// write_png. The message is copied first because its text may lie in a frame the jump discards; it
// is cut at 255 characters.
void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}
// Drops warnings; without a handler libpng would print them to stderr.
void on_warning(png_structp, png_const_charp) {}

// Only plain data lives in this frame: libpng leaves it by longjmp.
bool write_png(PngSink& sink, const Image& image, const PngTextChunk* text) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (png == nullptr) {
        std::snprintf(sink.message, sizeof sink.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 at first and writing goes on; a later error arrives here again with 1 and
    // takes the clean-up branch. png and info are set before this point and not changed until they
    // are destroyed, so their values still hold after the jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, sink_write, sink_flush);
    // Sized once for the worst case: a buffer grown by doubling would hold
    // the old and the new copy at once. Pages never written cost nothing.
    sink.bytes.reserve(static_cast<std::size_t>(png_encoded_bound(image.width, image.height, image.pixel_size()) +
                                                (text != nullptr ? text->keyword.size() + text->text.size() : 0)));
    // Indexed by channel count, so 3 gives RGB; slot 0 only makes the index line up. Channels must
    // be 1 to 4.
    static constexpr int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                           PNG_COLOR_TYPE_RGB_ALPHA};
    const int depth = image.sample == SampleType::U16 ? 16 : 8;
    png_set_IHDR(png, info, image.width, image.height, depth, kColourTypes[image.channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text chunk{};
    if (text != nullptr) {
        chunk.compression = PNG_ITXT_COMPRESSION_NONE;
        chunk.key = const_cast<char*>(text->keyword.c_str());
        chunk.text = const_cast<char*>(text->text.data());
        chunk.itxt_length = text->text.size();
        chunk.lang = const_cast<char*>("");
        chunk.lang_key = const_cast<char*>("");
        // Must precede png_write_info, which writes the chunk. png_write_end gets no info, so text
        // set later would not reach the file.
        png_set_text(png, info, &chunk, 1);
    }
    png_write_info(png, info);
    // Errors from here on count as pixel errors in the message of encode_png_with_text.
    sink.stage = 1;
    // PNG stores the high byte first: a sample 0x1234 lies in memory as 34 12 and is written as 12
    // 34.
    if (depth == 16) png_set_swap(png);  // our samples are little-endian
    for (std::uint32_t y = 0; y < image.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(image.pixel(0, y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// For 100 × 50 pixels of 4 bytes, raw is 50 × 401 = 20050, and the bound is 20050 + 78 + 4096 =
// 24224.
std::uint64_t png_encoded_bound(std::uint32_t width, std::uint32_t height, std::uint64_t pixel_bytes) {
    // Each row has its filter byte; zlib's stored blocks and the IDAT chunk
    // framing add well under 1/256, the header chunks a few hundred bytes.
    const std::uint64_t raw = std::uint64_t{height} * (1 + std::uint64_t{width} * pixel_bytes);
    return raw + raw / 256 + 4096;
}

// Float images go round once more as an 8-bit RGBA copy, so they come out with four channels
// whatever they had before.
base::Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected(std::string("image has no pixels"));
    // PNG has no float samples.
    if (image.sample == SampleType::F32) return encode_png(to_rgba8(image));
    PngSink sink;
    if (!write_png(sink, image, nullptr)) return std::unexpected(std::string(sink.message));
    // The move is needed: a member of a local is not moved implicitly, and the whole encoded file
    // would be copied.
    return std::move(sink.bytes);
}

base::Result<std::vector<std::uint8_t>> encode_png_with_text(const Image& image, const PngTextChunk& text) {
    if (image.width == 0 || image.height == 0) {
        return std::unexpected(std::string("Failed to write PNG header: image has no pixels"));
    }
    const Image rgba = to_rgba8(image);
    PngSink sink;
    if (!write_png(sink, rgba, &text)) {
        return std::unexpected(
            std::string(sink.stage == 0 ? "Failed to write PNG header: " : "Failed to encode PNG pixels: ") +
            sink.message);
    }
    return std::move(sink.bytes);
}

base::Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality) {
    ensure_image_library();
    const Image rgb = image.channels == 3 && image.sample == SampleType::U8 ? image : to_rgb8(image);
    // vips does not copy these pixels, so rgb has to outlive the image made over them.
    VipsImage* in = vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                               static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
    if (in == nullptr) return std::unexpected(take_vips_error());
    void* buffer = nullptr;
    std::size_t length = 0;
    const int rc = vips_jpegsave_buffer(in, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
    // Released before the result is tested, so success and failure both free it. The output buffer
    // belongs to the caller and is freed with g_free after its bytes are copied.
    g_object_unref(in);
    if (rc != 0) return std::unexpected(take_vips_error());
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

}  // namespace quorvane::image
