/*
 * Turns lists of JSON pointers into one tree of steps, and picks between a whole parse and one led
 * by that tree. The constructor adds the pointers through node_at, then walks the finished tree
 * once to fill in what depends on neighbouring nodes: the "*" shortcuts and the inherited bounds.
 */
#include "codec/kept.hpp"

#include <string>
#include <vector>

#include "codec/counted_tree.hpp"

namespace quorvane::codec {

KeptValues::KeptValues(std::span<const std::string_view> pointers) : KeptValues({pointers}) {}

namespace {

KeptValues::Node& node_at(KeptValues::Node& root, std::string_view pointer) {
    KeptValues::Node* node = &root;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const std::size_t slash = pointer.find('/');
        const std::string_view name = pointer.substr(0, slash);
        // operator[] makes the step when it is new, so "/a/b" and "/a/c" share the node "a".
        node = &node->steps[std::string(name)];
        pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    }
    return *node;
}

}  // namespace

KeptValues::KeptValues(std::initializer_list<std::span<const std::string_view>> lists,
                       std::span<const std::string_view> bounded, std::size_t bound)
    : root_(std::make_unique<Node>()) {
    for (std::span<const std::string_view> pointers : lists)
        for (std::string_view pointer : pointers) node_at(*root_, pointer).whole = true;
    for (std::string_view pointer : bounded) {
        Node& node = node_at(*root_, pointer);
        node.whole = true;
        node.text_bound = bound;
    }
    // The "*" entries are found once here rather than at every value; a
    // bound holds below its pointer too.
    std::vector<Node*> open{root_.get()};
    while (!open.empty()) {
        Node* node = open.back();
        open.pop_back();
        if (auto it = node->steps.find("*"); it != node->steps.end()) node->any = &it->second;
        for (auto& [name, child] : node->steps) {
            // A parent's bound is settled before its children are pushed, so it reaches any depth;
            // a child with its own bound keeps it. Addresses into a std::map stay valid, which
            // both any and the stack rely on.
            if (child.text_bound == 0) child.text_bound = node->text_bound;
            open.push_back(&child);
        }
    }
}

KeptValues::~KeptValues() = default;
KeptValues::KeptValues(KeptValues&&) noexcept = default;

Result<Json> parse_json_kept_when_large(std::string_view text, const KeptValues& kept, base::MemoryShare* tree) {
    // Text of exactly 1048576 bytes is still parsed whole.
    if (text.size() > kWholeTreeTextBytes) return parse_json_kept(text, kept, tree);
    return parse_json_counted(text, tree);
}

}  // namespace quorvane::codec
