#pragma once
// The frozen request that the page hands to a submission, checked before
// anything is stored or sent. The page writes the snapshot in one of three
// forms chosen by "schemaVersion": legacy (absent, built-in model families),
// catalog (2, the catalog carried in the program) and discovered (3, the
// capability the model list reported for the user's connection).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/validated_request.hpp"

namespace quorvane::video::mvdance {

// Fixed limits of every form.
inline constexpr std::uint64_t kMvdanceMaxTotalFileBytes = 99'614'720;
inline constexpr std::uint64_t kMvdanceMaxRequestBytes = 100'000'000;
// Legacy form only.
inline constexpr std::uint64_t kMvdanceLegacyMaxFileBytes = 20'971'520;
inline constexpr std::uint64_t kMvdanceLegacyMaxFiles = 32;

// Reads and checks the snapshot against `expected_project_id` (the submit
// payload's project, compared byte for byte). Reads the catalog and the
// discovery cache; touches no file and no network.
MvdanceResult<MvdanceValidatedRequest> validate_mvdance_snapshot(const codec::Json& snapshot,
                                                                 std::string_view expected_project_id);

// The request checks of the legacy form (no resolution).
MvdanceResult<MvdanceValidatedRequest> validate_mvdance_request_limits(MvdanceValidatedRequest request);
// The request checks of the catalog and discovered forms.
MvdanceResult<MvdanceValidatedRequest> validate_mvdance_capability_limits(MvdanceValidatedRequest request);

}  // namespace quorvane::video::mvdance
