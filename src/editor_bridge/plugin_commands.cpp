#include "editor_bridge/plugin_commands.hpp"

#include <array>

#include "base/percent.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "image/base64.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;

constexpr std::string_view kNoClient = "No Photoshop client connected";

struct FormatMime {
    image::ImageFormat format;
    std::string_view mime;
};

// The formats the image decoder reads. PNG, PSD and a HEIF that is not AVIF
// are sent as "image/png".
constexpr std::array<FormatMime, 9> kMimeTypes{{
    {image::ImageFormat::Jpeg, "image/jpeg"},
    {image::ImageFormat::Gif, "image/gif"},
    {image::ImageFormat::Webp, "image/webp"},
    {image::ImageFormat::Pnm, "image/x-portable-anymap"},
    {image::ImageFormat::Tiff, "image/tiff"},
    {image::ImageFormat::Bmp, "image/bmp"},
    {image::ImageFormat::Exr, "image/x-exr"},
    {image::ImageFormat::Heif, "image/avif"},
    {image::ImageFormat::Png, "image/png"},
}};

bool avif_brand(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return false;
    const std::string_view brand(reinterpret_cast<const char*>(bytes.data()) + 8, 4);
    return brand == "avif" || brand == "avis";
}

std::string json_debug(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "Null";
        case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case Json::value_t::string: return "String(" + value.dump() + ")";
        case Json::value_t::array: return "Array(" + value.dump() + ")";
        case Json::value_t::object: return "Object(" + value.dump() + ")";
        default: return "Number(" + value.dump() + ")";
    }
}

// The answer slot of one waiting command: it lives exactly as long as the
// wait, so an answer is kept only while someone will read it.
class WaitingSlot {
public:
    WaitingSlot(PsBridgeState& state, std::string id) : state_(state), id_(std::move(id)) {
        with_locked(state_.responses, [&](PendingAnswers& responses) { responses.try_emplace(id_); });
    }
    ~WaitingSlot() {
        with_locked(state_.responses, [&](PendingAnswers& responses) { responses.erase(id_); });
    }
    WaitingSlot(const WaitingSlot&) = delete;
    WaitingSlot& operator=(const WaitingSlot&) = delete;

private:
    PsBridgeState& state_;
    std::string id_;
};

// The Base64 text of `bytes` bytes.
constexpr std::uint64_t base64_size(std::uint64_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// The command's members around its Base64 text: type, id, sizes and a MIME
// type (a data URL's may be long, but never longer than the URL itself).
constexpr std::uint64_t kCommandFrame = 512;

// Room now for `bytes` image bytes, or the budget's refusal; refused at once
// when the bytes and the command written from them could never fit. The
// text's room is taken once the size decode has given its own back.
base::Result<base::MemoryShare> room_for_image(std::uint64_t bytes, std::uint64_t extra = 0) {
    const std::uint64_t whole = bytes + base64_size(bytes) + kCommandFrame + extra;
    if (whole > base::memory_budget_bytes()) return base::fail(base::memory_refusal(kSendImageWhat, whole));
    auto share = base::try_reserve_memory(bytes);
    if (!share) return base::fail(base::memory_not_found(kSendImageWhat, bytes, {}));
    return std::move(*share);
}

// The file's bytes, read only once the budget has room for them and for
// their text.
base::Status read_image_file(const std::string& path, PreparedImage& out) {
    // Sends run on the Peer lane's fibers; a file on a stalled share must
    // hold only its own send.
    return base::run_blocking_off_fiber([&]() -> base::Status {
        auto file = image::SourceFile::open(path);
        RETURN_IF_ERROR_WITH(file, base::prefixed("Failed to read image file: "));
        ASSIGN_OR_RETURN(out.share, room_for_image(file->size()));
        out.bytes.resize(file->size());
        auto filled = file->fill(out.bytes);
        RETURN_IF_ERROR_WITH(filled, base::prefixed("Failed to read image file: "));
        // A file that shrank since it was opened is read as it is now.
        out.bytes.resize(*filled);
        return {};
    });
}

// The poll's whole reply carrying the image: its Base64 is written here once,
// straight from the bytes. Members in name order, as the plug-in has always
// received them.
std::string written_image_command(const std::string& id, const PreparedImage& image) {
    const std::string head = R"({"success":true,"data":{"command":{"data":{"base64":")";
    const std::string tail = R"(","height":)" + std::to_string(image.height) + R"(,"mimeType":)" +
                             codec::to_text(image.mime_type) + R"(,"width":)" + std::to_string(image.width) +
                             R"(},"requestId":)" + codec::to_text(id) + R"(,"type":"sendImage"}},"error":null})";
    std::string out;
    out.reserve(head.size() + base64_size(image.bytes.size()) + tail.size());
    out += head;
    image::base64_append(out, image.bytes);
    out += tail;
    return out;
}

