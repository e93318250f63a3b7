#pragma once
// A parse that keeps only the values a reader needs: everything else is
// skipped in the text, so a service answer of many small values beside the
// few the run reads costs about its own text, not a whole tree of it.
#include <memory>
#include <span>
#include <string_view>

#include "codec/error.hpp"
#include "codec/json.hpp"

namespace quorvane::codec {

// The values to keep, as JSON pointers ("/choices/0/message/content"); a step
// "*" stands for every element or member. A pointer's value is kept whole;
// the objects and arrays on its way keep only the members that lead to a kept
// value (an array also keeps nulls before a numbered element, so the element
// keeps its index). Built once; the pointers must outlive it.
class KeptValues {
public:
    explicit KeptValues(std::span<const std::string_view> pointers);
    KeptValues(std::initializer_list<std::string_view> pointers)
        : KeptValues(std::span<const std::string_view>(pointers.begin(), pointers.size())) {}
    ~KeptValues();
    KeptValues(KeptValues&&) noexcept;

    struct Node;
    const Node& root() const { return *root_; }

private:
    std::unique_ptr<Node> root_;
};

// parse_json's rules and error texts over the whole text (a fault in a
// skipped value fails it too), giving only the kept values.
Result<Json> parse_json_kept(std::string_view text, const KeptValues& kept);

}  // namespace quorvane::codec
