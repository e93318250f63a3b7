#include "shell/answer.hpp"

#include <optional>
#include <utility>

#include "codec/codec.hpp"
#include "codec/in_place.hpp"
#include "codec/writer.hpp"

namespace quorvane::shell {
namespace {

// Grows `share` to `bytes` in room the budget has now, or the refusal in the
// budget's words.
std::optional<std::string> counted_now(base::MemoryShare& share, std::uint64_t bytes) {
    if (bytes <= share.bytes()) return std::nullopt;
    if (bytes > base::memory_budget_bytes()) return base::memory_refusal(kAnswerMemory, bytes);
    if (share.try_grow_to(bytes)) return std::nullopt;
    return base::memory_not_found(kAnswerMemory, bytes, {});
}

}  // namespace

Answer::Answer(bool is_ok, std::string text, base::MemoryShare share) : ok(is_ok) {
    if (text.size() > kUncountedAnswerBytes) {
        if (auto refused = counted_now(share, text.size())) {
            // The text goes before the refusal is written.
            std::string().swap(text);
            ok = false;
            json = codec::to_text(*refused);
            return;
        }
    }
    json = std::move(text);
    share_ = std::move(share);
    // A share its maker took for a small text stays with it too.
    share_.shrink_to(json.size());
}

Answer Answer::quoted(CountedText text) {
    const std::uint64_t size = codec::quoted_size(text.text);
    // Plain text gets its quotes in its own buffer, any other is written
    // beside it: either way the source and the written text are held
    // together for a moment.
    const bool in_place = size == text.text.size() + 2;
    if (size > kUncountedAnswerBytes) {
        if (auto refused = counted_now(text.share, size + text.text.size())) {
            std::string().swap(text.text);
            text.share = {};
            return Answer(false, codec::to_text(*refused));
        }
    }
    if (in_place) return Answer(true, codec::quoted_in_place(std::move(text.text)), std::move(text.share));
    std::string written;
    written.reserve(size);
    codec::append_quoted(written, text.text);
    std::string().swap(text.text);
    return Answer(true, std::move(written), std::move(text.share));
}

Answer::Out Answer::take() && {
    if (json.size() > kUncountedAnswerBytes) {
        if (auto refused = counted_now(share_, json.size())) {
            std::string().swap(json);
            share_ = {};
            return {false, codec::to_text(*refused), nullptr};
        }
    }
    Out out{ok, std::move(json), nullptr};
    if (share_.bytes() > 0) out.hold = std::make_shared<const base::MemoryShare>(std::move(share_));
    return out;
}

}  // namespace quorvane::shell
