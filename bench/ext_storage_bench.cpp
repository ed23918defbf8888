// Cost of the companion library's file-system, block-device and interface
// families: a sample of each on this host, and samples over generated trees
// whose mounts, devices or interfaces grow, for the cost of one more row
// (the BigO coefficient of each sweep is the time per row).
//
// Every timed loop also reports allocs_per_sample, the heap allocations one
// iteration made (a steady sample should make none).
#include "corvane_ext.h"
#include "timed_loop.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using corvane::bench::timed_loop;

struct handle_closer {
    void operator()(corvane_ext *handle) const { corvane_ext_close(handle); }
};
using ext_handle = std::unique_ptr<corvane_ext, handle_closer>;

// Descriptors a handle may keep between samples in the kept runs: room for
// every row of this host's tables.
constexpr uint64_t k_kept_budget = 1024;

ext_handle open_handle(const char *root, uint64_t families, uint64_t kept) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root;
    options.families = families;
    options.kept_descriptors = kept;
    corvane_ext *handle = nullptr;
    if (corvane_ext_open(&options, &handle) != 0) return nullptr;
    return ext_handle(handle);
}

void write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A tree of n mounts (ext4 on folders of the tree, all measured), n block
// devices (every other one a partition) or n interfaces (with their sysfs
// links and attributes), written on first use and kept until the end.
class generated_tree {
public:
    enum kind { mounts, devices, interfaces };

    generated_tree(kind what, int n) {
        char tmpl[] = "/tmp/corvane-ext-bench-XXXXXX";
        root_ = mkdtemp(tmpl) != nullptr ? tmpl : "/nonexistent";
        const fs::path root(root_);
        std::string text;
        if (what == mounts) {
            text = "1 0 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
            for (int i = 0; i < n - 1; i++) {
                const std::string point = "/srv/volume" + std::to_string(i);
                fs::create_directories(root / point.substr(1));
                text += std::to_string(i + 2) + " 1 8:" + std::to_string(i + 2) + " / " + point +
                        " rw,relatime shared:1 - ext4 /dev/sdb" + std::to_string(i) + " rw,errors=remount-ro\n";
            }
            write(root / "proc/self/mountinfo", text);
        } else if (what == devices) {
            for (int i = 0; i < n; i++) {
                const std::string name = i % 2 == 0 ? "sd" + std::to_string(i) : "sd" + std::to_string(i - 1) + "p1";
                text += "   8 " + std::to_string(i) + " " + name + " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
                write(root / "sys/class/block" / name / "size", "1000000\n");
                if (i % 2 == 1) write(root / "sys/class/block" / name / "partition", "1\n");
            }
            write(root / "proc/diskstats", text);
        } else {
            text = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
            for (int i = 0; i < n; i++) {
                const std::string name = "veth" + std::to_string(i);
                text += name + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
                const fs::path device = root / "sys/devices/virtual/net" / name;
                for (const auto &[leaf, value] : std::map<std::string, std::string>{
                         {"operstate", "up"}, {"carrier", "1"}, {"mtu", "1500"}, {"speed", "10000"},
                         {"duplex", "full"}, {"type", "1"}, {"address", "02:42:ac:11:00:02"}})
                    write(device / leaf, value + "\n");
                fs::create_directories(root / "sys/class/net");
                fs::create_symlink("../../devices/virtual/net/" + name, root / "sys/class/net" / name);
            }
            write(root / "proc/net/dev", text);
        }
    }
    ~generated_tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    generated_tree(const generated_tree &) = delete;
    generated_tree &operator=(const generated_tree &) = delete;
    const char *root() const { return root_.c_str(); }

private:
    std::string root_;
};

const generated_tree &tree_of(generated_tree::kind what, int n) {
    static std::map<std::pair<int, int>, std::unique_ptr<generated_tree>> trees;
    auto &tree = trees[{what, n}];
    if (!tree) tree = std::make_unique<generated_tree>(what, n);
    return *tree;
}

void sample_loop(benchmark::State &state, const char *root, uint64_t families, size_t (*rows)(const corvane_ext *),
                 uint64_t kept = 0) {
    const ext_handle handle = open_handle(root, families, kept);
    // The second sample folds the first one's strings into one chunk.
    if (!handle || corvane_ext_sample(handle.get()) != 0 || corvane_ext_sample(handle.get()) != 0) {
        state.SkipWithError("cannot open or sample");
        return;
    }
    timed_loop(state, [&] { benchmark::DoNotOptimize(corvane_ext_sample(handle.get())); }, "allocs_per_sample");
    state.counters["rows"] = static_cast<double>(rows(handle.get()));
    state.SetComplexityN(static_cast<int64_t>(rows(handle.get())));
}

// ---------------------------------------------------------------------------
// This host

void BM_HostFilesystems(benchmark::State &state) {
    sample_loop(state, nullptr, CORVANE_EXT_FILESYSTEMS, corvane_ext_mount_count);
}
BENCHMARK(BM_HostFilesystems);

void BM_HostDisks(benchmark::State &state) { sample_loop(state, nullptr, CORVANE_EXT_DISKS, corvane_ext_disk_count); }
BENCHMARK(BM_HostDisks);

void BM_HostInterfaces(benchmark::State &state) {
    sample_loop(state, nullptr, CORVANE_EXT_NET, corvane_ext_interface_count);
}
BENCHMARK(BM_HostInterfaces);

// The same with descriptors kept between samples (the mount table; each
// row's sysfs files).
void BM_HostFilesystemsKept(benchmark::State &state) {
    sample_loop(state, nullptr, CORVANE_EXT_FILESYSTEMS, corvane_ext_mount_count, k_kept_budget);
}
BENCHMARK(BM_HostFilesystemsKept);

void BM_HostDisksKept(benchmark::State &state) {
    sample_loop(state, nullptr, CORVANE_EXT_DISKS, corvane_ext_disk_count, k_kept_budget);
}
BENCHMARK(BM_HostDisksKept);

void BM_HostInterfacesKept(benchmark::State &state) {
    sample_loop(state, nullptr, CORVANE_EXT_NET, corvane_ext_interface_count, k_kept_budget);
}
BENCHMARK(BM_HostInterfacesKept);

// ---------------------------------------------------------------------------
// Generated trees: the time per row is the sweep's BigO coefficient.

void BM_Mounts(benchmark::State &state) {
    const auto &tree = tree_of(generated_tree::mounts, static_cast<int>(state.range(0)));
    sample_loop(state, tree.root(), CORVANE_EXT_FILESYSTEMS, corvane_ext_mount_count);
}
BENCHMARK(BM_Mounts)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oN);

void BM_Devices(benchmark::State &state) {
    const auto &tree = tree_of(generated_tree::devices, static_cast<int>(state.range(0)));
    sample_loop(state, tree.root(), CORVANE_EXT_DISKS, corvane_ext_disk_count);
}
BENCHMARK(BM_Devices)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oN);

void BM_Interfaces(benchmark::State &state) {
    const auto &tree = tree_of(generated_tree::interfaces, static_cast<int>(state.range(0)));
    sample_loop(state, tree.root(), CORVANE_EXT_NET, corvane_ext_interface_count);
}
BENCHMARK(BM_Interfaces)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oN);

}  // namespace
