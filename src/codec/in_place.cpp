#include "codec/in_place.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "codec/byte_scan.hpp"
#include "codec/counted_tree.hpp"
#include "codec/kept.hpp"
#include "codec/text_reader.hpp"
#include "codec/tree_bound.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

namespace {

// The reader's own walk, except that strings are read as views of the text,
// so that the largest one can be left in place until the end (when the parse
// takes the text over), and that the tree is counted in the memory budget
// before it is built.
class InPlaceParse {
public:
    InPlaceParse(std::string_view text, bool take_over, base::MemoryShare* keep)
        : text_(text), reader_(text), take_over_(take_over), tree_(keep) {}

    bool document(Json& out) {
        const TextShape shape = scan_text_shape(text_);
        if (!take(shape.tree_bytes() - taken_over_bytes(shape))) return false;
        if (!(take_over_ ? value(out) : reader_.parse_value(out)) || !reader_.finish()) return false;
        tree_.hand_over();
        return true;
    }
    // Only the values `kept` names, as parse_json_kept gives them.
    bool document(Json& out, const KeptValues& kept) {
        bool any = false;
        if (!kept_value(out, kept.root(), false, any) || !reader_.finish()) return false;
        tree_.hand_over();
        return true;
    }
    CodecError take_error() { return refused_ ? tree_.error() : reader_.take_error(); }

    // Moves the kept string to the front of the text and gives the value
    // that buffer; any other text is released.
    void hand_over(std::string& text) {
        if (kept_ == nullptr) {
            std::string().swap(text);
            return;
        }
        std::memmove(text.data(), text.data() + kept_at_, kept_size_);
        text.resize(kept_size_);
        *kept_ = std::move(text);
        text.clear();
    }

private:
    bool take(std::uint64_t bytes) {
        if (tree_.take(bytes)) return true;
        refused_ = true;
        return false;
    }

    // The one string that may take the text's buffer over costs no more.
    std::uint64_t taken_over_bytes(const TextShape& shape) const {
        return take_over_ && shape.longest_string * 2 >= text_.size() ? shape.longest_string : 0;
    }

    bool value(Json& out) {
        switch (reader_.peek()) {
            case '"': return string(out);
            case '[': return array(out);
            case '{': return object(out);
            default: return reader_.parse_value(out);  // literals, numbers and faults hold no text
        }
    }

    bool string(Json& out) {
        std::string_view view;
        std::string scratch;
        if (!reader_.read_string_view(view, scratch)) return false;
        out = Json::string_t();
        auto& slot = out.get_ref<Json::string_t&>();
        if (take_over_ && kept_ == nullptr && view.size() * 2 >= text_.size() && inside_text(view)) {
            // At most one string fills half the text: no other can take its place.
            kept_ = &slot;
            kept_at_ = static_cast<std::size_t>(view.data() - text_.data());
            kept_size_ = view.size();
            return true;
        }
        slot.assign(view);
        return true;
    }

    // Steps through the members of the object at the reader, `member(key)`
    // reading each value.
    template <class Member>
    bool each_member(Member&& member) {
        if (!reader_.enter()) return false;
        std::string_view key;
        std::string scratch;
        for (bool first = true;; first = false) {
            const int step = reader_.object_next(first, key, scratch);
            if (step <= 0) return step == 0;
            if (!reader_.object_colon() || !member(key)) return false;
        }
    }

    // Steps through the elements of the array at the reader, `element(index)`
    // reading each.
    template <class Element>
    bool each_element(Element&& element) {
        if (!reader_.enter()) return false;
        for (std::size_t index = 0;; ++index) {
            const int step = reader_.array_next(index == 0);
            if (step <= 0) return step == 0;
            if (!element(index)) return false;
        }
    }

    bool array(Json& out) {
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        return each_element([&](std::size_t) { return value(elements.emplace_back()); });
    }

    bool object(Json& out) {
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        return each_member([&](std::string_view key) {
            // A repeated key keeps the value read last; the kept string may go with the old one.
            auto [it, inserted] = members.try_emplace(std::string(key));
            if (!inserted) {
                if (holds_kept(it->second)) kept_ = nullptr;
                it->second = Json();
            }
            return value(it->second);
        });
    }

    // parse_json_kept's walk: `kept` tells whether anything of the value
    // stays. A plain value where the pointers go deeper stays as it is (a
    // null says the member is there), except where "*" reached it: many
    // small values would otherwise stay for nothing the pointers name.
    bool kept_value(Json& out, const KeptValues::Node& node, bool under_any, bool& kept) {
        kept = false;
        const int c = reader_.peek();
        const bool container = c == '{' || c == '[';
        if (!node.whole && !container && under_any) return reader_.skip_value();
        kept = true;
        if (node.whole || !container) return counted_value(out, node);
        return kept_container(out, node);
    }

