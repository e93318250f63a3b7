/*
 * Gives the module paths used as log targets as compile-time text. Filter::admits() compares them
 * by prefix, so their shared beginnings form a hierarchy: a directive for kRoot reaches every
 * target here, one for kAi also reaches the providers below it, and a longer matching directive
 * overrides both.
 */
#pragma once
// The targets of log records, one constant each, so a filter written for a
// target matches every record sent to it.
#include <string_view>

namespace quorvane::log::targets {

inline constexpr std::string_view kRoot = "quorvane_lib";
inline constexpr std::string_view kAi = "quorvane_lib::ai";
// kStartupFilter sets the shared prefix "quorvane_lib::ai::providers" to info, so Info records of
// these providers pass at start-up (3 <= 3), while those of kAi itself meet the default warn and
// are dropped (3 > 2).
inline constexpr std::string_view kAiProvidersAlibaba = "quorvane_lib::ai::providers::alibaba";
inline constexpr std::string_view kAiProvidersBltcy = "quorvane_lib::ai::providers::bltcy";
inline constexpr std::string_view kAiProvidersCoding = "quorvane_lib::ai::providers::coding";
inline constexpr std::string_view kAiProvidersComfly = "quorvane_lib::ai::providers::comfly";
inline constexpr std::string_view kAiProvidersCompatible = "quorvane_lib::ai::providers::compatible";
inline constexpr std::string_view kAiProvidersFal = "quorvane_lib::ai::providers::fal";
inline constexpr std::string_view kAiProvidersGrsai = "quorvane_lib::ai::providers::grsai";
inline constexpr std::string_view kAiProvidersKie = "quorvane_lib::ai::providers::kie";
inline constexpr std::string_view kAiProvidersNewapi = "quorvane_lib::ai::providers::newapi";
inline constexpr std::string_view kAiProvidersPpio = "quorvane_lib::ai::providers::ppio";
inline constexpr std::string_view kAiProvidersRunninghub = "quorvane_lib::ai::providers::runninghub";
inline constexpr std::string_view kAiProvidersVolcengine = "quorvane_lib::ai::providers::volcengine";
inline constexpr std::string_view kAiProvidersZhenzhen = "quorvane_lib::ai::providers::zhenzhen";
inline constexpr std::string_view kCommandsAi = "quorvane_lib::commands::ai";
inline constexpr std::string_view kCommandsDreaminaCli = "quorvane_lib::commands::dreamina_cli";
inline constexpr std::string_view kCommandsImage = "quorvane_lib::commands::image";
// One directive for "quorvane_lib::commands::mvdance" sets this target and the next together; a
// full path sets one alone.
inline constexpr std::string_view kCommandsMvdanceTaskCommands = "quorvane_lib::commands::mvdance::task_commands";
inline constexpr std::string_view kCommandsMvdanceTaskStore = "quorvane_lib::commands::mvdance::task_store";
inline constexpr std::string_view kCommandsProjectState = "quorvane_lib::commands::project_state";
inline constexpr std::string_view kCommandsScriptProjectPackage = "quorvane_lib::commands::script_project_package";
inline constexpr std::string_view kCommandsSeedance = "quorvane_lib::commands::seedance";
inline constexpr std::string_view kCommandsStorage = "quorvane_lib::commands::storage";
inline constexpr std::string_view kCommandsStylePresetPackage = "quorvane_lib::commands::style_preset_package";
// Has its own info entry in kStartupFilter, as kCommandsAi does. The two texts must stay in step,
// or Info records sent here fall back to the default warn and are dropped.
inline constexpr std::string_view kCommandsTextGen = "quorvane_lib::commands::text_gen";
inline constexpr std::string_view kNetwork = "quorvane_lib::network";

}  // namespace quorvane::log::targets
