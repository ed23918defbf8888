// Cost of the sampling cycle and of what callers do with a sample: the whole
// cycle and each reader on this host, the snapshot and the accessors, and
// cycles over generated hosts that grow in one dimension (processes, cores,
// mounts, interfaces) across the record tables' limits.
//
// Every timed loop also reports allocs_per_cycle, the heap allocations one
// iteration made (a sampling cycle should make none).
#include "corvane.h"
#include "corvane_backend.h"
#include "synthetic_host.h"
#include "timed_loop.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvane::bench::host_shape;
using corvane::bench::kernel_root_scope;
using corvane::bench::synthetic_host_of;
using corvane::bench::timed_loop;

// Keeps the library initialised on this host for one benchmark.
struct this_host {
    this_host() { corvane_init(); }
    ~this_host() { corvane_cleanup(); }
    this_host(const this_host &) = delete;
    this_host &operator=(const this_host &) = delete;
};

void report_sample(benchmark::State &state) {
    state.counters["processes"] = g_sys_info.process_count;
    state.counters["threads"] = g_sys_info.thread_count;
}

// ---------------------------------------------------------------------------
// This host

void BM_Collect(benchmark::State &state) {
    const this_host host;
    timed_loop(state, [] { benchmark::DoNotOptimize(corvane_collect()); });
    report_sample(state);
}
BENCHMARK(BM_Collect);

#ifdef CORVANE_BENCH_THREAD_METHODS
using corvane::backend::thread_count_method;

// The cycle with each way of counting threads; on procfs automatic is the
// link count.
const std::vector<std::pair<const char *, thread_count_method>> k_thread_methods = {
    {"automatic", thread_count_method::automatic},
    {"link_count", thread_count_method::link_count},
    {"listing", thread_count_method::listing},
};

void collect_counting_threads_by(benchmark::State &state, thread_count_method method) {
    corvane::backend::set_thread_count_method(method);
    BM_Collect(state);
    corvane::backend::set_thread_count_method(thread_count_method::automatic);
}
#endif

// Readers run with a one-second interval, as from a one-second timer.
const std::vector<std::pair<const char *, std::function<void()>>> k_readers = {
    {"cpu", [] { corvane::backend::run_cpu_reader(1.0); }},
    {"memory", [] { corvane::backend::run_memory_reader(); }},
    {"disk", [] { corvane::backend::run_disk_reader(1.0); }},
    {"net", [] { corvane::backend::run_net_reader(1.0); }},
    {"system", [] { corvane::backend::run_system_reader(); }},
};

void BM_Snapshot(benchmark::State &state) {
    const this_host host;
    timed_loop(state, [] { benchmark::DoNotOptimize(corvane_get_snapshot_json()); });
}
BENCHMARK(BM_Snapshot);

// A sample with every table full: 128 cores, 64 mounts, 64 interfaces.
void BM_SnapshotFullSample(benchmark::State &state) {
    const kernel_root_scope tree(
        synthetic_host_of({CORVANE_MAX_CORES, CORVANE_MAX_DISKS, CORVANE_MAX_NETS, 1, 1}));
    const this_host host;
    if (g_cpu_info.core_count != CORVANE_MAX_CORES || g_disk_count != CORVANE_MAX_DISKS ||
        g_net_count != CORVANE_MAX_NETS) {
        state.SkipWithError("the generated host did not fill every table");
        return;
    }
    timed_loop(state, [] { benchmark::DoNotOptimize(corvane_get_snapshot_json()); });
    state.counters["bytes"] = static_cast<double>(std::string(corvane_get_snapshot_json()).size());
}
BENCHMARK(BM_SnapshotFullSample);

corvane_cpu_info s_cpu;
corvane_mem_info s_memory;
corvane_sys_info s_system;
corvane_disk_info s_disks[CORVANE_MAX_DISKS];
corvane_net_info s_nets[CORVANE_MAX_NETS];
int s_rows;

const std::vector<std::pair<const char *, std::function<int()>>> k_accessors = {
    {"cpu", [] { return corvane_get_cpu(&s_cpu); }},
    {"memory", [] { return corvane_get_memory(&s_memory); }},
    {"system", [] { return corvane_get_system(&s_system); }},
    {"disks", [] { return corvane_get_disks(s_disks, CORVANE_MAX_DISKS, &s_rows); }},
    {"network", [] { return corvane_get_network(s_nets, CORVANE_MAX_NETS, &s_rows); }},
};

// ---------------------------------------------------------------------------
// Generated hosts

// One cycle over a generated host; `rows` counts what the host has of the
// dimension under test, so rows/s (inverted: seconds per row) reads the
// cost of one more.
void cycle_on(benchmark::State &state, const host_shape &shape, int rows) {
    const kernel_root_scope tree(synthetic_host_of(shape));
    const this_host host;
    timed_loop(state, [] { benchmark::DoNotOptimize(corvane_collect()); });
    state.SetComplexityN(rows);
    state.counters["per_row"] = benchmark::Counter(
        rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    report_sample(state);
}

// The walk of /proc over task directories that are listed (a generated tree
// is no procfs), two threads a process.
void BM_ProcessWalk(benchmark::State &state) {
    const auto processes = static_cast<int>(state.range(0));
    cycle_on(state, host_shape{1, 1, 1, processes, 2}, processes);
}
BENCHMARK(BM_ProcessWalk)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Complexity(benchmark::oN);

// Across each table's limit (128 cores, 64 mounts, 64 interfaces) the cost of
// a row should stay or fall, never jump: evenly spaced sizes, so that the
// cost per added row between two neighbours averages over many rows.
void BM_Cores(benchmark::State &state) {
    const auto n = static_cast<int>(state.range(0));
    cycle_on(state, host_shape{n, 1, 1, 1, 1}, n);
}
BENCHMARK(BM_Cores)->DenseRange(32, 256, 32);

void BM_Mounts(benchmark::State &state) {
    const auto n = static_cast<int>(state.range(0));
    cycle_on(state, host_shape{1, n, 1, 1, 1}, n);
}
BENCHMARK(BM_Mounts)->DenseRange(16, 128, 16);

void BM_Interfaces(benchmark::State &state) {
    const auto n = static_cast<int>(state.range(0));
    cycle_on(state, host_shape{1, 1, n, 1, 1}, n);
}
BENCHMARK(BM_Interfaces)->DenseRange(16, 128, 16);

// The tables of cases above, one benchmark each.
const bool s_registered = [] {
    for (const auto &reader : k_readers)
        benchmark::RegisterBenchmark((std::string("BM_Reader/") + reader.first).c_str(),
                                     [run = &reader.second](benchmark::State &state) {
                                         const this_host host;
                                         timed_loop(state, *run);
                                     });
    for (const auto &accessor : k_accessors)
        benchmark::RegisterBenchmark((std::string("BM_Accessor/") + accessor.first).c_str(),
                                     [get = &accessor.second](benchmark::State &state) {
                                         const this_host host;
                                         timed_loop(state, [get] {
                                             benchmark::DoNotOptimize((*get)());
                                         });
                                     });
#ifdef CORVANE_BENCH_THREAD_METHODS
    for (const auto &method : k_thread_methods)
        benchmark::RegisterBenchmark((std::string("BM_CollectThreadsBy/") + method.first).c_str(),
                                     collect_counting_threads_by, method.second);
#endif
    return true;
}();

}  // namespace
