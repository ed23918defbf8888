// The sampling cycle: its interval, the order of its readers, what cleanup
// forgets, and readers that find nothing.
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace corvane::test;

namespace {

// Counters of one moment on a one-core host with one disk and one interface.
struct counters {
    uint64_t ctxt;
    uint64_t user;  // ticks; idle advances by 100 - user between samples
    uint64_t idle;
    uint64_t rx_bytes;
    uint64_t sectors_read;
};

void write_counters(const kernel_tree &tree, const counters &c) {
    const std::string cpu = std::to_string(c.user) + " 0 100 " + std::to_string(c.idle) +
                            " 0 0 0 0 0 0\n";
    tree.write("proc/stat", "cpu  " + cpu + "cpu0 " + cpu + "intr 9876543 9 0 0\nctxt " +
                                std::to_string(c.ctxt) +
                                "\nbtime 1718000000\nprocesses 4567\nprocs_running 1\n"
                                "procs_blocked 0\nsoftirq 10 0 1 0 0 0 0 0 9 0 0\n");
    tree.write("proc/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n"
               "  eth0: " +
                   std::to_string(c.rx_bytes) +
                   "   65432    0    0    0     0          0       120 12345678   23456    0    "
                   "0    0     0       0          0\n");
    tree.write("proc/diskstats", "   8       0 sda 12345 67 " + std::to_string(c.sectors_read) +
                                     " 2345 6789 123 456789 3456 0 4567 5801 0 0 0 0 0 0\n");
}

// The root file system on sda; the mount point is the tree's own root.
void write_static_files(const kernel_tree &tree) {
    tree.write("proc/mounts", "/dev/sda1 / ext4 rw,relatime 0 0\n");
    tree.write("sys/class/net/eth0/operstate", "up\n");
}

using Cycle = sampling_test;

// An operator (or NTP) setting the wall clock between two cycles neither
// distorts nor suppresses a rate: the interval is the monotonic 2 s.
class CycleWallClockStep : public Cycle, public ::testing::WithParamInterface<double> {};

TEST_P(CycleWallClockStep, RatesOverTheMonotonicInterval) {
    kernel_tree tree;
    write_static_files(tree);
    write_counters(tree, {1000, 900, 9000, 100000, 1000});
    cycle();
    write_counters(tree, {21000, 950, 9050, 104000, 2000});
    fake_clock::set_wall(1.7e9 + GetParam());
    cycle(2.0);
    EXPECT_EQ(g_sys_info.context_switches_sec, 10000u);
    ASSERT_EQ(g_net_count, 1);
    EXPECT_EQ(g_nets[0].bytes_recv_sec, 2000u);
    ASSERT_EQ(g_disk_count, 1);
    EXPECT_EQ(g_disks[0].read_bytes_sec, 1000u * 512 / 2);
    EXPECT_NEAR(g_cpu_info.total_usage_percent, 50.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Steps, CycleWallClockStep, ::testing::Values(-3600.0, 3600.0),
                         [](const auto &p) {
                             return std::string(p.param < 0 ? "set_back" : "set_forward") +
                                    "_an_hour";
                         });

struct short_interval_case {
    const char *name;
    double seconds;
    uint64_t switches;
};

class CycleShortInterval : public Cycle, public ::testing::WithParamInterface<short_interval_case> {
};

// At 0.001 s or less the context-switch rate keeps its value, and the new
// counter is the reference for the next cycle.
TEST_P(CycleShortInterval, ContextSwitchRate) {
    kernel_tree tree;
    write_counters(tree, {1000, 900, 9000, 0, 0});
    cycle();
    write_counters(tree, {2000, 900, 9000, 0, 0});
    cycle();
    ASSERT_EQ(g_sys_info.context_switches_sec, 1000u);
    write_counters(tree, {3000, 900, 9000, 0, 0});
    cycle(GetParam().seconds);
    EXPECT_EQ(g_sys_info.context_switches_sec, GetParam().switches);
    write_counters(tree, {3500, 900, 9000, 0, 0});
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 500u);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, CycleShortInterval,
    ::testing::Values(short_interval_case{"zero", 0.0, 1000},
                      short_interval_case{"half_a_millisecond", 0.0005, 1000},
                      short_interval_case{"one_millisecond", 0.001, 1000},
                      short_interval_case{"two_milliseconds", 0.002, 500000}),
    [](const auto &p) { return std::string(p.param.name); });

// The system reader runs after the CPU reader and estimates the system-call
// rate from the context-switch rate of the same cycle.
TEST_F(Cycle, SystemCallsFromThisCyclesContextSwitches) {
    kernel_tree tree;
    write_counters(tree, {1000, 900, 9000, 0, 0});
    cycle();
    write_counters(tree, {4000, 900, 9000, 0, 0});
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 3000u);
    EXPECT_EQ(g_sys_info.system_calls_sec, 6000u);
}

