/*
 * Declares two plain value types and, for each, a table that ties JSON keys to members and says
 * which keys must be present. A Snapshot holds its References in a vector, so its table relies on
 * the one for Reference. The tables specialise a codec template and therefore sit in the codec's
 * namespace, after the types they describe.
 */
#pragma once
// The frozen video request as it is validated before a submission. Both
// records refuse unknown keys, so a caller strips its own keys first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::video::mvdance {

struct Reference {
    std::string slot_id;
    std::string kind;
    // Submission stages and copies a project file only when this is exactly "file"; other text
    // gives the reference an empty prepared entry.
    std::string transport;
    std::string source_url;
    std::string label;
    std::optional<std::string> preview_image_url;
    std::optional<std::string> source_node_id;
    std::optional<std::string> source_edge_id;
    std::optional<std::string> mime_type;
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> byte_length;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> check;  // carried as text, not interpreted
    friend bool operator==(const Reference&, const Reference&) = default;
};

struct Snapshot {
    std::optional<std::string> discovery_id;
    std::string project_id;
    std::optional<std::string> project_name;
    std::string input_fingerprint;
    std::string edit_prompt;
    std::string request_prompt;
    std::string model_id;
    std::string aspect_ratio;
    std::uint32_t duration_seconds = 0;
    std::string transport;
    // Order matters: submission builds one prepared entry per element in this sequence, so entry 2
    // belongs to reference 2.
    std::vector<Reference> references;
    std::int64_t prepared_at = 0;
    std::uint64_t total_file_bytes = 0;
    std::uint64_t estimated_request_bytes = 0;
    // Compares every member, so two requests that differ only in prepared_at are unequal.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

codec::Result<Snapshot> decode_snapshot_value(const codec::Json& value);
codec::Result<Reference> decode_reference_value(const codec::Json& value);
// An array is required; each element is read as a Reference.
codec::Result<std::vector<Reference>> decode_reference_list_value(const codec::Json& value);

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

template <>
struct Declaration<video::mvdance::Reference> {
    using R = video::mvdance::Reference;
    // Keys and members are paired by hand: a member added to the struct without an entry here is
    // not filled, and its key is refused.
    static constexpr auto value =
        record<R>("Reference", req("slotId", &R::slot_id), req("kind", &R::kind), req("transport", &R::transport),
                  req("sourceUrl", &R::source_url), req("label", &R::label),
                  opt("previewImageUrl", &R::preview_image_url), opt("sourceNodeId", &R::source_node_id),
                  opt("sourceEdgeId", &R::source_edge_id), opt("mimeType", &R::mime_type),
                  opt("fileName", &R::file_name), opt("byteLength", &R::byte_length), opt("sha256", &R::sha256),
                  opt("checkedAt", &R::checked_at), opt("check", &R::check))
            .closed();
};

template <>
struct Declaration<video::mvdance::Snapshot> {
    using R = video::mvdance::Snapshot;
    // The zero defaults in the struct do not make a key optional: durationSeconds, preparedAt and
    // both byte counts are required, and only discoveryId and projectName may be missing.
    static constexpr auto value =
        record<R>(
            "Snapshot", opt("discoveryId", &R::discovery_id), req("projectId", &R::project_id),
            opt("projectName", &R::project_name), req("inputFingerprint", &R::input_fingerprint),
            req("editPrompt", &R::edit_prompt), req("requestPrompt", &R::request_prompt), req("modelId", &R::model_id),
            req("aspectRatio", &R::aspect_ratio), req("durationSeconds", &R::duration_seconds),
            req("transport", &R::transport), req("references", &R::references), req("preparedAt", &R::prepared_at),
            req("totalFileBytes", &R::total_file_bytes), req("estimatedRequestBytes", &R::estimated_request_bytes))
            .closed();
};

}  // namespace quorvane::codec
