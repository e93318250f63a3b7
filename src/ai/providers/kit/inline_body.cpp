#include "ai/providers/kit/inline_body.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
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

// The only failures of this file marked unsent: is_budget_failure tells
// them by that.
AiError memory_error(std::string text) {
    return AiError::invalid_request(std::move(text)).unsent();
}

AiError io_failure(std::string detail) {
    return AiError::io(std::move(detail));
}

AiError local_source_failure(std::string detail) {
    return AiError::invalid_request(std::string(image::kLocalReadFailure) + detail);
}

}  // namespace

InlineBody::InlineBody(std::stop_token stop, base::MemoryClock::time_point deadline)
    : stop_(std::move(stop)), deadline_(deadline), stand_in_prefix_("quorvane-inline-" + base::new_uuid_v4() + "-") {}

InlineBody::~InlineBody() = default;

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

base::Status InlineBody::count_held(std::uint64_t held, std::uint64_t in_body) {
    // A reference's part of the body to come is taken beside it, the first
    // time with room for the rest of the body: the body then never has to
    // grow into room others took meanwhile.
    const std::uint64_t beside = in_body + (share_.bytes() == 0 ? kShapeRoom : 0);
    RETURN_IF_ERROR(count(held + beside, kReferenceWhat));
    body_room_ += beside;
    return {};
}

base::Status InlineBody::count_reference(std::uint64_t bytes) {
    return count_held(bytes, base64_size(bytes));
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

Result<Bytes> InlineBody::read_opened(image::SourceFile& file, std::string_view source,
                                      AiError (*failed)(std::string detail)) {
    const std::uint64_t size = file.size();
    if (auto room = count_reference(size); !room) return std::unexpected(memory_error(std::move(room.error())));
    Bytes bytes(size);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = file.fill(std::span(bytes).subspan(filled));
        if (!n) {
            forget_reference(size);
            return std::unexpected(failed(std::move(n.error())));
        }
        if (*n == 0) break;
        filled += *n;
    }
    // A file cut short meanwhile sends what it holds now.
    bytes.resize(filled);
    give_back(size - filled);
    // Only a picture leaves the machine.
    if (auto picture = image::require_picture(bytes, source); !picture) {
        forget_reference(filled);
        return std::unexpected(AiError::invalid_request(std::move(picture.error())));
    }
    unplaced_ += filled;
    return bytes;
}

Result<Bytes> InlineBody::read_file(std::string_view text) {
    std::string path = text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
    auto file = image::SourceFile::open(path);
    if (!file && file.error() == image::kNotARegularFile)
        return std::unexpected(AiError::invalid_request(image::not_an_image_text(text)));
    if (!file) return std::unexpected(AiError::io(std::move(file.error())));
    return read_opened(*file, text, io_failure);
}

Result<Bytes> InlineBody::decode(std::string_view payload, std::string_view what) {
    const std::uint64_t most = payload.size() / 4 * 3 + 3;
    if (auto room = count_reference(most); !room) return std::unexpected(memory_error(std::move(room.error())));
    auto bytes = image::base64_decode(payload);
    if (!bytes) {
        forget_reference(most);
        return std::unexpected(AiError::invalid_request(fmt::format("{}: {}", what, bytes.error())));
    }
    give_back(most - bytes->size());
    unplaced_ += bytes->size();
    return std::move(*bytes);
}

Result<Bytes> InlineBody::read_inline(std::string_view trimmed) {
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    if (is_raw_base64(trimmed)) return decode(trimmed);
    return read_file(trimmed);
}

Result<Bytes> InlineBody::adopt(Bytes bytes, base::MemoryShare share) {
    const std::uint64_t beside = base64_size(bytes.size()) + (share_.bytes() == 0 ? kShapeRoom : 0);
    const std::uint64_t need = share_.bytes() + bytes.size() + beside;
    // Taken over, never waited for: these bytes are held already.
    if (share_.bytes() == 0) share_ = std::move(share);
    share = base::MemoryShare();
    if (share_.bytes() > need) share_.shrink_to(need);
    if (share_.bytes() < need && !share_.try_grow_to(need))
        return std::unexpected(memory_error(fmt::format(
            "{} of {} bytes found no room in the memory budget beside what is held", kReferenceWhat, bytes.size())));
    body_room_ += beside;
    unplaced_ += bytes.size();
    return bytes;
}

