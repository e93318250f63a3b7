#include "codec/kept.hpp"

#include <string>
#include <vector>

#include "codec/text_reader.hpp"
#include "codec/value.hpp"

namespace quorvane::codec {

KeptValues::KeptValues(std::span<const std::string_view> pointers) : KeptValues({pointers}) {}

KeptValues::KeptValues(std::initializer_list<std::span<const std::string_view>> lists)
    : root_(std::make_unique<Node>()) {
    for (std::span<const std::string_view> pointers : lists) {
        for (std::string_view pointer : pointers) {
            Node* node = root_.get();
            while (!pointer.empty()) {
                pointer.remove_prefix(1);  // the "/"
                const std::size_t slash = pointer.find('/');
                const std::string_view name = pointer.substr(0, slash);
                node = &node->steps[std::string(name)];
                pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
            }
            node->whole = true;
        }
    }
    // The "*" entries are found once here rather than at every value.
    std::vector<Node*> open{root_.get()};
    while (!open.empty()) {
        Node* node = open.back();
        open.pop_back();
        if (auto it = node->steps.find("*"); it != node->steps.end()) node->any = &it->second;
        for (auto& [name, child] : node->steps) open.push_back(&child);
    }
}

KeptValues::~KeptValues() = default;
KeptValues::KeptValues(KeptValues&&) noexcept = default;

namespace {

using Node = KeptValues::Node;

// Reads the value at the reader into `out` as far as `node` keeps it; `kept`
// tells whether anything of it stays.
bool read_kept(TextReader& reader, const Node& node, Json& out, bool& kept) {
    kept = false;
    if (node.whole) {
        kept = true;
        return reader.parse_value(out);
    }
    const int c = reader.peek();
    if (c == '{') {
        if (!reader.enter()) return false;
        out = Json::object();
        kept = true;
        std::string_view key;
        std::string scratch;
        for (bool first = true;; first = false) {
            const int step = reader.object_next(first, key, scratch);
            if (step <= 0) return step == 0;
            if (!reader.object_colon()) return false;
            const Node* next = node.step(key);
            if (next == nullptr) {
                if (!reader.skip_value()) return false;
                continue;
            }
            const std::string name(key);
            Json value;
            bool value_kept = false;
            if (!read_kept(reader, *next, value, value_kept)) return false;
            if (value_kept && !detail::empty_under_any(node, *next, value)) out[name] = std::move(value);
        }
    }
    if (c == '[') {
        if (!reader.enter()) return false;
        out = Json::array();
        kept = true;
        std::size_t index = 0;
        for (bool first = true;; first = false, ++index) {
            const int step = reader.array_next(first);
            if (step <= 0) return step == 0;
            const auto named = node.steps.find(std::to_string(index));
            const Node* next = named != node.steps.end() ? &named->second : node.any;
            if (next == nullptr) {
                if (!reader.skip_value()) return false;
                continue;
            }
            Json value;
            bool value_kept = false;
            if (!read_kept(reader, *next, value, value_kept)) return false;
            if (!value_kept || (named == node.steps.end() && detail::empty_under_any(node, *next, value))) continue;
            // A numbered element keeps its index; "*" elements keep their order.
            if (named != node.steps.end())
                while (out.size() < index) out.push_back(nullptr);
            out.push_back(std::move(value));
        }
    }
    // A plain value where the pointers go deeper holds nothing they name.
    return reader.skip_value();
}

}  // namespace

Result<Json> parse_json_kept(std::string_view text, const KeptValues& kept) {
    TextReader reader(text);
    Json out;
    bool any = false;
    if (!read_kept(reader, kept.root(), out, any) || !reader.finish()) return std::unexpected(reader.take_error());
    return out;
}

Result<Json> parse_json_kept_when_large(std::string_view text, const KeptValues& kept) {
    if (text.size() > kWholeTreeTextBytes) return parse_json_kept(text, kept);
    return parse_json(text);
}

}  // namespace quorvane::codec
