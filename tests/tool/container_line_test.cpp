// The container line of top over a table of cgroup records: the limits that
// bind and their files on v2, v1 and hybrid, LXCFS, no limit (no line), and
// the throttled share between two records.
#include "container_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using corvane::tool::binary_bytes;
using corvane::tool::container_line;

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t MEMTOTAL = 47 * 512 * MIB;  // 23.5 GiB

// A cgroup of a 15-CPU host with 23.5 GiB that sets no limit.
corvane_ext_cgroup unlimited(uint32_t version) {
    corvane_ext_cgroup g{};
    g.version = version;
    g.present = CORVANE_EXT_CGROUP_ONLINE_CPUS | CORVANE_EXT_CGROUP_MEMTOTAL | CORVANE_EXT_CGROUP_EFFECTIVE_CPUS |
                CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY | CORVANE_EXT_CGROUP_CPU_PERIOD | CORVANE_EXT_CGROUP_CPU_THROTTLING;
    g.online_cpu_count = 15;
    g.memtotal_bytes = MEMTOTAL;
    g.effective_cpus = 15.0;
    g.effective_cpus_bound = CORVANE_EXT_CGROUP_BOUND_HOST;
    g.effective_memory_bytes = MEMTOTAL;
    g.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_HOST;
    g.cpu_period_us = 100000;
    g.cpu_periods = 1000;
    g.cpu_throttled_periods = 100;
    return g;
}

void quota(corvane_ext_cgroup &g, uint64_t quota_us) {
    g.present |= CORVANE_EXT_CGROUP_CPU_QUOTA;
    g.cpu_quota_us = quota_us;
    g.effective_cpus = static_cast<double>(quota_us) / static_cast<double>(g.cpu_period_us);
    g.effective_cpus_bound = CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA;
}

void memory_limit(corvane_ext_cgroup &g, uint64_t bytes) {
    g.present |= CORVANE_EXT_CGROUP_MEMORY_LIMIT;
    g.memory_limit_bytes = bytes;
    g.effective_memory_bytes = bytes;
    g.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT;
}

// The record one refresh later: `periods` more, `throttled` of them throttled.
corvane_ext_cgroup later(corvane_ext_cgroup g, uint64_t periods, uint64_t throttled) {
    g.cpu_periods += periods;
    g.cpu_throttled_periods += throttled;
    return g;
}

struct line_case {
    const char *what;
    std::function<void(corvane_ext_cgroup &)> shape;  // from unlimited(version)
    uint32_t version;
    bool with_before;
    uint64_t periods, throttled;  // since before
    std::string line;
};

