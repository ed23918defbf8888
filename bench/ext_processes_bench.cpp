// Cost of the companion library's processes family: a sample on this host,
// and over generated /proc trees of 2,000 and 10,000 processes (stat, statm
// and a command line each), with the heap allocations of each sample
// (allocs_per_cycle: none once the tables and the string store have grown).
#include "corvane_ext.h"
#include "timed_loop.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

using corvane::bench::timed_loop;

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A /proc of `count` processes, written once per count and removed at exit.
class process_tree {
public:
    explicit process_tree(int count) {
        char tmpl[] = "/tmp/corvane-ext-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        for (int pid = 1; pid <= count; pid++) {
            const fs::path dir = fs::path(root_) / "proc" / std::to_string(pid);
            fs::create_directories(dir);
            const std::string id = std::to_string(pid);
            write_file(dir / "stat", id + " (worker-" + id + ") S 1 " + id + " " + id +
                                         " 0 -1 4194304 120 0 0 0 37 12 0 0 20 0 2 0 " + std::to_string(1000 + pid) +
                                         " 12582912 700 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
            write_file(dir / "statm", "3072 700 300 10 0 400 0\n");
            write_file(dir / "cmdline", std::string("/usr/bin/worker\0--id\0", 21) + id + std::string("\0", 1));
        }
    }
    ~process_tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    process_tree(const process_tree &) = delete;
    process_tree &operator=(const process_tree &) = delete;
    const std::string &root() const { return root_; }

private:
    std::string root_;
};

const process_tree &tree_of(int count) {
    static std::map<int, std::unique_ptr<process_tree>> trees;
    auto &tree = trees[count];
    if (!tree) tree = std::make_unique<process_tree>(count);
    return *tree;
}

// How a handle reads: every file by path; without statm; stat kept open
// between samples too (a budget all but the last 64 descriptors of the
// soft limit allow).
enum read_mode { by_path = 0, without_statm = 1, kept_stat = 2 };

void sample_processes(benchmark::State &state, const char *root, int64_t mode = by_path) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root;
    options.families = CORVANE_EXT_PROCESSES;
    if (mode != by_path) options.processes = CORVANE_EXT_PROCESSES_WITHOUT_STATM;
    rlimit files{};
    if (mode == kept_stat && getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 64)
        options.kept_descriptors = files.rlim_cur - 64;
    corvane_ext *handle = nullptr;
    // Four samples first: they grow the tables and the string stores and
    // fold each store's chunks into one (the family keeps the command lines
    // of two samples, in stores used by turns).
    bool ready = corvane_ext_open(&options, &handle) == 0;
    for (int i = 0; ready && i < 4; i++) ready = corvane_ext_sample(handle) == 0;
    if (!ready) {
        state.SkipWithError("cannot open or sample a handle");
        corvane_ext_close(handle);
        return;
    }
    timed_loop(state, [handle] { benchmark::DoNotOptimize(corvane_ext_sample(handle)); });
    const auto rows = static_cast<double>(corvane_ext_process_count(handle));
    state.counters["processes"] = rows;
    state.counters["per_process"] =
        benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    corvane_ext_close(handle);
}

void BM_ExtProcessesThisHost(benchmark::State &state) { sample_processes(state, nullptr, state.range(0)); }
BENCHMARK(BM_ExtProcessesThisHost)->ArgName("mode")->Arg(by_path)->Arg(without_statm)->Arg(kept_stat);

void BM_ExtProcessesGenerated(benchmark::State &state) {
    sample_processes(state, tree_of(static_cast<int>(state.range(0))).root().c_str());
}
BENCHMARK(BM_ExtProcessesGenerated)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
