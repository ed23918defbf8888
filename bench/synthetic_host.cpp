#include "synthetic_host.h"

#include "corvane_backend.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace fs = std::filesystem;

namespace corvane::bench {
namespace {

void write_file(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string cpu_stat(const host_shape &shape) {
    std::string text = "cpu  4705 356 584 3699176 23 0 10 0 0 0\n";
    for (int i = 0; i < shape.cores; i++)
        text += "cpu" + std::to_string(i) + " 1393 280 290 924231 8 0 9 0 0 0\n";
    text += "intr 1462898 0 0\nctxt 115315\nbtime 1718000000\nprocesses 8312\n"
            "procs_running 1\nprocs_blocked 0\nsoftirq 1190203 0 120 0 1500 0 0 0 0 0 0\n";
    return text;
}

void write_cpus(const fs::path &root, const host_shape &shape) {
    write_file(root / "proc/stat", cpu_stat(shape));
    for (int i = 0; i < shape.cores; i++)
        write_file(root / "sys/devices/system/cpu" / ("cpu" + std::to_string(i)) /
                       "cpufreq/scaling_cur_freq",
                   "2400000\n");
}

void write_disks(const fs::path &root, const host_shape &shape) {
    std::string mounts = "/dev/vda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n";
    std::string stats = " 253       0 vda 9120 2331 801234 5120 4410 6630 309822 9100 0 8010 14220\n";
    for (int i = 0; i + 1 < shape.mounts; i++) {
        const std::string disk = "vd" + std::to_string(i + 2);
        const std::string dir = "/mnt/d" + std::to_string(i);
        fs::create_directories(root / dir.substr(1));
        mounts += "/dev/" + disk + " " + dir + " ext4 rw,relatime 0 0\n";
        stats += " 253 " + std::to_string(16 * (i + 1)) + " " + disk +
                 " 512 0 4096 300 128 0 2048 200 0 400 500\n";
    }
    write_file(root / "proc/mounts", mounts);
    write_file(root / "proc/diskstats", stats);
    write_file(root / "sys/class/block/vda/size", "41943040\n");
}

void write_interfaces(const fs::path &root, const host_shape &shape) {
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo:  12000     120    0    0    0     0          0         0    12000     120    0 "
        "   0    0     0       0          0\n";
    write_file(root / "sys/class/net/lo/operstate", "unknown\n");
    for (int i = 0; i + 1 < shape.interfaces; i++) {
        const std::string name = "eth" + std::to_string(i);
        dev += "  " + name +
               ": 9812234   81234    3    0    0     0          0        12  1203345    9012    1 "
               "   0    0     0       0          0\n";
        write_file(root / "sys/class/net" / name / "operstate", "up\n");
    }
    write_file(root / "proc/net/dev", dev);
}

void write_processes(const fs::path &root, const host_shape &shape) {
    for (int p = 1; p <= shape.processes; p++)
        for (int t = 0; t < shape.threads_per_process; t++)
            fs::create_directories(root / "proc" / std::to_string(p) / "task" /
                                   std::to_string(p * 1000 + t));
}

}  // namespace

synthetic_host::synthetic_host(const host_shape &shape) {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const fs::path root = root_;
    write_cpus(root, shape);
    write_file(root / "proc/meminfo",
               "MemTotal:        8054392 kB\nMemFree:         2315576 kB\n"
               "MemAvailable:    5038012 kB\nBuffers:          211100 kB\n"
               "Cached:          2614540 kB\nSReclaimable:     262144 kB\n"
               "SUnreclaim:       131072 kB\nCommitLimit:     4027196 kB\n"
               "Committed_AS:    3145728 kB\n");
    write_disks(root, shape);
    write_interfaces(root, shape);
    write_file(root / "proc/uptime", "93602.51 1401630.12\n");
    write_file(root / "proc/sys/fs/file-nr", "2976\t0\t9223372036854775807\n");
    write_processes(root, shape);
}

synthetic_host::~synthetic_host() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

const synthetic_host &synthetic_host_of(const host_shape &shape) {
    static std::map<std::tuple<int, int, int, int, int>, std::unique_ptr<synthetic_host>> trees;
    auto &tree = trees[{shape.cores, shape.mounts, shape.interfaces, shape.processes,
                        shape.threads_per_process}];
    if (!tree) tree = std::make_unique<synthetic_host>(shape);
    return *tree;
}

kernel_root_scope::kernel_root_scope(const synthetic_host &host) {
    corvane::backend::set_kernel_root(host.root().c_str());
}

kernel_root_scope::~kernel_root_scope() { corvane::backend::set_kernel_root(""); }

}  // namespace corvane::bench
