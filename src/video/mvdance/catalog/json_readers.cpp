// The value entry points of the video-task family of records: each reads an
// object or the record's positional array form through its declaration.
#include "codec/codec.hpp"
#include "video/mvdance/catalog/capability_records.hpp"
#include "video/mvdance/tasks/snapshot_records.hpp"

namespace quorvane::video::mvdance {

// No value rules are applied at this step: ranges, repeats and defaults are tested afterwards by
// is_valid_capability, so code that needs a usable capability goes through
// parse_mvdance_capability.
codec::Result<Capability> decode_capability_value(const codec::Json& value) {
    return codec::from_value<Capability>(value);
}

codec::Result<CapabilityDefaults> decode_defaults_value(const codec::Json& value) {
    return codec::from_value<CapabilityDefaults>(value);
}

codec::Result<CapabilityLimits> decode_limits_value(const codec::Json& value) {
    return codec::from_value<CapabilityLimits>(value);
}

codec::Result<Formats> decode_formats_value(const codec::Json& value) {
    return codec::from_value<Formats>(value);
}

codec::Result<Supports> decode_supports_value(const codec::Json& value) {
    return codec::from_value<Supports>(value);
}

// Neither an empty list nor repeated entries are refused by this function itself; for the lists
// inside a capability, is_unique_list does that.
codec::Result<std::vector<std::string>> decode_text_list_value(const codec::Json& value) {
    return codec::from_value<std::vector<std::string>>(value);
}

codec::Result<std::vector<std::uint32_t>> decode_u32_list_value(const codec::Json& value) {
    return codec::from_value<std::vector<std::uint32_t>>(value);
}

codec::Result<Snapshot> decode_snapshot_value(const codec::Json& value) {
    return codec::from_value<Snapshot>(value);
}

codec::Result<Reference> decode_reference_value(const codec::Json& value) {
    return codec::from_value<Reference>(value);
}

// The list is decoded as one value, so the caller gets either the entire list or one error, with
// no way to tell which entries were good.
codec::Result<std::vector<Reference>> decode_reference_list_value(const codec::Json& value) {
    return codec::from_value<std::vector<Reference>>(value);
}

}  // namespace quorvane::video::mvdance
