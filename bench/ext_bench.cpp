// Cost of a sample of the companion library, family by family: on this host
// and over a fixture tree of a nested v2 cgroup (three ancestors to walk,
// io.stat of three devices); and the parts of the cpu family's
// /proc/cpuinfo read: the kernel's making of the file, and the parse of its
// text.
#include "corvane_ext.h"
#include "ext/cpu.h"
#include "ext/storage.h"
#include "kernel/unique_fd.h"
#include "timed_loop.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::bench::timed_loop;

struct handle {
    corvane_ext *ext = nullptr;
    handle(const char *root, uint64_t families, uint64_t cpu, uint64_t kept) {
        corvane_ext_options options{};
        options.size = sizeof options;
        options.root = root;
        options.families = families;
        options.cpu = cpu;
        options.kept_descriptors = kept;
        corvane_ext_open(&options, &ext);
    }
    ~handle() { corvane_ext_close(ext); }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
};

// The budget of the kept runs: room for every file this host's families keep.
constexpr uint64_t k_kept_budget = 1024;

void sample_loop(benchmark::State &state, const char *root, uint64_t families, uint64_t cpu = 0,
                 uint64_t kept = 0) {
    const handle h(root, families, cpu, kept);
    if (h.ext == nullptr) {
        state.SkipWithError("corvane_ext_open failed");
        return;
    }
    corvane_ext_sample(h.ext);  // the tables' and strings' first growth
    timed_loop(state, [&] { benchmark::DoNotOptimize(corvane_ext_sample(h.ext)); });
}

// One family on this host.
void BM_ExtFamily(benchmark::State &state, uint64_t family) { sample_loop(state, "/", family); }
// The same with descriptors kept between samples (the files of procfs and
// sysfs each family keeps, read again from their start).
void BM_ExtFamilyKept(benchmark::State &state, uint64_t family) {
    sample_loop(state, "/", family, 0, k_kept_budget);
}
BENCHMARK_CAPTURE(BM_ExtFamily, load, CORVANE_EXT_LOAD);
BENCHMARK_CAPTURE(BM_ExtFamily, cpu, CORVANE_EXT_CPU);

// The cpu family with each core's frequency (cpufreq, else /proc/cpuinfo).
void BM_ExtCpuWithFrequency(benchmark::State &state) {
    sample_loop(state, "/", CORVANE_EXT_CPU, CORVANE_EXT_CPU_READ_FREQUENCY);
}
BENCHMARK(BM_ExtCpuWithFrequency);
// The same by a handle that keeps state: cpuinfo is read once where its
// flags prove the kernel's clock fixed since boot.
void BM_ExtCpuWithFrequencyKept(benchmark::State &state) {
    sample_loop(state, "/", CORVANE_EXT_CPU, CORVANE_EXT_CPU_READ_FREQUENCY, k_kept_budget);
}
BENCHMARK(BM_ExtCpuWithFrequencyKept);
BENCHMARK_CAPTURE(BM_ExtFamily, memory, CORVANE_EXT_MEMORY);
BENCHMARK_CAPTURE(BM_ExtFamily, pressure, CORVANE_EXT_PRESSURE);
BENCHMARK_CAPTURE(BM_ExtFamily, host, CORVANE_EXT_HOST);
BENCHMARK_CAPTURE(BM_ExtFamily, disks, CORVANE_EXT_DISKS);
BENCHMARK_CAPTURE(BM_ExtFamily, net, CORVANE_EXT_NET);
BENCHMARK_CAPTURE(BM_ExtFamily, cgroup, CORVANE_EXT_CGROUP);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, cpu, CORVANE_EXT_CPU);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, memory, CORVANE_EXT_MEMORY);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, host, CORVANE_EXT_HOST);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, disks, CORVANE_EXT_DISKS);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, net, CORVANE_EXT_NET);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, cgroup, CORVANE_EXT_CGROUP);
BENCHMARK_CAPTURE(BM_ExtFamilyKept, filesystems, CORVANE_EXT_FILESYSTEMS);

void BM_ExtCgroupNestedV2(benchmark::State &state) {
    sample_loop(state, CORVANE_FIXTURES "/ext-cgroup-v2-nested", CORVANE_EXT_CGROUP);
}
BENCHMARK(BM_ExtCgroupNestedV2);

// Every family but the processes: on a live host processes start and end
// between samples, and their tables follow (corvane_ext_processes_bench
// counts that family's allocations over generated trees).
void BM_ExtEveryFamily(benchmark::State &state) {
    sample_loop(state, "/", corvane_ext_known_families() & ~CORVANE_EXT_PROCESSES);
}
BENCHMARK(BM_ExtEveryFamily);

void BM_ExtEveryFamilyKept(benchmark::State &state) {
    sample_loop(state, "/", corvane_ext_known_families() & ~CORVANE_EXT_PROCESSES, 0, k_kept_budget);
}
BENCHMARK(BM_ExtEveryFamilyKept);

// /proc/cpuinfo read to its end and dropped, in reads of the given size: the
// kernel formats the whole file whatever the reader keeps of it.
void BM_ExtCpuinfoRead(benchmark::State &state) {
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
BENCHMARK(BM_ExtCpuinfoRead)->Arg(4096)->Arg(65536);

// The cpu family's parse alone: this host's /proc/cpuinfo, held in memory,
// over the cores of its /proc/stat.
void BM_ExtCpuinfoParse(benchmark::State &state) {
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
BENCHMARK(BM_ExtCpuinfoParse);

}  // namespace
