/*
 * Turns an image source string into a picture and hands it to the current clipboard backend, by
 * default one that pipes a PNG into an external program. The copy function trims and decodes the
 * source first, so a bad source fails before the clipboard is touched. The backend sits in one
 * process-wide slot guarded by a mutex, which is held only while the pointer is read or replaced,
 * not during a transfer.
 */
#include "image/clipboard.hpp"

#include <cstdlib>
#include <mutex>

#include "base/result.hpp"
#include "base/text.hpp"
#include "image/codecs.hpp"
#include "image/source_reader.hpp"
#include "process/runner.hpp"

namespace quorvane::image {
namespace {

std::string unknown_error(std::string_view detail) {
    return "Unknown error while interacting with the clipboard: " + std::string(detail);
}

struct BackendSlot {
    std::mutex mutex;
    std::shared_ptr<ClipboardBackend> backend = std::make_shared<XclipClipboard>();
};

// Built on the first call, which the language makes thread-safe, so static initialisation order
// does not matter.
BackendSlot& slot() {
    static BackendSlot instance;
    return instance;
}

}  // namespace

base::Status XclipClipboard::set_image(const Image& rgba) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset; checking here avoids encoding a PNG that could not be
    // delivered.
    if (display == nullptr || display[0] == '\0') return std::unexpected(std::string(kClipboardNotSupportedText));
    auto png = encode_png(rgba);
    if (!png) {
        return std::unexpected(
            std::string("The image or the text that was about the be transferred to/from the "
                        "clipboard could not be converted to the appropriate format."));
    }
    // xclip reads the whole picture, then leaves a child behind that serves
    // the selection; the process we started ends, and that child must stay
    // (the runner neither waits for it nor ends it with its group).
    process::RunOptions options;
    options.program = program_;
    options.args = {"-selection", "clipboard", "-t", "image/png"};
    options.stdin_bytes.assign(png->begin(), png->end());
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.timeout = deadline_;
    options.keep_descendants = true;
    auto ran = process::run(std::move(options));
    if (!ran) return std::unexpected(unknown_error(program_ + ": " + ran.error()));
    if (ran->end == process::RunResult::End::TimedOut)
        return std::unexpected(
            std::string("The native clipboard is not accessible due to being held by another party."));
    // A zero exit is not enough: if the program ended before taking all its input, the text reads
    // "xclip failed: exit status 0".
    if (!ran->success() || ran->stdin_incomplete) {
        const std::string detail = ran->end == process::RunResult::End::Exited
                                       ? "exit status " + std::to_string(ran->code)
                                       : "terminated by a signal";
        return std::unexpected(unknown_error(program_ + " failed: " + detail));
    }
    return {};
}

// Returns a shared owner, so a backend replaced during a transfer lives until that transfer ends.
std::shared_ptr<ClipboardBackend> clipboard_backend() {
    std::lock_guard lock(slot().mutex);
    return slot().backend;
}

// The pointer must not be null, as the copy function calls through it unchecked.
void set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend) {
    std::lock_guard lock(slot().mutex);
    slot().backend = std::move(backend);
}

base::Status copy_image_source_to_clipboard(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto image = decode_image_source(trimmed);
    RETURN_IF_ERROR(image);
    // Backends take 8-bit RGBA only, so every decoded layout is converted first.
    auto set = clipboard_backend()->set_image(to_rgba8(image->image));
    RETURN_IF_ERROR_WITH(set, base::prefixed("Failed to write image into clipboard: "));
    return {};
}

}  // namespace quorvane::image
