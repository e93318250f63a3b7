/*
 * Checks an id by its text alone, without touching the archive, so that loading members and
 * reading resources hold names to one rule.
 */
#include "packages/pipeline_resource_id.hpp"

namespace quorvane::packages {

base::Status validate_pipeline_resource_id(std::string_view id) {
    if (id.empty() || id.front() == '/' || id.front() == '\\' || id.find('\\') != std::string_view::npos)
        return base::fail("resource id must be a relative slash-delimited path");
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = id.find('/', start);
        const std::string_view segment =
            id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // "a/" leaves an empty segment after its slash, so a trailing slash is refused, as is
        // "a//b".
        if (segment.empty() || segment == "." || segment == "..")
            return base::fail("resource id contains an invalid path segment");
        if (segment.find(':') != std::string_view::npos)
            return base::fail("resource id must not contain a drive prefix");
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

}  // namespace quorvane::packages
