// Image resources (icons for windows, menus and trays) and closing resources.
#include <charconv>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/value.hpp"
#include "desktop/image_decode.hpp"
#include "desktop/plugin_call.hpp"
#include "shell/asset_scope.hpp"

namespace quorvane::desktop {
namespace {

using Json = codec::Json;

// How many bytes the page sent as `key`: an array of numbers 0..255, each
// checked, or the raw body. Nothing is copied yet.
base::Result<std::size_t> byte_count(const PluginCall& c, std::string_view key) {
    if (c.raw_body) return c.raw_body->size();
    const Json* value = arg(c.args, key);
    if (!value) return std::unexpected(missing_key(key));
    if (!value->is_array()) return std::unexpected(invalid_type(key));
    if (value->size() > kMaxImageBytes) return std::unexpected(std::string("image is larger than 64 MiB"));
    for (const auto& b : *value) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
            return std::unexpected(invalid_type(key));
        }
    }
    return value->size();
}

// The bytes byte_count() checked, copied.
std::vector<std::uint8_t> byte_copy(const PluginCall& c, std::string_view key) {
    if (c.raw_body) return *c.raw_body;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(arg(c.args, key)->size());
    for (const auto& b : *arg(c.args, key)) bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    return bytes;
}

// Room for `bytes` now or an error in the budget's words: what takes it
// (a kept image, an answer on its way out) holds it for an unbounded time,
// so it never waits for it.
base::Result<base::MemoryShare> room_now(std::string_view what, std::uint64_t bytes) {
    if (bytes > base::memory_budget_bytes()) return base::fail(base::memory_refusal(what, bytes));
    auto share = base::try_reserve_memory(bytes);
    if (!share) return base::fail(base::memory_not_found(what, bytes, {}));
    return std::move(*share);
}

Reply add_image(const PluginCall& c, base::Result<ImageResource> image) {
    RETURN_IF_ERROR(image);
    const std::string size = fmt::format("{}x{}", image->width, image->height);
    auto rid = c.shell.resources().with([&](ShellResources& r) { return r.add(std::move(*image)); });
    RETURN_IF_ERROR(rid);
    (void)c.shell.record_operation(fmt::format("image {}: new {}", *rid, size));
    return Json(*rid);
}

Reply image_new(const PluginCall& c) {
    auto count = byte_count(c, "rgba");
    auto width = number_arg(c.args, "width");
    auto height = number_arg(c.args, "height");
    RETURN_IF_ERROR(count);
    RETURN_IF_ERROR(width);
    RETURN_IF_ERROR(height);
    const auto in_range = [](double side) { return side >= 1 && side <= kMaxImageSide && side == std::floor(side); };
    if (!in_range(*width) || !in_range(*height)) {
        return std::unexpected(std::string("image width and height must be whole numbers from 1 to 16384"));
    }
    ImageResource image{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), {}, {}};
    const std::size_t need = static_cast<std::size_t>(image.width) * image.height * 4;
    if (*count != need) {
        return std::unexpected(
            fmt::format("rgba holds {} bytes, {}x{} pixels need {}", *count, image.width, image.height, need));
    }
    ASSIGN_OR_RETURN(image.share, room_now("image resource", need));
    image.rgba = byte_copy(c, "rgba");
    return add_image(c, std::move(image));
}

Reply image_from_bytes(const PluginCall& c) {
    // A raw body is decoded where it lies.
    if (c.raw_body) return add_image(c, decode_image(*c.raw_body));
    auto count = byte_count(c, "bytes");
    RETURN_IF_ERROR(count);
    return add_image(c, decode_image(byte_copy(c, "bytes")));
}

// Only files the asset protocol would serve: a page must not read others.
Reply image_from_path(const PluginCall& c) {
    auto path = text_arg(c.args, "path");
    RETURN_IF_ERROR(path);
    auto opened = c.shell.asset_scope().open_request(*path);
    if (!opened) {
        using Kind = shell::AssetRefusal::Kind;
        const shell::AssetRefusal& refusal = opened.error();
        if (refusal.kind == Kind::Outside || refusal.kind == Kind::Missing)
            return std::unexpected(fmt::format("path not allowed: {}", *path));
        return std::unexpected(
            fmt::format("failed to open image {}", refusal.real.empty() ? *path : refusal.real.string()));
    }
    // Read from the descriptor the scope judged, not from the path again.
    return add_image(c, decode_image_file(opened->file, opened->real));
}

template <class F>
Reply with_image(const PluginCall& c, F&& f) {
    auto rid = rid_arg(c.args);
    RETURN_IF_ERROR(rid);
    return c.shell.resources().with([&](ShellResources& r) -> Reply {
        const auto* image = r.find<ImageResource>(*rid);
        if (!image) return std::unexpected(fmt::format("image resource {} not found", *rid));
        return f(*image, *rid);
    });
}

// The pixels as the codec writes an array of numbers, "[r,g,b,a,...]",
// without a tree of one value per byte.
std::uint64_t rgba_text_size(std::span<const std::uint8_t> rgba) {
    std::uint64_t size = rgba.empty() ? 2 : rgba.size() + 1;  // brackets and commas
    for (const std::uint8_t b : rgba) size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
    return size;
}

std::string rgba_text(std::span<const std::uint8_t> rgba, std::uint64_t size) {
    std::string text;
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i > 0) text.push_back(',');
        char digits[3];
        const auto written = std::to_chars(digits, digits + sizeof digits, rgba[i]);
        text.append(digits, written.ptr);
    }
    text.push_back(']');
    return text;
}

// The answer's text is counted before it is written, until it is handed on.
Reply image_rgba(const PluginCall& c) {
    return with_image(c, [](const ImageResource& image, ResourceId rid) -> Reply {
        const std::uint64_t size = rgba_text_size(image.rgba);
        ASSIGN_OR_RETURN(base::MemoryShare share, room_now(fmt::format("the rgba answer of image {}", rid), size));
        return WrittenAnswer(rgba_text(image.rgba, size), std::move(share));
    });
}

Reply image_size(const PluginCall& c) {
    return with_image(c, [](const ImageResource& image, ResourceId) -> Reply {
        return Json{{"width", image.width}, {"height", image.height}};
    });
}

Reply resources_close(const PluginCall& c) {
    auto rid = rid_arg(c.args);
    RETURN_IF_ERROR(rid);
    const bool removed = c.shell.resources().with([&](ShellResources& r) { return r.remove(*rid); });
    if (!removed) return std::unexpected(fmt::format("resource {} not found", *rid));
    (void)c.shell.record_operation(fmt::format("resource {}: close", *rid));
    return Json(nullptr);
}

constexpr PluginCommand kCommands[] = {
    {"image|new", image_new},
    {"image|from_bytes", image_from_bytes, false, true},
    {"image|from_path", image_from_path, true},
    {"image|rgba", image_rgba},
    {"image|size", image_size},
    {"resources|close", resources_close},
};

}  // namespace

std::span<const PluginCommand> image_plugin_commands() {
    return kCommands;
}

}  // namespace quorvane::desktop
