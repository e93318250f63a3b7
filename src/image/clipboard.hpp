#pragma once
// Putting a picture on the desktop clipboard. Under X11 the PNG is handed to
// xclip; elsewhere the clipboard is reported as not supported.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "image/image.hpp"

namespace quorvane::image {

inline constexpr std::string_view kClipboardNotSupportedText =
    "The selected clipboard is not supported with the current system configuration.";

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    // Replaces the clipboard's content with the 8-bit RGBA image. The error
    // is the clipboard service's text.
    [[nodiscard]] virtual base::Status set_image(const Image& rgba) = 0;
};

// `xclip -selection clipboard -t image/png`, fed the PNG on its standard
// input; needs an X display ($DISPLAY).
class XclipClipboard final : public ClipboardBackend {
public:
    explicit XclipClipboard(std::string program = "xclip",
                            std::chrono::milliseconds deadline = std::chrono::seconds(10))
        : program_(std::move(program)), deadline_(deadline) {}
    [[nodiscard]] base::Status set_image(const Image& rgba) override;

private:
    std::string program_;
    std::chrono::milliseconds deadline_;
};

// The process-wide clipboard (XclipClipboard unless replaced).
std::shared_ptr<ClipboardBackend> clipboard_backend();
void set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend);

// The `copy_image_source_to_clipboard` work.
[[nodiscard]] base::Status copy_image_source_to_clipboard(std::string_view source);

}  // namespace quorvane::image
