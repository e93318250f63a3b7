/*
 * Keeps the last activated text model in one process-wide slot and hands out copies of it. A
 * writer builds its new entry first, then logs the change and replaces the slot under the
 * exclusive lock. Readers copy under the shared lock, so a status never mixes two activations.
 * Until the first activation the slot is empty and a reader gets a status with `active` false.
 */
#include "textgen/active_text_model.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/time.hpp"
#include "log/log.hpp"

namespace quorvane::textgen {
namespace {

struct ActiveTextModel {
    std::string provider;
    std::string model;
    std::int64_t switched_at_ms = 0;
    std::uint64_t switch_cost_ms = 0;
};

struct ActiveEntry {
    std::shared_mutex mutex;
    std::optional<ActiveTextModel> entry;
};

// Built on the first call; when threads race to it, the language lets one construct it while the
// others wait.
ActiveEntry& active_entry() {
    static ActiveEntry entry;
    return entry;
}

}  // namespace

void record_text_model_activation(std::chrono::steady_clock::time_point started_at, std::string_view provider,
                                  std::string_view model) {
    // Both times are taken before waiting for the lock, so the wait counts in neither.
    ActiveTextModel next{std::string(provider), std::string(model), base::current_time_millis(), 0};
    auto elapsed = std::chrono::steady_clock::now() - started_at;
    // Clamped before the unsigned cast, which would turn a start time ahead of now into a huge
    // count. Fractions are cut: 1.9 ms counts as 1.
    next.switch_cost_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    ActiveEntry& shared = active_entry();
    std::unique_lock lock(shared.mutex);
    // Recording the same pair again logs no deactivation, yet its times still replace the old
    // ones.
    if (shared.entry && (shared.entry->provider != next.provider || shared.entry->model != next.model)) {
        log::info(kTextGenLogTarget, "[TextModelActivation] deactivate provider={}, model={}, switched_at_ms={}",
                  shared.entry->provider, shared.entry->model, shared.entry->switched_at_ms);
    }
    log::info(kTextGenLogTarget,
              "[TextModelActivation] activate provider={}, model={}, switched_at_ms={}, switch_cost_ms={}",
              next.provider, next.model, next.switched_at_ms, next.switch_cost_ms);
    shared.entry = std::move(next);
}

ActiveTextModelStatus get_active_text_model_status() {
    ActiveEntry& shared = active_entry();
    std::shared_lock lock(shared.mutex);
    if (!shared.entry) return {};
    return {true, shared.entry->provider, shared.entry->model, shared.entry->switched_at_ms,
            shared.entry->switch_cost_ms};
}

}  // namespace quorvane::textgen
