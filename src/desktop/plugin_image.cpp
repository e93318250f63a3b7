// Image resources (icons for windows, menus and trays) and closing resources.
#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "desktop/image_decode.hpp"
#include "desktop/plugin_call.hpp"
#include "shell/asset_scope.hpp"

namespace quorvane::desktop {
namespace {

using Json = codec::Json;

// Bytes as the page sends them: an array of numbers 0..255, or the raw body.
base::Result<std::vector<std::uint8_t>> byte_arg(const PluginCall& c, std::string_view key) {
    if (c.raw_body) return *c.raw_body;
    const Json* value = arg(c.args, key);
    if (!value) return std::unexpected(missing_key(key));
    if (!value->is_array()) return std::unexpected(invalid_type(key));
    if (value->size() > kMaxImageBytes) return std::unexpected(std::string("image is larger than 64 MiB"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value->size());
    for (const auto& b : *value) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
            return std::unexpected(invalid_type(key));
        }
        bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return bytes;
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
    auto rgba = byte_arg(c, "rgba");
    auto width = number_arg(c.args, "width");
    auto height = number_arg(c.args, "height");
    RETURN_IF_ERROR(rgba);
    RETURN_IF_ERROR(width);
    RETURN_IF_ERROR(height);
    const auto in_range = [](double side) { return side >= 1 && side <= kMaxImageSide && side == std::floor(side); };
    if (!in_range(*width) || !in_range(*height)) {
        return std::unexpected(std::string("image width and height must be whole numbers from 1 to 16384"));
    }
    ImageResource image{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), std::move(*rgba)};
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::unexpected(fmt::format("rgba holds {} bytes, {}x{} pixels need {}", image.rgba.size(), image.width,
                                           image.height, static_cast<std::size_t>(image.width) * image.height * 4));
    }
    return add_image(c, std::move(image));
}

Reply image_from_bytes(const PluginCall& c) {
    auto bytes = byte_arg(c, "bytes");
    RETURN_IF_ERROR(bytes);
    return add_image(c, decode_image(*bytes));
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
        return f(*image);
    });
}

Reply image_rgba(const PluginCall& c) {
    return with_image(c, [](const ImageResource& image) -> Reply { return Json(image.rgba); });
}

Reply image_size(const PluginCall& c) {
    return with_image(c, [](const ImageResource& image) -> Reply {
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
    {"image|from_bytes", image_from_bytes},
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