TEST(ContainerLine, Cases) {
    const std::vector<line_case> cases = {
        {"quota and memory limit, v2", [](auto &g) { quota(g, 200000); memory_limit(g, 512 * MIB); },
         CORVANE_EXT_CGROUP_V2, true, 100, 12,
         "container: 2.0 of 15 CPUs (cpu.max), 512 MiB of 23.5 GiB (memory.max), throttled 12 %"},
        {"the same on v1", [](auto &g) { quota(g, 200000); memory_limit(g, 512 * MIB); }, CORVANE_EXT_CGROUP_V1,
         true, 100, 12,
         "container: 2.0 of 15 CPUs (cpu.cfs_quota_us), 512 MiB of 23.5 GiB (memory.limit_in_bytes), throttled 12 %"},
        {"hybrid: the controllers are v1's", [](auto &g) { quota(g, 50000); memory_limit(g, 300 * MIB); },
         CORVANE_EXT_CGROUP_HYBRID, false, 0, 0,
         "container: 0.5 of 15 CPUs (cpu.cfs_quota_us), 300 MiB of 23.5 GiB (memory.limit_in_bytes)"},
        {"no limit: no line", [](auto &) {}, CORVANE_EXT_CGROUP_V2, true, 100, 50, ""},
        {"nothing measured: no line", [](auto &g) { g.present = 0; }, CORVANE_EXT_CGROUP_V1, false, 0, 0, ""},
        {"a limit above MemTotal does not bind",
         [](auto &g) { g.present |= CORVANE_EXT_CGROUP_MEMORY_LIMIT; g.memory_limit_bytes = 2 * MEMTOTAL; },
         CORVANE_EXT_CGROUP_V2, false, 0, 0, ""},
        {"quota only, a quarter CPU", [](auto &g) { quota(g, 25000); }, CORVANE_EXT_CGROUP_V2, true, 10, 10,
         "container: 0.25 of 15 CPUs (cpu.max), no memory limit, throttled 100 %"},
        {"memory only: no throttling without a quota", [](auto &g) { memory_limit(g, 1536 * MIB); },
         CORVANE_EXT_CGROUP_V1, true, 100, 40, "container: no CPU limit, 1.5 GiB of 23.5 GiB (memory.limit_in_bytes)"},
        {"a cpuset counts whole CPUs",
         [](auto &g) {
             g.present |= CORVANE_EXT_CGROUP_CPUSET;
             g.cpuset_cpu_count = 4;
             g.effective_cpus = 4.0;
             g.effective_cpus_bound = CORVANE_EXT_CGROUP_BOUND_CPUSET;
         },
         CORVANE_EXT_CGROUP_V2, false, 0, 0, "container: 4 of 15 CPUs (cpuset.cpus.effective), no memory limit"},
        {"LXCFS shows the container's own figures",
         [](auto &g) {
             quota(g, 150000);
             g.lxcfs = CORVANE_EXT_CGROUP_LXCFS_MEMINFO | CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE;
             g.online_cpu_count = 2;
             g.effective_cpus = 2.0;
             g.effective_cpus_bound = CORVANE_EXT_CGROUP_BOUND_LXCFS;
             g.memtotal_bytes = g.effective_memory_bytes = 512 * MIB;
             g.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_LXCFS;
         },
         CORVANE_EXT_CGROUP_V2, true, 100, 5, "container: 2 CPUs (lxcfs), 512 MiB (lxcfs), throttled 5 %"},
        {"LXCFS on uptime only, no limit: the line says so",
         [](auto &g) { g.lxcfs = CORVANE_EXT_CGROUP_LXCFS_UPTIME; }, CORVANE_EXT_CGROUP_V2, false, 0, 0,
         "container: no CPU limit, no memory limit"},
        {"no period passed: nothing throttled", [](auto &g) { quota(g, 100000); }, CORVANE_EXT_CGROUP_V2, true, 0,
         0, "container: 1.0 of 15 CPUs (cpu.max), no memory limit, throttled 0 %"},
        {"counters reset (a move to another group): no share", [](auto &g) { quota(g, 100000); },
         CORVANE_EXT_CGROUP_V2, true, static_cast<uint64_t>(-500), 0,
         "container: 1.0 of 15 CPUs (cpu.max), no memory limit"},
        {"no host figures: the limits alone",
         [](auto &g) {
             quota(g, 300000);
             memory_limit(g, 4096 * MIB);
             g.present &= ~(CORVANE_EXT_CGROUP_ONLINE_CPUS | CORVANE_EXT_CGROUP_MEMTOTAL);
         },
         CORVANE_EXT_CGROUP_V2, false, 0, 0, "container: 3.0 CPUs (cpu.max), 4.0 GiB (memory.max)"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.what);
        corvane_ext_cgroup before = unlimited(c.version);
        c.shape(before);
        const corvane_ext_cgroup now = later(before, c.periods, c.throttled);
        EXPECT_EQ(container_line(now, c.with_before ? &before : nullptr), c.line);
    }
}

TEST(ContainerLine, BinaryBytes) {
    const struct {
        double bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {512.0 * MIB, "512 MiB"},
        {99.96 * MIB, "100 MiB"},
        {static_cast<double>(MEMTOTAL), "23.5 GiB"},
        {18446744073709551615.0, "16.0 EiB"},
    };
    for (const auto &c : cases) EXPECT_EQ(binary_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
