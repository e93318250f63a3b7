#pragma once
// Process-wide values created on first use. The first caller runs the
// initialiser; callers arriving meanwhile wait and then see the same value;
// nothing ever replaces a created value.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/result.hpp"

namespace quorvane::base {

// A value created once. When the initialiser returns an outcome that must be
// kept (e.g. `Lazy<base::Result<Catalog>>`), a failure is
// stored like a success and every later use reports it again.
// An initialiser that throws leaves the value not created: the next use runs
// it again.
template <class T>
class Lazy {
public:
    // Default-constructs the value in place (for registries with locks inside).
    Lazy() : init_(nullptr) {}
    template <class F>
    requires std::is_invocable_r_v<T, F&>
    explicit Lazy(F init) : init_(std::move(init)) {}

    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    T& get() {
        if (created_.load(std::memory_order_acquire)) return *value_;
        // A plain lock rather than std::call_once: an initialiser that throws
        // must leave the value open to a later attempt, which call_once does
        // not do reliably everywhere.
        std::lock_guard lock(mutex_);
        if (!created_.load(std::memory_order_relaxed)) {
            if constexpr (std::is_move_constructible_v<T>) {
                if (init_) {
                    value_.emplace(init_());
                } else {
                    value_.emplace();
                }
            } else {
                value_.emplace();
            }
            created_.store(true, std::memory_order_release);
        }
        return *value_;
    }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }

    bool created() const { return created_.load(std::memory_order_acquire); }

private:
    std::function<T()> init_;
    std::atomic<bool> created_{false};
    std::mutex mutex_;
    std::optional<T> value_;
};

// A value whose creation may fail and be retried: a failure is handed to the
// caller that triggered it and the value stays not created, so a later use
// tries again (e.g. an HTTP client that could not be built from the current
// proxy setting).
template <class T, class E>
class RetryableLazy {
public:
    using Init = std::function<std::expected<T, E>()>;
    explicit RetryableLazy(Init init) : init_(std::move(init)) {}

    RetryableLazy(const RetryableLazy&) = delete;
    RetryableLazy& operator=(const RetryableLazy&) = delete;

    Expected<std::reference_wrapper<T>, E> get() {
        if (T* ready = value_.load(std::memory_order_acquire)) return std::ref(*ready);
        std::lock_guard lock(mutex_);
        if (T* ready = value_.load(std::memory_order_relaxed)) return std::ref(*ready);
        auto made = init_();
        RETURN_IF_ERROR(made);
        storage_ = std::make_unique<T>(std::move(*made));
        value_.store(storage_.get(), std::memory_order_release);
        return std::ref(*storage_);
    }

    bool created() const { return value_.load(std::memory_order_acquire) != nullptr; }

private:
    Init init_;
    std::mutex mutex_;
    std::unique_ptr<T> storage_;
    std::atomic<T*> value_{nullptr};
};

}  // namespace quorvane::base
