#pragma once
// The frozen request once it passed validation: what the prompt markers, the
// media staging and the create request work from.
#include <optional>
#include <string>

#include "video/mvdance/catalog/capability_records.hpp"
#include "video/mvdance/tasks/snapshot_records.hpp"

namespace quorvane::video::mvdance {

// Every snapshot field (references in the snapshot's order) plus what the
// envelope of the catalog and discovered forms adds. Held in memory only.
struct MvdanceValidatedRequest : Snapshot {
    // Present in the catalog and discovered forms; absent selects the
    // reference-to-video create body.
    std::optional<std::string> resolution;
    // Meaningful only when `resolution` is present.
    bool generate_audio = false;
    bool face = false;
    // The discovered form's capability; absent in the other two forms.
    std::optional<Capability> capability;
};

}  // namespace quorvane::video::mvdance