Result<Bytes> InlineBody::read_image_source(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    // What the image reader decodes or reads, counted first; a download is
    // counted as it arrives and its share taken over.
    const bool data_url = trimmed.starts_with("data:");
    if (data_url || is_raw_base64(trimmed)) {
        const std::string_view payload =
            data_url ? trimmed.substr(std::min(trimmed.find(','), trimmed.size())) : trimmed;
        const std::uint64_t most = payload.size() / 4 * 3 + 3;
        if (auto room = count_reference(most); !room) return std::unexpected(memory_error(std::move(room.error())));
        base::Result<Bytes> decoded;
        if (data_url) {
            auto read = image::decode_base64_data_url(trimmed);
            decoded = read ? base::Result<Bytes>(std::move(read->bytes)) : std::unexpected(std::move(read.error()));
        } else {
            decoded = image::base64_decode(trimmed);
            if (!decoded) decoded = std::unexpected("Failed to decode base64 image source: " + decoded.error());
        }
        if (!decoded) {
            forget_reference(most);
            return std::unexpected(AiError::invalid_request(std::move(decoded.error())));
        }
        give_back(most - decoded->size());
        if (auto picture = image::require_picture(*decoded, trimmed); !picture) {
            forget_reference(decoded->size());
            return std::unexpected(AiError::invalid_request(std::move(picture.error())));
        }
        unplaced_ += decoded->size();
        return std::move(*decoded);
    }
    if (const auto path = image::local_file_of_source(trimmed)) {
        auto file = image::SourceFile::open(*path);
        if (!file && file.error() == image::kNotARegularFile)
            return std::unexpected(AiError::invalid_request(image::not_an_image_text(trimmed)));
        if (!file) return std::unexpected(local_source_failure(std::move(file.error())));
        return read_opened(*file, trimmed, local_source_failure);
    }
    // Holding a share, the download takes only room there is now: it never
    // waits for others while this holds.
    std::optional<base::SharesHeldTogether> holding;
    if (share_.bytes() > 0) holding.emplace(base::MemoryShare(), true);
    auto fetched = image::fetch_remote_source(trimmed);
    // The budget refused it, not the source: no road leaves it out.
    const bool no_room = holding && holding->lacked() > 0;
    holding.reset();
    if (!fetched && no_room) return std::unexpected(memory_error(std::move(fetched.error())));
    if (!fetched) return std::unexpected(AiError::invalid_request(std::move(fetched.error())));
    // What a web URL answers is the service's own and passes as it is.
    return adopt(std::move(fetched->body), std::move(fetched->share));
}

Result<std::string> InlineBody::hold(Held held) {
    held.stand_in = stand_in_prefix_ + std::to_string(held_.size());
    std::string stand_in = held.stand_in;
    held_.push_back(std::move(held));
    return stand_in;
}

Result<std::string> InlineBody::inline_bytes(std::string_view head, Bytes bytes) {
    // Bytes read or decoded here were counted then; others now.
    const std::uint64_t counted = std::min<std::uint64_t>(unplaced_, bytes.size());
    unplaced_ -= counted;
    if (auto room = count_reference(bytes.size() - counted); !room)
        return std::unexpected(memory_error(std::move(room.error())));
    return hold({{}, json_string_inside(head), std::move(bytes), nullptr, 0});
}

Result<std::string> InlineBody::inline_held(std::string_view head, HeldReference held) {
    auto bytes = adopt(std::move(held.bytes), std::move(held.share));
    RETURN_IF_ERROR(bytes);
    return inline_bytes(head, std::move(*bytes));
}

