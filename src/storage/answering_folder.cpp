#include "storage/answering_folder.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "shell/shell.hpp"

namespace quorvane::storage {
namespace {

using Clock = std::chrono::steady_clock;

struct Outstanding {
    Clock::time_point started;
    bool done = false;
    std::shared_ptr<const void> value;
    // What the work threw, thrown again to each caller that waited for it.
    std::exception_ptr thrown;
};

// The work under way by key. An entry goes when its work answers; one whose
// work never answers stays, and so does the one thread it holds.
struct Registry {
    std::mutex mutex;
    // A caller on a fiber yields its carrier while it waits.
    base::WaitCondition answered;
    std::map<std::string, std::shared_ptr<Outstanding>, std::less<>> by_key;
};

// Never destroyed: stuck work may still answer while the process ends.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// The work answered: its callers get the value, and the key's next call
// runs the work afresh.
void settle(const std::string& key, Outstanding& outstanding, std::shared_ptr<const void> value,
            std::exception_ptr thrown) {
    Registry& all = registry();
    {
        std::lock_guard lock(all.mutex);
        outstanding.value = std::move(value);
        outstanding.thrown = std::move(thrown);
        outstanding.done = true;
        if (auto found = all.by_key.find(key); found != all.by_key.end() && found->second.get() == &outstanding)
            all.by_key.erase(found);
    }
    all.answered.notify_all();
}

}  // namespace

namespace detail {
namespace {

// The work under way under `key`, started here when there is none.
std::shared_ptr<Outstanding> start(const shell::AppHandle& app, const std::string& key, ErasedWork work,
                                   const base::ThreadLane& lane = {}) {
    Registry& all = registry();
    std::unique_lock lock(all.mutex);
    if (auto found = all.by_key.find(key); found != all.by_key.end()) return found->second;
    auto outstanding = std::make_shared<Outstanding>();
    outstanding->started = Clock::now();
    all.by_key.emplace(key, outstanding);
    lock.unlock();
    app.shell().workers().spawn_waiting(lane, [key, outstanding, work = std::move(work)] {
        // Work that throws has answered too: left unsettled, its key
        // would say "does not answer" for the life of the process.
        std::shared_ptr<const void> value;
        std::exception_ptr thrown;
        try {
            value = work();
        } catch (...) {
            thrown = std::current_exception();
        }
        settle(key, *outstanding, std::move(value), std::move(thrown));
    });
    return outstanding;
}

// Whether the work answered within `bound` of its start.
bool await(Outstanding& outstanding, std::chrono::milliseconds bound) {
    Registry& all = registry();
    std::unique_lock lock(all.mutex);
    // Counted from the work's start: a call that comes after work already
    // stuck past the bound is told at once.
    const auto deadline = std::max(outstanding.started + bound, Clock::now());
    return all.answered.wait(
        lock, std::stop_token(), [&] { return outstanding.done; }, deadline);
}

}  // namespace

std::shared_ptr<const void> answer_within(const shell::AppHandle& app, const std::string& key, ErasedWork work,
                                          std::chrono::milliseconds bound, const base::ThreadLane& lane) {
    auto outstanding = start(app, key, std::move(work), lane);
    if (!await(*outstanding, bound)) return nullptr;
    if (outstanding->thrown) std::rethrow_exception(outstanding->thrown);
    return outstanding->value;
}

std::vector<std::shared_ptr<const void>> answers_within(const shell::AppHandle& app,
                                                        std::vector<std::pair<std::string, ErasedWork>> works,
                                                        std::chrono::milliseconds bound) {
    // All started before any is waited for: stalled folders then cost one
    // bound together, not one each.
    std::vector<std::shared_ptr<Outstanding>> started;
    started.reserve(works.size());
    for (auto& [key, work] : works) started.push_back(start(app, key, std::move(work)));
    std::vector<std::shared_ptr<const void>> values(started.size());
    std::exception_ptr first_thrown;
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (!await(*started[i], bound)) continue;
        if (started[i]->thrown && !first_thrown) first_thrown = started[i]->thrown;
        values[i] = started[i]->value;
    }
    if (first_thrown) std::rethrow_exception(first_thrown);
    return values;
}

}  // namespace detail

std::string folder_does_not_answer(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path +
           " does not answer (a network share or disk that went away?); nothing was read or written there. Please "
           "try again once it is back.";
}

}  // namespace quorvane::storage
