#include "ai/providers/kit/inline_body.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "base/uuid.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image/reference_check.hpp"
#include "image/source_reader.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

constexpr std::string_view kReferenceWhat = "a reference image with its Base64";
// Room for the body around its references (keys, prompt) taken with the first.
constexpr std::uint64_t kShapeRoom = std::uint64_t{64} << 10;
constexpr std::string_view kBodyWhat = "a request body with its reference images";

std::uint64_t base64_size(std::uint64_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// `text` as it stands between the quotes of a JSON string.
std::string json_string_inside(std::string_view text) {
    std::string quoted = codec::write_json(codec::Json(std::string(text)));
    return quoted.substr(1, quoted.size() - 2);
}

AiError memory_error(std::string text) {
    return AiError::invalid_request(std::move(text)).unsent();
}

}  // namespace

InlineBody::InlineBody(std::stop_token stop, base::MemoryClock::time_point deadline)
    : stop_(std::move(stop)), deadline_(deadline), stand_in_prefix_("quorvane-inline-" + base::new_uuid_v4() + "-") {}

base::Status InlineBody::count(std::uint64_t bytes, std::string_view what) {
    if (bytes > base::memory_budget_bytes()) return base::fail(base::memory_refusal(what, bytes));
    if (share_.bytes() == 0) {
        auto taken = base::reserve_memory(bytes, what, stop_, deadline_);
        RETURN_IF_ERROR(taken);
        share_ = std::move(*taken);
        return {};
    }
    // Holding a share, this never waits for another (two holders could wait
    // for each other for ever).
    if (!share_.try_grow_to(share_.bytes() + bytes))
        return base::fail(
            fmt::format("{} of {} bytes found no room in the memory budget beside what is held", what, bytes));
    return {};
}

base::Status InlineBody::count_reference(std::uint64_t bytes) {
    // The reference's Base64 in the body to come is taken beside it, the
    // first time with room for the rest of the body: the body then never
    // has to grow into room others took meanwhile.
    const std::uint64_t beside = base64_size(bytes) + (share_.bytes() == 0 ? kShapeRoom : 0);
    RETURN_IF_ERROR(count(bytes + beside, kReferenceWhat));
    body_room_ += beside;
    return {};
}

void InlineBody::forget_reference(std::uint64_t bytes) {
    const std::uint64_t beside = std::min(body_room_, base64_size(bytes));
    body_room_ -= beside;
    give_back(bytes + beside);
    // Nothing held: the room for the body goes too.
    if (held_.empty() && unplaced_ == 0) {
        give_back(share_.bytes());
        body_room_ = 0;
    }
}

void InlineBody::give_back(std::uint64_t bytes) {
    share_.shrink_to(share_.bytes() - std::min(bytes, share_.bytes()));
}

std::uint64_t InlineBody::held_bytes() const {
    return share_.bytes();
}

Result<Bytes> InlineBody::read_file(std::string_view text) {
    std::string path = text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
    auto file = image::SourceFile::open(path);
    if (!file && file.error() == image::kNotARegularFile)
        return std::unexpected(AiError::invalid_request(image::not_an_image_text(text)));
    if (!file) return std::unexpected(AiError::io(std::move(file.error())));
    const std::uint64_t size = file->size();
    if (auto room = count_reference(size); !room) return std::unexpected(memory_error(std::move(room.error())));
    Bytes bytes(size);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = file->fill(std::span(bytes).subspan(filled));
        if (!n) {
            forget_reference(size);
            return std::unexpected(AiError::io(std::move(n.error())));
        }
        if (*n == 0) break;
        filled += *n;
    }
    // A file cut short meanwhile sends what it holds now.
    bytes.resize(filled);
    give_back(size - filled);
    // Only a picture leaves the machine.
    if (auto picture = image::require_picture(bytes, text); !picture) {
        forget_reference(filled);
        return std::unexpected(AiError::invalid_request(std::move(picture.error())));
    }
    unplaced_ += filled;
    return bytes;
}

