#include "codec/in_place.hpp"

#include <cstring>
#include <functional>

#include "codec/byte_scan.hpp"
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

    bool array(Json& out) {
        if (!reader_.enter()) return false;
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        for (bool first = true;; first = false) {
            const int step = reader_.array_next(first);
            if (step <= 0) return step == 0;
            elements.emplace_back();
            if (!value(elements.back())) return false;
        }
    }

    bool object(Json& out) {
        if (!reader_.enter()) return false;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        std::string_view key;
        std::string scratch;
        for (bool first = true;; first = false) {
            const int step = reader_.object_next(first, key, scratch);
            if (step <= 0) return step == 0;
            if (!reader_.object_colon()) return false;
            // A repeated key keeps the value read last; the kept string may go with the old one.
            auto [it, inserted] = members.try_emplace(std::string(key));
            if (!inserted) {
                if (holds_kept(it->second)) kept_ = nullptr;
                it->second = Json();
            }
            if (!value(it->second)) return false;
        }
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
