#include "codec/in_place.hpp"

#include <cstring>
#include <functional>

#include "codec/byte_scan.hpp"
#include "codec/kept.hpp"
#include "codec/text_reader.hpp"
#include "codec/writer.hpp"

namespace quorvane::codec {

namespace {

// The reader's own walk, except that strings are read as views of the text,
// so that the largest one can be left in place until the end.
class InPlaceParse {
public:
    explicit InPlaceParse(const std::string& text) : text_(text), reader_(text) {}

    bool document(Json& out) { return value(out) && reader_.finish(); }
    // Only the values `kept` names, as parse_json_kept gives them.
    bool document(Json& out, const KeptValues& kept) {
        bool any = false;
        return kept_value(out, kept.root(), any) && reader_.finish();
    }
    CodecError take_error() { return reader_.take_error(); }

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
        if (kept_ == nullptr && view.size() * 2 >= text_.size() && inside_text(view)) {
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

    // parse_json_kept's walk: `kept` tells whether anything of the value stays.
    bool kept_value(Json& out, const KeptValues::Node& node, bool& kept) {
        kept = false;
        if (node.whole) {
            kept = true;
            return value(out);
        }
        const int c = reader_.peek();
        if (c == '{') {
            out = Json::object();
            kept = true;
            auto& members = out.get_ref<Json::object_t&>();
            return each_member([&](std::string_view key) {
                const KeptValues::Node* next = node.step(key);
                if (next == nullptr) return reader_.skip_value();
                std::string name(key);
                Json member;
                bool member_kept = false;
                if (!kept_value(member, *next, member_kept)) return false;
                if (!member_kept || detail::empty_under_any(node, *next, member)) return true;
                auto [it, inserted] = members.try_emplace(std::move(name));
                // The last of a repeated key wins; the kept string may go with the old one.
                const bool old_held = !inserted && holds_kept(it->second);
                it->second = std::move(member);
                if (old_held) kept_ = nullptr;
                return true;
            });
        }
        if (c == '[') {
            out = Json::array();
            kept = true;
            auto& elements = out.get_ref<Json::array_t&>();
            return each_element([&](std::size_t index) {
                const auto named = node.steps.find(std::to_string(index));
                const KeptValues::Node* next = named != node.steps.end() ? &named->second : node.any;
                if (next == nullptr) return reader_.skip_value();
                Json element;
                bool element_kept = false;
                if (!kept_value(element, *next, element_kept)) return false;
                if (!element_kept || (named == node.steps.end() && detail::empty_under_any(node, *next, element)))
                    return true;
                // A numbered element keeps its index; "*" elements keep their order.
                if (named != node.steps.end())
                    while (elements.size() < index) elements.emplace_back(nullptr);
                elements.push_back(std::move(element));
                return true;
            });
        }
        // A plain value where the pointers go deeper holds nothing they name.
        return reader_.skip_value();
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

    const std::string& text_;
    TextReader reader_;
    Json::string_t* kept_ = nullptr;
    std::size_t kept_at_ = 0;
    std::size_t kept_size_ = 0;
};

bool is_plain_ascii(const std::string& text) {
    const char* end = text.data() + text.size();
    return detail::skip_plain_ascii(text.data(), end) == end;
}

}  // namespace

Result<Json> parse_json_in_place(std::string&& text) {
    InPlaceParse parse(text);
    Json out;
    if (!parse.document(out)) return std::unexpected(parse.take_error());
    parse.hand_over(text);
    return out;
}

Result<Json> parse_json_kept_in_place(std::string&& text, const KeptValues& kept) {
    InPlaceParse parse(text);
    Json out;
    if (!parse.document(out, kept)) return std::unexpected(parse.take_error());
    parse.hand_over(text);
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
