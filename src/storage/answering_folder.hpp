#pragma once
// Work on a folder of a user's file system, which may stop answering (a
// network share that went away): it runs on the files lane, and its caller
// waits for it at most a bound. While one piece of work under a key has not
// answered, later calls under that key wait for that one instead of leaving
// another thread stuck beside it, and once it is past their bound they are
// told at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/worker_pool.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

namespace detail {
using ErasedWork = std::function<std::shared_ptr<const void>()>;
// The work's value, or null when it did not answer within `bound`; what
// the work threw is thrown here.
std::shared_ptr<const void> answer_within(const shell::AppHandle& app, const std::string& key, ErasedWork work,
                                          std::chrono::milliseconds bound, const base::ThreadLane& lane);
std::vector<std::shared_ptr<const void>> answers_within(const shell::AppHandle& app,
                                                        std::vector<std::pair<std::string, ErasedWork>> works,
                                                        std::chrono::milliseconds bound);

template <class T>
ErasedWork erased(std::function<T()> work) {
    return [work = std::move(work)]() -> std::shared_ptr<const void> { return std::make_shared<const T>(work()); };
}

template <class T>
std::optional<T> typed(const std::shared_ptr<const void>& value) {
    if (!value) return std::nullopt;
    return *static_cast<const T*>(value.get());
}
}  // namespace detail

// `work`'s value, or none when the file system did not answer within
// `bound`. `key` names the work and what it touches (one kind of value per
// key). What the work throws is thrown to each caller that waited for it.
// It runs on `lane`: the files lane unless the caller knows better (the
// store's for the core's own folders).
template <class T>
std::optional<T> answer_within(const shell::AppHandle& app, const std::string& key, std::function<T()> work,
                               std::chrono::milliseconds bound, const base::ThreadLane& lane = {}) {
    return detail::typed<T>(detail::answer_within(app, key, detail::erased(std::move(work)), bound, lane));
}

// Each work's value as `answer_within` gives it, the works run side by side:
// many that do not answer cost one bound together. What the first of them
// in order threw is thrown once all were waited for.
template <class T>
std::vector<std::optional<T>> answers_within(const shell::AppHandle& app,
                                             std::vector<std::pair<std::string, std::function<T()>>> works,
                                             std::chrono::milliseconds bound) {
    std::vector<std::pair<std::string, detail::ErasedWork>> erased;
    erased.reserve(works.size());
    for (auto& [key, work] : works) erased.emplace_back(std::move(key), detail::erased(std::move(work)));
    std::vector<std::optional<T>> out;
    for (const auto& value : detail::answers_within(app, std::move(erased), bound))
        out.push_back(detail::typed<T>(value));
    return out;
}

// How long a call waits for a storage folder to answer before it is told
// that the folder does not: far beyond what a local disk or a live share
// takes.
inline constexpr std::chrono::seconds kFolderAnswerBound{3};

// "The storage folder <path> does not answer ..." for a call that needed it.
std::string folder_does_not_answer(std::string_view what, const std::string& path);

}  // namespace quorvane::storage
