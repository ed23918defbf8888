// System reader: uptime, the walk of /proc and its task directories, file
// handles, and the system-call estimate.
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace corvane::test;

namespace {

// A process directory with one task entry per thread id.
void add_process(const kernel_tree &tree, int pid, const std::vector<int> &threads) {
    const std::string dir = "proc/" + std::to_string(pid);
    tree.write(dir + "/comm", "worker\n");
    for (int tid : threads) tree.write(dir + "/task/" + std::to_string(tid) + "/comm", "worker\n");
}

std::string stat_with_ctxt(uint64_t ctxt) {
    return "cpu  900 0 100 9000 0 0 0 0 0 0\ncpu0 900 0 100 9000 0 0 0 0 0 0\n"
           "intr 9876543 9 0 0\nctxt " +
           std::to_string(ctxt) +
           "\nbtime 1718000000\nprocesses 4567\nprocs_running 1\nprocs_blocked 0\n";
}

const char *k_file_nr = "proc/sys/fs/file-nr";

using System = sampling_test;

TEST_F(System, UptimeInWholeSeconds) {
    kernel_tree tree;
    tree.write("proc/uptime", "12345.67 98765.43\n");
    cycle();
    EXPECT_EQ(g_sys_info.uptime_seconds, 12345u);
    tree.remove("proc/uptime");
    cycle();
    EXPECT_EQ(g_sys_info.uptime_seconds, 12345u) << "file missing";
    tree.write("proc/uptime", "-\n");
    cycle();
    EXPECT_EQ(g_sys_info.uptime_seconds, 12345u) << "not a number";
    tree.write("proc/uptime", "12346.99 98770.01\n");
    cycle();
    EXPECT_EQ(g_sys_info.uptime_seconds, 12346u);
}

// A process counts one thread per numeric entry of its task directory, or one
// when that directory is gone (the process ended between the two listings).
TEST_F(System, ProcessWhoseTaskDirectoryVanished) {
    kernel_tree tree("process-whose-task-directory-vanished");
    cycle();
    EXPECT_EQ(g_sys_info.process_count, 3u);  // 1, 42, 977; not self or sys
    EXPECT_EQ(g_sys_info.thread_count, 5u);   // 1 + 3 + 1
    EXPECT_EQ(g_sys_info.uptime_seconds, 12345u);
    EXPECT_EQ(g_sys_info.handle_count, 1184u);
}

struct walk_case {
    const char *name;
    std::vector<std::vector<int>> processes;  // pid, then its thread ids
    uint32_t process_count;
    uint32_t thread_count;
};

class SystemWalk : public System, public ::testing::WithParamInterface<walk_case> {};

TEST_P(SystemWalk, CountsProcessesAndThreads) {
    kernel_tree tree;
    tree.mkdir("proc/sys/fs");
    tree.symlink("proc/self", "1");
    tree.write("proc/uptime", "100.00 350.00\n");
    for (const auto &p : GetParam().processes)
        add_process(tree, p[0], std::vector<int>(p.begin() + 1, p.end()));
    cycle();
    EXPECT_EQ(g_sys_info.process_count, GetParam().process_count);
    EXPECT_EQ(g_sys_info.thread_count, GetParam().thread_count);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SystemWalk,
    ::testing::Values(walk_case{"entries_1_42_self_sys", {{1, 1}, {42, 42}}, 2, 2},
                      walk_case{"three_task_entries", {{1, 1}, {42, 42, 43, 44}}, 2, 4},
                      walk_case{"task_directory_gone", {{1, 1}, {977}}, 2, 2},
                      walk_case{"no_numeric_entry", {}, 1, 1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(System, ProcUnreadableKeepsCounts) {
    kernel_tree tree("process-whose-task-directory-vanished");
    cycle();
    tree.remove("proc");
    cycle();
    EXPECT_EQ(g_sys_info.process_count, 3u);
    EXPECT_EQ(g_sys_info.thread_count, 5u);
    EXPECT_EQ(g_sys_info.uptime_seconds, 12345u);
    EXPECT_EQ(g_sys_info.handle_count, 1184u);
}

struct handle_case {
    const char *name;
    const char *file_nr;  // nullptr: no file
    uint32_t handles;
};

class SystemHandles : public System, public ::testing::WithParamInterface<handle_case> {};

// 200 processes, so the fallback of 16 handles per process gives 3200.
TEST_P(SystemHandles, AllocatedFileHandles) {
    kernel_tree tree;
    for (int pid = 1; pid <= 200; pid++) add_process(tree, pid, {pid});
    if (GetParam().file_nr != nullptr) tree.write(k_file_nr, GetParam().file_nr);
    cycle();
    ASSERT_EQ(g_sys_info.process_count, 200u);
    EXPECT_EQ(g_sys_info.handle_count, GetParam().handles);
}

INSTANTIATE_TEST_SUITE_P(
    FileNr, SystemHandles,
    ::testing::Values(handle_case{"allocated_count", "3456\t0\t9223372036854775807\n", 3456},
                      handle_case{"low_32_bits", "4294967396\t0\t9223372036854775807\n", 100},
                      // the number forms of %llu: blanks first, a sign
                      handle_case{"leading_blanks", " \t\v3456\t0\t9223372036854775807\n", 3456},
                      handle_case{"plus_sign", "+3456\t0\t9223372036854775807\n", 3456},
                      handle_case{"minus_one_is_all_ones", "-1\t0\t9223372036854775807\n",
                                  4294967295u},
                      handle_case{"beyond_64_bits_is_all_ones",
                                  "123456789012345678901234\t0\t9223372036854775807\n",
                                  4294967295u},
                      handle_case{"zero_falls_back", "0\t0\t9223372036854775807\n", 3200},
                      handle_case{"not_a_number_falls_back", "-\n", 3200},
                      handle_case{"missing_falls_back", nullptr, 3200}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(System, HandleCountKeepsItsValueWhileFileNrIsUnreadable) {
    kernel_tree tree;
    for (int pid = 1; pid <= 200; pid++) add_process(tree, pid, {pid});
    cycle();
    EXPECT_EQ(g_sys_info.handle_count, 3200u);
    add_process(tree, 201, {201});
    cycle();
    EXPECT_EQ(g_sys_info.handle_count, 3200u) << "the fallback is taken only while 0";
    tree.write(k_file_nr, "3456\t0\t9223372036854775807\n");
    cycle();
    EXPECT_EQ(g_sys_info.handle_count, 3456u);
    tree.remove(k_file_nr);
    cycle();
    EXPECT_EQ(g_sys_info.handle_count, 3456u);
}

// Linux counts no system calls: each cycle estimates twice its own
// context-switch rate.
TEST_F(System, SystemCallsFollowEveryCyclesContextSwitchRate) {
    kernel_tree tree;
    const struct {
        uint64_t ctxt, switches, calls;
    } cycles[] = {{1000, 0, 0}, {11000, 10000, 20000}, {26000, 15000, 30000}, {31000, 5000, 10000}};
    for (const auto &c : cycles) {
        tree.write("proc/stat", stat_with_ctxt(c.ctxt));
        cycle();
        EXPECT_EQ(g_sys_info.context_switches_sec, c.switches) << "ctxt " << c.ctxt;
        EXPECT_EQ(g_sys_info.system_calls_sec, c.calls) << "ctxt " << c.ctxt;
    }
}

TEST_F(System, SystemCallsEstimatedAfreshAfterCleanup) {
    kernel_tree tree;
    tree.write("proc/stat", stat_with_ctxt(1000));
    cycle();
    tree.write("proc/stat", stat_with_ctxt(11000));
    cycle();
    ASSERT_EQ(g_sys_info.system_calls_sec, 20000u);
    corvane_cleanup();
    corvane_platform_init();
    tree.write("proc/stat", stat_with_ctxt(12000));
    cycle();
    EXPECT_EQ(g_sys_info.system_calls_sec, 0u);  // no context-switch rate yet
    tree.write("proc/stat", stat_with_ctxt(16000));
    cycle();
    EXPECT_EQ(g_sys_info.system_calls_sec, 8000u);
}

}  // namespace
