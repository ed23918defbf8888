// The exporter's sampler: never two cycles at once, at most one per minimum
// interval, and every request that waits for a cycle gets that cycle.
#include "sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvane::serve::sampler;

struct fake_cycle {
    int number;
};

// A collect function that takes `duration`, numbers its cycles and records
// whether two ever ran at once.
struct slow_collector {
    std::chrono::milliseconds duration;
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> fail_next{false};

    std::shared_ptr<const fake_cycle> operator()() {
        if (running.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(duration);
        const int n = ++calls;
        running.fetch_sub(1);
        if (fail_next.exchange(false))
            throw std::runtime_error("sampling failed");
        return std::make_shared<fake_cycle>(fake_cycle{n});
    }
};

template <typename F> void in_threads(int count, F f) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        threads.emplace_back(f);
    for (auto &t : threads)
        t.join();
}

TEST(Sampler, ConcurrentRequestsShareOneCycle) {
    slow_collector collector{50ms};
    // An interval far longer than starting 64 threads takes, under valgrind too.
    sampler<fake_cycle> samples([&] { return collector(); }, 1h);
    std::mutex seen_mutex;
    std::set<const fake_cycle *> seen;
    in_threads(64, [&] {
        const auto c = samples.get();
        std::lock_guard lock(seen_mutex);
        seen.insert(c.get());
    });
    EXPECT_FALSE(collector.overlapped);
    EXPECT_EQ(collector.calls, 1);
    EXPECT_EQ(samples.cycles(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), nullptr);
}

TEST(Sampler, AtMostOneCyclePerIntervalUnderConstantDemand) {
    slow_collector collector{2ms};
    const auto interval = 100ms;
    sampler<fake_cycle> samples([&] { return collector(); }, interval);
    const auto started = std::chrono::steady_clock::now();
    const auto stop_at = started + 1s;
    std::atomic<long> answered{0};
    in_threads(16, [&] {
        while (std::chrono::steady_clock::now() < stop_at) {
            ASSERT_NE(samples.get(), nullptr);
            ++answered;
        }
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(collector.overlapped);
    EXPECT_GE(collector.calls, 2);
    EXPECT_LE(collector.calls, elapsed / interval + 1);
    EXPECT_GT(answered, collector.calls * 10);
}

TEST(Sampler, ZeroIntervalStillNeverOverlaps) {
    slow_collector collector{1ms};
    sampler<fake_cycle> samples([&] { return collector(); }, 0s);
    in_threads(16, [&] {
        for (int i = 0; i < 50; ++i)
            ASSERT_NE(samples.get(), nullptr);
    });
    EXPECT_FALSE(collector.overlapped);
    EXPECT_EQ(samples.cycles(), static_cast<std::uint64_t>(collector.calls));
}

TEST(Sampler, InitialCycleIsServedUntilItAges) {
    slow_collector collector{0ms};
    auto initial = std::make_shared<const fake_cycle>(fake_cycle{0});
    // Seconds, not milliseconds: the first request must come well within the
    // interval even on a loaded machine under valgrind.
    sampler<fake_cycle> samples([&] { return collector(); }, 2s, initial,
                                std::chrono::steady_clock::now());
    EXPECT_EQ(samples.get(), initial);
    EXPECT_EQ(collector.calls, 0);
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(samples.get()->number, 1);
}

TEST(Sampler, FailedCycleReachesEveryWaiterAndTheNextRequestRetries) {
    slow_collector collector{200ms};
    collector.fail_next = true;
    sampler<fake_cycle> samples([&] { return collector(); }, 10s);
    std::atomic<int> threw{0}, empty{0}, ready{0};
    in_threads(8, [&] {
        ++ready; // all ask at once, well within the one cycle
        while (ready < 8)
            std::this_thread::yield();
        try {
            if (samples.get() == nullptr)
                ++empty;
        } catch (const std::runtime_error &) {
            ++threw;
        }
    });
    EXPECT_EQ(threw, 1);     // the request that took the cycle
    EXPECT_EQ(empty, 7);     // the ones that waited for it get no cycle
    const auto retried = samples.get();
    ASSERT_NE(retried, nullptr);
    EXPECT_EQ(retried->number, 2);
}

} // namespace