Result<Bytes> InlineBody::decode(std::string_view payload) {
    const std::uint64_t most = payload.size() / 4 * 3 + 3;
    if (auto room = count_reference(most); !room) return std::unexpected(memory_error(std::move(room.error())));
    auto bytes = decode_base64_payload(payload);
    if (!bytes) forget_reference(most);
    if (bytes) give_back(most - bytes->size());
    if (bytes) unplaced_ += bytes->size();
    return bytes;
}

Result<std::string> InlineBody::inline_bytes(std::string_view head, Bytes bytes) {
    // Bytes read or decoded here were counted then; others now.
    const std::uint64_t counted = std::min<std::uint64_t>(unplaced_, bytes.size());
    unplaced_ -= counted;
    if (auto room = count_reference(bytes.size() - counted); !room)
        return std::unexpected(memory_error(std::move(room.error())));
    std::string stand_in = stand_in_prefix_ + std::to_string(held_.size());
    held_.push_back({stand_in, json_string_inside(head), std::move(bytes)});
    return stand_in;
}

Result<std::string> InlineBody::data_url(std::string_view mime_type, Bytes bytes) {
    return inline_bytes(fmt::format("data:{};base64,", mime_type), std::move(bytes));
}

Result<std::shared_ptr<const std::string>> InlineBody::write(const codec::Json& tree) {
    return write_text(codec::write_json(tree));
}

Result<std::shared_ptr<const std::string>> InlineBody::write_text(std::string_view shape) {
    struct Place {
        std::size_t at;
        std::size_t held;
    };
    std::vector<Place> places;
    std::vector<std::size_t> uses(held_.size(), 0);
    std::uint64_t size = shape.size();
    for (std::size_t i = 0; i < held_.size(); ++i) {
        const Held& held = held_[i];
        for (std::size_t at = shape.find(held.stand_in); at != std::string_view::npos;
             at = shape.find(held.stand_in, at + held.stand_in.size())) {
            places.push_back({at, i});
            ++uses[i];
            size += held.head.size() + base64_size(held.bytes.size()) - held.stand_in.size();
        }
    }
    std::ranges::sort(places, {}, &Place::at);
    // Room for the body was taken beside each reference; only what the rest
    // of the tree needs beyond it is taken now.
    if (size > body_room_) {
        if (auto room = count(size - body_room_, kBodyWhat); !room)
            return std::unexpected(memory_error(std::move(room.error())));
    } else {
        give_back(body_room_ - size);
    }
    body_room_ = 0;
    std::string body;
    body.reserve(size);
    std::size_t from = 0;
    for (const Place& place : places) {
        Held& held = held_[place.held];
        body.append(shape.substr(from, place.at - from));
        body += held.head;
        image::base64_append(body, held.bytes);
        from = place.at + held.stand_in.size();
        // Written where the tree holds it: the bytes go now, not with the body.
        if (--uses[place.held] == 0) {
            give_back(held.bytes.size());
            held.bytes = Bytes();
        }
    }
    body.append(shape.substr(from));
    // Bytes the tree left out, and counted bytes it never took, go too.
    for (const Held& held : held_) give_back(held.bytes.size());
    held_.clear();
    give_back(unplaced_);
    unplaced_ = 0;
    return std::make_shared<const std::string>(std::move(body));
}

Result<CountedText> counted_text(std::string text, std::stop_token stop, base::MemoryClock::time_point deadline) {
    auto share = base::reserve_memory(text.size(), "a request body", std::move(stop), deadline);
    if (!share) return std::unexpected(memory_error(std::move(share.error())));
    return CountedText{std::make_shared<const std::string>(std::move(text)), std::move(*share)};
}

Result<std::string> reference_image_url(std::string_view source, const ReferenceUrlRule& rule, InlineBody& body) {
    auto parts = reference_url_parts(source, rule);
    RETURN_IF_ERROR(parts);
    if (parts->url) return std::move(*parts->url);
    return body.data_url(parts->mime, std::move(parts->bytes));
}

}  // namespace quorvane::ai::kit