Result<std::string> InlineBody::inline_file(std::string_view head, image::ReferenceFileReader file) {
    // Only its Base64 in the body is held: the file is read a piece at a time.
    if (auto room = count_held(0, base64_size(file.size())); !room)
        return std::unexpected(memory_error(std::move(room.error())));
    return hold({{}, json_string_inside(head), {}, std::make_unique<image::ReferenceFileReader>(std::move(file)), 0});
}

Result<std::string> InlineBody::inline_text(std::string_view text) {
    // Held as written until the body is, then once more in the body; escapes
    // (none in Base64) only make it grow.
    if (auto room = count_held(text.size(), text.size()); !room)
        return std::unexpected(memory_error(std::move(room.error())));
    std::string written = json_string_inside(text);
    const std::uint64_t grown = written.size() - text.size();
    if (auto room = count_held(grown, grown); !room) {
        give_back(text.size() * 2);
        return std::unexpected(memory_error(std::move(room.error())));
    }
    const std::uint64_t size = written.size();
    return hold({{}, std::move(written), {}, nullptr, size});
}

Result<std::string> InlineBody::data_url(std::string_view mime_type, Bytes bytes) {
    return inline_bytes(fmt::format("data:{};base64,", mime_type), std::move(bytes));
}

Result<std::shared_ptr<const std::string>> InlineBody::write(const codec::Json& tree) {
    return write_text(codec::write_json(tree));
}

Result<std::shared_ptr<const std::string>> InlineBody::write_text(std::string text) {
    const std::string_view shape = text;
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
            size += held.head.size() + base64_size(held.file ? held.file->size() : held.bytes.size()) -
                    held.stand_in.size();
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
    // With nothing to put in, the text is the body: a large prompt is not
    // copied again.
    std::string body = places.empty() ? std::move(text) : std::string();
    if (!places.empty()) body.reserve(size);
    std::size_t from = 0;
    for (const Place& place : places) {
        Held& held = held_[place.held];
        body.append(shape.substr(from, place.at - from));
        body += held.head;
        if (held.file) {
            // Read a piece at a time straight into the body; once.
            auto written = held.file->append_base64(body);
            held.file.reset();
            if (!written) return std::unexpected(AiError::invalid_request(std::move(written.error())));
        } else {
            image::base64_append(body, held.bytes);
        }
        from = place.at + held.stand_in.size();
        // Written where the tree holds it: the bytes go now, not with the body.
        if (--uses[place.held] == 0) {
            give_back(held.bytes.size() + held.counted_head);
            held.bytes = Bytes();
            held.counted_head = 0;
            held.head = std::string();
        }
    }
    if (!places.empty()) body.append(shape.substr(from));
    // Bytes the tree left out, and counted bytes it never took, go too.
    for (const Held& held : held_) give_back(held.bytes.size() + held.counted_head);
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

Result<HeldReference> read_reference_file_held(std::string_view text, std::stop_token stop,
                                               base::MemoryClock::time_point deadline) {
    InlineBody counted(std::move(stop), deadline);
    auto bytes = counted.read_file(text);
    RETURN_IF_ERROR(bytes);
    // No body follows: only the bytes stay counted.
    base::MemoryShare share = std::move(counted.share_);
    share.shrink_to(bytes->size());
    return HeldReference{std::move(*bytes), std::move(share)};
}

bool is_budget_failure(const AiError& error) {
    return error.kind == AiErrorKind::InvalidRequest && error.request_never_left();
}

Result<std::string> reference_image_url(std::string_view source, const ReferenceUrlRule& rule, InlineBody& body) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    auto url = reference_url_as_given(trimmed, rule);
    RETURN_IF_ERROR(url);
    if (*url) return std::move(**url);
    // The rules' readers, each read in its counted form.
    Result<Bytes> bytes = rule.read_bytes == read_reference_image_bytes    ? body.read_image_source(trimmed)
                          : rule.read_bytes == read_inline_reference_bytes ? body.read_inline(trimmed)
                                                                           : rule.read_bytes(trimmed);
    RETURN_IF_ERROR(bytes);
    return body.data_url(image_mime_type_for_extension(image_extension_for_source(trimmed)), std::move(*bytes));
}

}  // namespace quorvane::ai::kit
