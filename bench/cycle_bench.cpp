// Cost of one sampling cycle and of one snapshot, on this host and on a
// synthetic /proc with many processes and threads.
#include "corvane.h"
#include "corvane_backend.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void BM_CollectThisHost(benchmark::State &state) {
    corvane_init();
    for (auto _ : state) corvane_platform_collect();
    corvane_cleanup();
}
BENCHMARK(BM_CollectThisHost);

void BM_SnapshotThisHost(benchmark::State &state) {
    corvane_init();
    for (auto _ : state) benchmark::DoNotOptimize(corvane_get_snapshot_json());
    corvane_cleanup();
}
BENCHMARK(BM_SnapshotThisHost);

// A /proc of `processes` processes with `threads` threads each, and nothing
// else, so the cycle's cost is the process walk alone.
void BM_ProcessWalk(benchmark::State &state) {
    const auto processes = static_cast<int>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    for (int p = 1; p <= processes; p++)
        for (int t = 0; t < threads; t++)
            fs::create_directories(root / "proc" / std::to_string(p) / "task" /
                                   std::to_string(p * 1000 + t));
    corvane::backend::set_kernel_root(root.c_str());
    corvane_init();
    for (auto _ : state) corvane_platform_collect();
    state.counters["threads"] = g_sys_info.thread_count;
    corvane_cleanup();
    corvane::backend::set_kernel_root("");
    fs::remove_all(root);
}
BENCHMARK(BM_ProcessWalk)->Args({1000, 1})->Args({1000, 8})->Args({5000, 2});

}  // namespace
