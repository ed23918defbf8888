// Sampling coordination: at most one sampling cycle per minimum interval,
// shared by every request that wants a sample, and never two cycles at once
// (the library is not reentrant).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::serve {

template <typename Cycle> class sampler {
public:
    using clock = std::chrono::steady_clock;
    using collect_fn = std::function<std::shared_ptr<const Cycle>()>;

    // `initial` is a cycle taken at `initial_at` (e.g. by corvane_init), or null.
    sampler(collect_fn collect, clock::duration min_interval,
            std::shared_ptr<const Cycle> initial = nullptr, clock::time_point initial_at = {})
        : collect_(std::move(collect)), min_interval_(min_interval), latest_(std::move(initial)),
          latest_at_(initial_at) {}

    // The latest cycle when it started less than the minimum interval ago;
    // otherwise the next one, which this call takes itself unless another
    // call is already taking it, in which case it waits for that one.
    std::shared_ptr<const Cycle> get() {
        std::unique_lock lock(mutex_);
        if (latest_ && clock::now() - latest_at_ < min_interval_)
            return latest_;
        if (busy_) {
            const std::uint64_t waiting_for = cycles_ + 1;
            done_.wait(lock, [&] { return cycles_ >= waiting_for; });
            return latest_;
        }
        busy_ = true;
        lock.unlock();

        const auto started = clock::now();
        std::shared_ptr<const Cycle> fresh;
        try {
            fresh = collect_();
        } catch (...) {
            publish(nullptr, started);
            throw;
        }
        publish(fresh, started);
        return fresh;
    }

    // Cycles taken by get() since construction.
    std::uint64_t cycles() const {
        std::lock_guard lock(mutex_);
        return cycles_;
    }

private:
    void publish(std::shared_ptr<const Cycle> fresh, clock::time_point started) {
        {
            std::lock_guard lock(mutex_);
            latest_ = std::move(fresh);
            latest_at_ = started;
            ++cycles_;
            busy_ = false;
        }
        done_.notify_all();
    }

    const collect_fn collect_;
    const clock::duration min_interval_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::shared_ptr<const Cycle> latest_;
    clock::time_point latest_at_;
    std::uint64_t cycles_ = 0;
    bool busy_ = false;
};

} // namespace corvane::serve