// Queues `held` under `id` (already in its value) and waits for the answer.
base::Result<HeldJson> queue_and_wait(PsBridgeState& state, const std::string& id, HeldJson held,
                                      const Sleeper& sleep) {
    log::info(kLogTarget, "send_command_to_ps: Adding command with requestId={}, type={}", id,
              debug_member(held.value, "type"));
    // Before the command can be fetched, so that no answer comes first.
    const WaitingSlot slot(state, id);
    with_locked(state.command_queue, [&](std::vector<HeldJson>& queue) {
        queue.push_back(std::move(held));
        log::info(kLogTarget, "send_command_to_ps: Command queue length: {}", queue.size());
    });
    log::info(kLogTarget, "send_command_to_ps: Waiting for response (timeout 90s)...");
    for (int attempt = 0; attempt < kMaxLookups; ++attempt) {
        if (!sleep(kLookupInterval)) {
            log::info(kLogTarget, "send_command_to_ps: No one waits for requestId={} any more", id);
            // Nothing timed out: the app (or the server carrying the request) is stopping.
            return std::unexpected(std::string(kRequestStopped));
        }
        auto answer = with_locked(state.responses, [&](PendingAnswers& responses) -> std::optional<HeldJson> {
            auto found = responses.find(id);
            if (found == responses.end() || !found->second) {
                if (attempt % 10 == 9)
                    log::info(kLogTarget, "send_command_to_ps: Still waiting... ({}/{})", attempt + 1, kMaxLookups);
                return std::nullopt;
            }
            log::info(kLogTarget, "send_command_to_ps: Got response for requestId={}", id);
            // Taken, not copied; a later answer for this id is not kept.
            std::optional<HeldJson> taken = std::move(found->second);
            responses.erase(found);
            return taken;
        });
        if (answer) return std::move(*answer);
    }
    log::warn(kLogTarget, "send_command_to_ps: Timeout waiting for response to requestId={}", id);
    return std::unexpected(std::string("Request timeout"));
}

}  // namespace

bool real_sleep(std::chrono::milliseconds interval) {
    // A stop of the core ends the wait at once.
    return !net::process_stop_token().wait_for(interval);
}

std::string debug_member(const Json& body, std::string_view key) {
    if (!body.is_object()) return "None";
    auto found = body.find(key);
    if (found == body.end()) return "None";
    return "Some(" + json_debug(*found) + ")";
}

base::Result<Json> send_command_to_ps(PsBridgeState& state, Json command, const Sleeper& sleep) {
    ASSIGN_OR_RETURN(auto answer,
                     send_held_command_to_ps(state, HeldJson{.value = std::move(command), .hold = {}}, sleep));
    return std::move(answer.value);
}

base::Result<HeldJson> send_held_command_to_ps(PsBridgeState& state, HeldJson held, const Sleeper& sleep) {
    Json& command = held.value;
    if (!client_connected(state)) {
        log::warn(kLogTarget, "send_command_to_ps: No Photoshop client connected");
        return std::unexpected(std::string(kNoClient));
    }
    const std::string id = base::new_uuid_v4();
    if (!command.is_object()) command = Json::object();
    command["requestId"] = id;
    return queue_and_wait(state, id, std::move(held), sleep);
}

std::string_view image_mime_type_for_format(image::ImageFormat format, std::span<const std::uint8_t> bytes) {
    if (format == image::ImageFormat::Heif && !avif_brand(bytes)) return "image/png";
    for (const auto& entry : kMimeTypes) {
        if (entry.format == format) return entry.mime;
    }
    return "image/png";
}

