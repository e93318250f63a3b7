#include "ipc/command_sequences.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shell/sequences.hpp"

namespace quorvane::ipc {
namespace {

namespace seq = shell::sequences;

// Commands whose sequence is not their owner's: window work, reads of what
// nothing else writes, and the one asynchronous write others read.
struct Override {
    std::string_view name;
    const std::string* sequence;  // nullptr: none
};

const Override kOverrides[] = {
    {"frontend_ready", &seq::kWindows},
    {"minimize_main_window_to_tray", &seq::kWindows},
    // Which window edits which project: kept in memory beside the windows,
    // and judged against the windows open.
    {"claim_project_edit_session", &seq::kWindows},
    {"release_project_edit_session", &seq::kWindows},
    {"list_project_edit_sessions", &seq::kWindows},
    {"register_project_window", &seq::kWindows},
    {"unregister_project_window", &seq::kWindows},
    {"focus_project_window", &seq::kWindows},
    // Read only: they wait for earlier writes, not on a sequence.
    {"get_runtime_network_policy", nullptr},
    {"get_runtime_system_info", nullptr},
    {"cancel_gpt_best_video_request", nullptr},
    // Asynchronous, but every service call after it reads the key it sets.
    {"set_api_key", &seq::kSettings},
};

std::string owner_sequence(Owner owner) {
    switch (owner) {
        case Owner::AppShell: return seq::kWindows;
        // Everything kept in the storage root's projects.db and media.
        case Owner::Storage:
        case Owner::Projects:
        case Owner::ProjectGraph:
        case Owner::GenerationHistory:
        case Owner::AssetLibraries:
        case Owner::VideoService:
        case Owner::OtherVideoProviders: return seq::kStorage;
        case Owner::AiFramework: return seq::kSettings;
        case Owner::GenerationJobs: return seq::kErrorLog;
        case Owner::Images: return "images";
        case Owner::TextGeneration: return "text-generation";
        case Owner::VideoProtocol: return "video-protocol";
        case Owner::Midjourney: return "midjourney";
        case Owner::DreaminaCli: return "dreamina";
        case Owner::Extensions: return "extensions";
        case Owner::EditorBridge: return "editor-bridge";
        case Owner::Packages: return "packages";
        case Owner::SystemIntegration: return "system";
    }
    return "other";
}

bool names_window(const CommandEntry& entry) {
    return std::ranges::any_of(entry.args, [](const ArgumentDecl& arg) { return arg.key == "windowLabel"; });
}

CommandSequences sequences_of(const CommandEntry& entry) {
    CommandSequences found;
    const auto override = std::ranges::find(kOverrides, entry.name, &Override::name);
    found.in_sequence = (entry.kind == Kind::Short && entry.mode == Mode::Sync) || override != std::end(kOverrides);
    if (found.in_sequence) {
        if (override == std::end(kOverrides)) {
            found.runs_on.push_back(owner_sequence(entry.owner));
        } else if (override->sequence != nullptr) {
            found.runs_on.push_back(*override->sequence);
        }
    }
    const auto runs_on = [&](const std::string& name) {
        return std::ranges::find(found.runs_on, name) != found.runs_on.end();
    };
    // A write that names its window checks that window's claim on the
    // project: it must see the claims and releases the page sent before.
    if (names_window(entry) && !runs_on(seq::kWindows)) found.reads.push_back(seq::kWindows);
    // Every service call reads the keys and the network policy.
    if ((entry.kind == Kind::Network || entry.owner == Owner::AiFramework) && !runs_on(seq::kSettings))
        found.reads.push_back(seq::kSettings);
    return found;
}

}  // namespace

const CommandSequences& command_sequences(const CommandEntry& entry) {
    static const auto index = [] {
        std::unordered_map<const CommandEntry*, CommandSequences> map;
        for (const CommandEntry& each : command_table()) map.emplace(&each, sequences_of(each));
        return map;
    }();
    static const CommandSequences none;
    auto found = index.find(&entry);
    return found == index.end() ? none : found->second;
}

}  // namespace quorvane::ipc
