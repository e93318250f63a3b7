#pragma once
// A parse that keeps only the values a reader needs: everything else is
// skipped in the text, so a service answer of many small values beside the
// few the run reads costs about its own text, not a whole tree of it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "codec/error.hpp"
#include "codec/json.hpp"

namespace quorvane::codec {

// The longest text of a bounded kept value (a service's reason: a line or a
// page is all anyone reads of it).
inline constexpr std::size_t kKeptTextBytes = std::size_t{16} << 10;

// The values to keep, as JSON pointers ("/choices/0/message/content"); a step
// "*" stands for every element or member. A pointer's value is kept whole;
// the objects and arrays on its way keep only the members that lead to a kept
// value (an array also keeps nulls before a numbered element, so the element
// keeps its index). A plain value where the pointers go deeper is kept as it
// is, as the whole parse has it, except where "*" reached it. A repeated key
// keeps what its last value keeps. Built once; the pointers must outlive it.
class KeptValues {
public:
    explicit KeptValues(std::span<const std::string_view> pointers);
    KeptValues(std::initializer_list<std::string_view> pointers)
        : KeptValues(std::span<const std::string_view>(pointers.begin(), pointers.size())) {}
    // The pointers of several lists together; those of `bounded` keep a
    // value whose text is longer than `bound` only as far as its reader uses
    // it: a string's first `bound` bytes, of an object or array only the
    // members the other pointers name below it (the values under them bounded
    // alike). A reason a service gives, for one, is read as a short text.
    explicit KeptValues(std::initializer_list<std::span<const std::string_view>> lists,
                        std::span<const std::string_view> bounded = {}, std::size_t bound = kKeptTextBytes);
    ~KeptValues();
    KeptValues(KeptValues&&) noexcept;

    // One step of the pointers: kept whole, or the steps below it.
    struct Node {
        bool whole = false;
        std::size_t text_bound = 0;  // 0: kept whole however long
        std::map<std::string, Node, std::less<>> steps;
        const Node* any = nullptr;  // the "*" step, when there is one

        const Node* step(std::string_view name) const {
            if (auto it = steps.find(name); it != steps.end()) return &it->second;
            return any;
        }
    };
    const Node& root() const { return *root_; }

private:
    std::unique_ptr<Node> root_;
};

// parse_json's rules and error texts over the whole text (a fault in a
// skipped value fails it too), giving only the kept values. Each kept value's
// tree is counted in the memory budget before it is built, from room the
// budget has now (see counted_tree.hpp); with `tree` set, its share is left
// there for the caller to hold while it holds the tree, else it is given
// back when the parse returns.
Result<Json> parse_json_kept(std::string_view text, const KeptValues& kept, base::MemoryShare* tree = nullptr);

namespace detail {

// Of every member that "*" reaches, an empty one is left out: many small
// values would otherwise leave as many empty objects.
inline bool empty_under_any(const KeptValues::Node& node, const KeptValues::Node& next, const Json& value) {
    return &next == node.any && !next.whole && value.empty();
}

}  // namespace detail

// Text up to this size parses into a tree of a few tens of MiB at most.
inline constexpr std::size_t kWholeTreeTextBytes = std::size_t{1} << 20;

// A service's answer for its reader: whole while it is small (an error that
// writes it back then shows all of it), only the `kept` values when larger.
// Counted as parse_json_kept.
Result<Json> parse_json_kept_when_large(std::string_view text, const KeptValues& kept,
                                        base::MemoryShare* tree = nullptr);

}  // namespace quorvane::codec