std::string file_url_path(std::string_view decoded_url) {
    std::string_view rest = decoded_url.substr(std::string_view("file://").size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const bool drive = rest.size() >= 2 && rest[1] == ':' &&
                       ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    // This system's paths are rooted at "/": file:///srv/a.png names /srv/a.png.
    return drive ? std::string(rest) : "/" + std::string(rest);
}

base::Result<PreparedImage> prepare_ps_image(std::string_view image_path) {
    PreparedImage out;
    std::optional<std::string> declared;
    if (image_path.starts_with("data:image")) {
        const auto comma = image_path.find(',');
        if (comma == std::string_view::npos) return std::unexpected(std::string("Invalid data URL format"));
        // The type ends at the first ";" before the payload: a URL without
        // the Base64 marker would otherwise take its payload as its type.
        const std::string_view head = image_path.substr(5, comma - 5);
        declared = std::string(head.substr(0, head.find(';')));
        const std::string_view payload = image_path.substr(comma + 1);
        // The type goes into the command's text too.
        ASSIGN_OR_RETURN(out.share, room_for_image(payload.size() / 4 * 3 + 3, declared->size()));
        auto bytes = image::base64_decode(payload);
        RETURN_IF_ERROR_WITH(bytes, base::prefixed("Failed to decode base64: "));
        out.bytes = std::move(*bytes);
    } else if (image_path.starts_with("file://")) {
        const std::string decoded = base::percent_decode(image_path);
        if (!codec::is_valid_utf8(decoded))
            return std::unexpected(std::string("Failed to decode URL: invalid UTF-8 sequence"));
        const std::string path = file_url_path(decoded);
        log::info(kLogTarget, "Reading image from file URL: {}", path);
        RETURN_IF_ERROR(read_image_file(path, out));
    } else {
        log::info(kLogTarget, "Reading image from path: {}", image_path);
        RETURN_IF_ERROR(read_image_file(std::string(image_path), out));
    }
    // Decoded once in full, only for the size.
    auto decoded = image::decode_image_budgeted(out.bytes);
    RETURN_IF_ERROR_WITH(decoded, base::prefixed("Failed to decode image: "));
    out.width = decoded->image.width;
    out.height = decoded->image.height;
    if (declared) {
        out.mime_type = std::move(*declared);
    } else {
        const auto format = image::guess_image_format(out.bytes);
        out.mime_type = format ? std::string(image_mime_type_for_format(*format, out.bytes)) : "image/png";
    }
    return out;
}

base::Status send_image_to_photoshop(PsBridgeState& state, std::string_view image_path, const Sleeper& sleep) {
    if (!state.server_running.load())
        return std::unexpected(std::string("PS server is not running. Please start the server first."));
    if (!client_connected(state))
        return std::unexpected(std::string("No Photoshop client connected. Please open the plugin in Photoshop."));
    ASSIGN_OR_RETURN(auto prepared, prepare_ps_image(image_path));
    const std::uint64_t room =
        prepared.share.bytes() + base64_size(prepared.bytes.size()) + kCommandFrame + prepared.mime_type.size();
    if (!prepared.share.try_grow_to(room)) return base::fail(base::memory_not_found(kSendImageWhat, room, {}));
    const std::string id = base::new_uuid_v4();
    std::string written = written_image_command(id, prepared);
    log::info(kLogTarget, "Sending image to PS: {}x{}, base64 length: {}", prepared.width, prepared.height,
              base64_size(prepared.bytes.size()));
    std::vector<std::uint8_t>().swap(prepared.bytes);
    // From here the share holds the command's text alone, until the poll
    // that takes it has been answered.
    prepared.share.shrink_to(written.capacity());
    HeldJson command{.value = Json{{"type", "sendImage"}, {"requestId", id}},
                     .hold = std::make_shared<base::MemoryShare>(std::move(prepared.share)),
                     .written = std::move(written)};
    ASSIGN_OR_RETURN(auto held_answer, queue_and_wait(state, id, std::move(command), sleep));
    const Json answer = std::move(held_answer.value);
    log::info(kLogTarget, "PS response: {}", codec::to_text(answer));
    const auto success = answer.is_object() ? answer.find("success") : answer.end();
    if (answer.is_object() && success != answer.end() && success->is_boolean() && success->get<bool>()) {
        log::info(kLogTarget, "Image sent to Photoshop successfully");
        return {};
    }
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) return std::unexpected(error->get<std::string>());
    }
    return std::unexpected(std::string("Unknown error"));
}

base::Result<Json> request_selection(PsBridgeState& state, std::string_view type, const Sleeper& sleep) {
    if (!state.server_running.load()) return std::unexpected(std::string("PS server is not running"));
    if (!client_connected(state)) return std::unexpected(std::string(kNoClient));
    return send_command_to_ps(state, Json{{"type", type}}, sleep);
}

}  // namespace quorvane::editor_bridge
