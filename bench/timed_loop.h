// The timed loop of every benchmark: it also reports the heap allocations
// one iteration made (allocs_per_cycle, or the counter named).
#pragma once

#ifdef CORVANE_COUNT_ALLOCATIONS
#include "alloc_counter.h"
#endif

#include <benchmark/benchmark.h>

namespace corvane::bench {

// Runs the timed loop, counting the allocations made inside `step` only.
template <typename F>
void timed_loop(benchmark::State &state, F &&step, const char *counter = "allocs_per_cycle") {
#ifdef CORVANE_COUNT_ALLOCATIONS
    const unsigned long long before = alloc_counter_total();
    for (auto _ : state) {
        alloc_counter_start();
        step();
        alloc_counter_stop();
    }
    state.counters[counter] =
        benchmark::Counter(static_cast<double>(alloc_counter_total() - before), benchmark::Counter::kAvgIterations);
#else
    (void)counter;
    for (auto _ : state) step();
#endif
}

}  // namespace corvane::bench