    bool kept_container(Json& out, const KeptValues::Node& node) {
        if (!take(kTreeBytesPerToken)) return false;
        if (reader_.peek() == '{') {
            out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            return each_member([&](std::string_view key) {
                const KeptValues::Node* next = node.step(key);
                if (next == nullptr) return reader_.skip_value();
                std::string name(key);
                Json member;
                bool member_kept = false;
                if (!kept_value(member, *next, next == node.any, member_kept)) return false;
                // The last of a repeated key wins, also when it keeps nothing.
                auto it = members.find(name);
                if (it != members.end() && holds_kept(it->second)) kept_ = nullptr;
                if (!member_kept || detail::empty_under_any(node, *next, member)) {
                    if (it != members.end()) members.erase(it);
                    return true;
                }
                if (it != members.end()) {
                    it->second = std::move(member);
                } else {
                    members.emplace(std::move(name), std::move(member));
                }
                return true;
            });
        }
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        return each_element([&](std::size_t index) {
            const auto named = node.steps.find(std::to_string(index));
            const bool by_any = named == node.steps.end();
            const KeptValues::Node* next = by_any ? node.any : &named->second;
            if (next == nullptr) return reader_.skip_value();
            Json element;
            bool element_kept = false;
            if (!kept_value(element, *next, by_any, element_kept)) return false;
            if (!element_kept || (by_any && detail::empty_under_any(node, *next, element))) return true;
            // A numbered element keeps its index; "*" elements keep their order.
            if (!by_any) {
                if (!take(kTreeBytesPerToken * (index + 1 - std::min(index, elements.size())))) return false;
                while (elements.size() < index) elements.emplace_back(nullptr);
            }
            elements.push_back(std::move(element));
            return true;
        });
    }

    // A value kept as it stands: its text is found first, so its tree is
    // counted before it is built. A value longer than the node's bound
    // keeps a bounded text of a string, or only the members the pointers
    // name of an object or array.
    bool counted_value(Json& out, const KeptValues::Node& node) {
        const char* const start = reader_.at();
        TextReader ahead = reader_;
        if (!ahead.skip_value()) {
            // The fault the parse would meet, without building what leads to it.
            reader_ = std::move(ahead);
            return false;
        }
        const std::string_view span(start, static_cast<std::size_t>(ahead.at() - start));
        if (node.text_bound != 0 && span.size() > node.text_bound) {
            const int c = reader_.peek();
            if (c == '{' || c == '[') return kept_container(out, node);
            if (c == '"') return bounded_string(out, node.text_bound);
        }
        const TextShape shape = scan_text_shape(span);
        if (!take(shape.tree_bytes() - taken_over_bytes(shape))) return false;
        return take_over_ ? value(out) : reader_.parse_value(out);
    }

    bool bounded_string(Json& out, std::size_t bound) {
        if (!take(bound + kTreeBytesPerToken)) return false;
        std::string_view view;
        std::string scratch;
        if (!reader_.read_string_view(view, scratch)) return false;
        std::size_t size = std::min(bound, view.size());
        // Cut before a character, never inside one.
        if (size < view.size())
            while (size > 0 && (static_cast<unsigned char>(view[size]) & 0xC0) == 0x80) --size;
        out = Json::string_t(view.substr(0, size));
        return true;
    }

    bool inside_text(std::string_view view) const {
        const std::less_equal<const char*> at_or_before;
        return at_or_before(text_.data(), view.data()) &&
               at_or_before(view.data() + view.size(), text_.data() + text_.size());
    }

    bool holds_kept(const Json& v) const {
        if (kept_ == nullptr) return false;
        if (v.is_string()) return &v.get_ref<const Json::string_t&>() == kept_;
        if (v.is_array()) {
            for (const Json& element : v.get_ref<const Json::array_t&>())
                if (holds_kept(element)) return true;
        } else if (v.is_object()) {
            for (const auto& [name, member] : v.get_ref<const Json::object_t&>())
                if (holds_kept(member)) return true;
        }
        return false;
    }

    std::string_view text_;
    TextReader reader_;
    bool take_over_;
    detail::TreeShare tree_;
    bool refused_ = false;
    Json::string_t* kept_ = nullptr;
    std::size_t kept_at_ = 0;
    std::size_t kept_size_ = 0;
};

bool is_plain_ascii(const std::string& text) {
    const char* end = text.data() + text.size();
    return detail::skip_plain_ascii(text.data(), end) == end;
}

}  // namespace

Result<Json> parse_json_in_place(std::string&& text, base::MemoryShare* tree) {
    InPlaceParse parse(text, true, tree);
    Json out;
    if (!parse.document(out)) return std::unexpected(parse.take_error());
    parse.hand_over(text);
    return out;
}

Result<Json> parse_json_kept_in_place(std::string&& text, const KeptValues& kept, base::MemoryShare* tree) {
    InPlaceParse parse(text, true, tree);
    Json out;
    if (!parse.document(out, kept)) return std::unexpected(parse.take_error());
    parse.hand_over(text);
    return out;
}

Result<Json> parse_json_kept(std::string_view text, const KeptValues& kept, base::MemoryShare* tree) {
    InPlaceParse parse(text, false, tree);
    Json out;
    if (!parse.document(out, kept)) return std::unexpected(parse.take_error());
    return out;
}

Result<Json> parse_json_counted(std::string_view text, base::MemoryShare* tree) {
    InPlaceParse parse(text, false, tree);
    Json out;
    if (!parse.document(out)) return std::unexpected(parse.take_error());
    return out;
}

std::string quoted_in_place(std::string text) {
    if (!is_plain_ascii(text)) {
        std::string out;
        append_quoted(out, text);
        return out;
    }
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

}  // namespace quorvane::codec
