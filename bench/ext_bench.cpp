// Cost of a sample of the companion library, family by family: on this host
// and over a fixture tree of a nested v2 cgroup (three ancestors to walk,
// io.stat of three devices).
#include "corvane_ext.h"
#include "timed_loop.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using corvane::bench::timed_loop;

struct handle {
    corvane_ext *ext = nullptr;
    handle(const char *root, uint64_t families) {
        corvane_ext_options options{};
        options.size = sizeof options;
        options.root = root;
        options.families = families;
        corvane_ext_open(&options, &ext);
    }
    ~handle() { corvane_ext_close(ext); }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
};

void sample_loop(benchmark::State &state, const char *root, uint64_t families) {
    const handle h(root, families);
    if (h.ext == nullptr) {
        state.SkipWithError("corvane_ext_open failed");
        return;
    }
    corvane_ext_sample(h.ext);  // the tables' and strings' first growth
    timed_loop(state, [&] { benchmark::DoNotOptimize(corvane_ext_sample(h.ext)); });
}

void BM_ExtLoad(benchmark::State &state) { sample_loop(state, "/", CORVANE_EXT_LOAD); }
BENCHMARK(BM_ExtLoad);

void BM_ExtCgroup(benchmark::State &state) { sample_loop(state, "/", CORVANE_EXT_CGROUP); }
BENCHMARK(BM_ExtCgroup);

void BM_ExtCgroupNestedV2(benchmark::State &state) {
    sample_loop(state, CORVANE_FIXTURES "/ext-cgroup-v2-nested", CORVANE_EXT_CGROUP);
}
BENCHMARK(BM_ExtCgroupNestedV2);

void BM_ExtEveryFamily(benchmark::State &state) { sample_loop(state, "/", corvane_ext_known_families()); }
BENCHMARK(BM_ExtEveryFamily);

}  // namespace