// After the backend's cleanup and a new start the first cycle has no previous
// sample: no context-switch or disk rate, usage averaged since boot.
TEST_F(Cycle, PlatformCleanupForgetsPreviousSamples) {
    kernel_tree tree;
    write_static_files(tree);
    write_counters(tree, {1000, 900, 9000, 100000, 1000});
    cycle();
    write_counters(tree, {2000, 950, 9050, 101000, 2000});
    cycle();
    ASSERT_EQ(g_sys_info.context_switches_sec, 1000u);
    ASSERT_EQ(g_disks[0].read_bytes_sec, 512000u);
    ASSERT_EQ(g_nets[0].bytes_recv_sec, 1000u);

    corvane_platform_cleanup();
    corvane_platform_init();
    write_counters(tree, {7000, 990, 9060, 108000, 9000});
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 1000u) << "no rate computed";
    EXPECT_EQ(g_disks[0].read_bytes_sec, 0u);
    EXPECT_EQ(g_nets[0].bytes_recv_sec, 1000u) << "no rate computed";
    // busy = user 990 + system 100, of 990 + 100 + 9060 ticks
    EXPECT_NEAR(g_cpu_info.total_usage_percent, 100.0 * 1090 / 10150, 1e-9);
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, 100.0 * 1090 / 10150, 1e-9);

    write_counters(tree, {9000, 1040, 9110, 110000, 9500});
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 2000u);
    EXPECT_EQ(g_disks[0].read_bytes_sec, 256000u);
    EXPECT_EQ(g_nets[0].bytes_recv_sec, 2000u);
    EXPECT_NEAR(g_cpu_info.total_usage_percent, 50.0, 1e-9);
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, 50.0, 1e-9);
}

// A kernel tree with nothing in it: every reader runs, finds nothing, and
// the records keep what they held.
TEST_F(Cycle, EmptyKernelTreeKeepsRecords) {
    kernel_tree tree;
    g_cpu_info.core_count = 2;
    g_cpu_info.total_usage_percent = 12.5;
    g_cpu_info.cores[1] = {1.0, 2.0, 3.0, 4.0, 5.0, 25.0, 1800};
    g_mem_info = {1000, 500, 2000, 700, 30, 20, 100, 50.0};
    g_net_count = 1;
    snprintf(g_nets[0].name, sizeof g_nets[0].name, "eth0");
    g_nets[0].bytes_recv_sec = 4000;
    g_sys_info = {3600, 200, 900, 4000, 7000, 14000};
    static corvane_cpu_info cpu;
    corvane_mem_info mem;
    corvane_net_info net;
    memcpy(&cpu, &g_cpu_info, sizeof cpu);
    memcpy(&mem, &g_mem_info, sizeof mem);
    memcpy(&net, &g_nets[0], sizeof net);
    for (int i = 0; i < 2; i++) cycle();
    EXPECT_EQ(memcmp(&g_cpu_info, &cpu, sizeof cpu), 0);
    EXPECT_EQ(memcmp(&g_mem_info, &mem, sizeof mem), 0);
    EXPECT_EQ(g_net_count, 1);
    EXPECT_EQ(memcmp(&g_nets[0], &net, sizeof net), 0);
    EXPECT_EQ(g_sys_info.uptime_seconds, 3600u);
    EXPECT_EQ(g_sys_info.process_count, 200u);
    EXPECT_EQ(g_sys_info.thread_count, 900u);
    EXPECT_EQ(g_sys_info.handle_count, 4000u);
    EXPECT_EQ(g_sys_info.context_switches_sec, 7000u);
    EXPECT_EQ(g_sys_info.system_calls_sec, 14000u);
}

// The CPU, memory and disk files missing: the network and system readers
// after them still fill their records.
TEST_F(Cycle, LaterReadersRunWhenEarlierFilesAreMissing) {
    kernel_tree tree;
    write_counters(tree, {1000, 900, 9000, 100000, 1000});
    tree.remove("proc/stat");
    tree.remove("proc/diskstats");
    tree.write("proc/uptime", "8652.31 33907.12\n");
    tree.write("proc/sys/fs/file-nr", "9344\t0\t9223372036854775807\n");
    tree.write("proc/1/task/1/comm", "init\n");
    cycle();
    EXPECT_EQ(g_net_count, 1);
    EXPECT_STREQ(g_nets[0].name, "eth0");
    EXPECT_EQ(g_sys_info.uptime_seconds, 8652u);
    EXPECT_EQ(g_sys_info.process_count, 1u);
    EXPECT_EQ(g_sys_info.handle_count, 9344u);
}

}  // namespace
