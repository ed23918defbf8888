// Cost of the companion library's families on this host: a sample of each
// family alone and of every family together (records copied out as a
// consumer would), and the parts of the cpu family's /proc/cpuinfo read:
// the kernel's making of the file, and the parse of its text.
//
// Every timed loop reports allocs_per_sample, the heap allocations of one
// iteration (a steady sample makes none).
#include "corvane_ext.h"
#include "ext/cpu.h"
#include "ext/storage.h"
#include "kernel/unique_fd.h"

#ifdef CORVANE_COUNT_ALLOCATIONS
#include "alloc_counter.h"
#endif

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <typename F>
void timed_loop(benchmark::State &state, F &&step) {
#ifdef CORVANE_COUNT_ALLOCATIONS
    const unsigned long long before = alloc_counter_total();
    for (auto _ : state) {
        alloc_counter_start();
        step();
        alloc_counter_stop();
    }
    state.counters["allocs_per_sample"] =
        benchmark::Counter(static_cast<double>(alloc_counter_total() - before), benchmark::Counter::kAvgIterations);
#else
    for (auto _ : state) step();
#endif
}

struct handle_closer {
    void operator()(corvane_ext *handle) const { corvane_ext_close(handle); }
};
using ext_handle = std::unique_ptr<corvane_ext, handle_closer>;

// Every record of the families sampled here, copied out.
void copy_out(const corvane_ext *h) {
    corvane_ext_load load{};
    corvane_ext_cpu cpu{};
    corvane_ext_cpu_times times{};
    corvane_ext_memory memory{};
    corvane_ext_vmstat vmstat{};
    corvane_ext_pressure pressure{};
    corvane_ext_host host{};
    benchmark::DoNotOptimize(corvane_ext_get_load(h, &load, sizeof load));
    benchmark::DoNotOptimize(corvane_ext_get_cpu(h, &cpu, sizeof cpu));
    benchmark::DoNotOptimize(corvane_ext_get_cpu_total(h, &times, sizeof times));
    for (size_t i = 0; i < corvane_ext_cpu_core_count(h); i++)
        benchmark::DoNotOptimize(corvane_ext_get_cpu_core(h, i, &times, sizeof times));
    benchmark::DoNotOptimize(corvane_ext_get_memory(h, &memory, sizeof memory));
    benchmark::DoNotOptimize(corvane_ext_get_vmstat(h, &vmstat, sizeof vmstat));
    for (int r = CORVANE_EXT_PRESSURE_CPU; r <= CORVANE_EXT_PRESSURE_IRQ; r++)
        benchmark::DoNotOptimize(corvane_ext_get_pressure(h, r, &pressure, sizeof pressure));
    benchmark::DoNotOptimize(corvane_ext_get_host(h, &host, sizeof host));
    benchmark::ClobberMemory();
}

// A sample of the families (a set of CORVANE_EXT_* bits) on this host.
void BM_HostFamilies(benchmark::State &state, uint64_t families) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.families = families;
    corvane_ext *raw = nullptr;
    if (corvane_ext_open(&options, &raw) != 0) {
        state.SkipWithError("corvane_ext_open failed");
        return;
    }
    const ext_handle handle(raw);
    if (corvane_ext_sample(raw) != 0) {
        state.SkipWithError(corvane_ext_error(raw));
        return;
    }
    timed_loop(state, [&] {
        if (corvane_ext_sample(raw) != 0) state.SkipWithError(corvane_ext_error(raw));
        copy_out(raw);
    });
}
BENCHMARK_CAPTURE(BM_HostFamilies, load, CORVANE_EXT_LOAD);
BENCHMARK_CAPTURE(BM_HostFamilies, cpu, CORVANE_EXT_CPU);
BENCHMARK_CAPTURE(BM_HostFamilies, memory, CORVANE_EXT_MEMORY);
BENCHMARK_CAPTURE(BM_HostFamilies, pressure, CORVANE_EXT_PRESSURE);
BENCHMARK_CAPTURE(BM_HostFamilies, host, CORVANE_EXT_HOST);
BENCHMARK_CAPTURE(BM_HostFamilies, every_family, corvane_ext_known_families());

// /proc/cpuinfo read to its end and dropped, in reads of the given size: the
// kernel formats the whole file whatever the reader keeps of it.
void BM_CpuinfoRead(benchmark::State &state) {
    std::vector<char> buf(static_cast<size_t>(state.range(0)));
    timed_loop(state, [&] {
        const corvane::kernel::unique_fd fd(open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            state.SkipWithError("/proc/cpuinfo cannot be opened");
            return;
        }
        while (read(fd.get(), buf.data(), buf.size()) > 0) {
        }
    });
}
BENCHMARK(BM_CpuinfoRead)->Arg(4096)->Arg(65536);

// The parse alone: this host's /proc/cpuinfo, held in memory, over the
// cores of its /proc/stat.
void BM_CpuinfoParse(benchmark::State &state) {
    const auto slurp = [](const char *path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string stat = slurp("/proc/stat");
    const std::string cpuinfo = slurp("/proc/cpuinfo");
    corvane::ext::stat_figures figures;
    corvane::ext::table<corvane_ext_cpu_times> cores;
    if (!corvane::ext::parse_stat(stat.c_str(), 100.0, figures, cores) || cores.size() == 0) {
        state.SkipWithError("no cores in /proc/stat");
        return;
    }
    timed_loop(state, [&] {
        for (size_t i = 0; i < cores.size(); i++) cores[i].present &= ~CORVANE_EXT_CPU_TIMES_FREQUENCY;
        corvane::ext::parse_cpuinfo(cpuinfo.c_str(), cores);
        benchmark::DoNotOptimize(cores[0].frequency_mhz);
    });
    state.counters["bytes"] = static_cast<double>(cpuinfo.size());
}
BENCHMARK(BM_CpuinfoParse);

}  // namespace
