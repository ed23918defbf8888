// CPU reader: /proc/stat tick counters, usage, core numbering, cpufreq and
// the context-switch rate.
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace corvane::test;

namespace {

// The first eight counters of a /proc/stat cpu line, in the kernel's order.
struct ticks {
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
};

std::string cpu_line(const std::string &name, const ticks &t) {
    // guest and guest_nice follow; the reader ignores them
    return name + " " + std::to_string(t.user) + " " + std::to_string(t.nice) + " " +
           std::to_string(t.system) + " " + std::to_string(t.idle) + " " +
           std::to_string(t.iowait) + " " + std::to_string(t.irq) + " " +
           std::to_string(t.softirq) + " " + std::to_string(t.steal) + " 0 0\n";
}

const std::string k_stat_tail =
    "btime 1718000000\nprocesses 45678\nprocs_running 1\nprocs_blocked 0\n"
    "softirq 4567890 12 1234567 34 56789 98765 0 4321 1234567 0 987654\n";

// A one-core machine: the aggregate line and cpu0 carry the same ticks.
std::string one_core_stat(const ticks &t, uint64_t ctxt) {
    return cpu_line("cpu ", t) + cpu_line("cpu0", t) + "intr 9876543 9 0 0 0 0 0 35\nctxt " +
           std::to_string(ctxt) + "\n" + k_stat_tail;
}

// Cores with the given numbers, all with the same ticks.
std::string stat_with_cores(const std::vector<int> &numbers) {
    const ticks t{900, 0, 100, 9000, 0, 0, 0, 0};
    std::string text = cpu_line("cpu ", t);
    for (int n : numbers) text += cpu_line("cpu" + std::to_string(n), t);
    return text + "intr 0\nctxt 1000\n" + k_stat_tail;
}

const char *k_freq = "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";

double tick_seconds(uint64_t ticks_count) {
    return static_cast<double>(ticks_count) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using Cpu = sampling_test;

TEST_F(Cpu, FirstCycleOnFourCoreKernelAveragesSinceBoot) {
    kernel_tree tree("kernel-6.1-four-cores");
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 4u);
    // busy = user + nice + system + irq + softirq + steal; idle + iowait the rest
    EXPECT_NEAR(g_cpu_info.total_usage_percent, 100.0 * 241232 / 3666367, 1e-9);
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, 100.0 * 62373 / 917164, 1e-9);
    EXPECT_NEAR(g_cpu_info.cores[3].usage_percent, 100.0 * 59247 / 916305, 1e-9);
    EXPECT_EQ(g_sys_info.context_switches_sec, 0u);  // no earlier counter yet
    const uint32_t mhz[] = {2399, 1800, 3600, 800};
    for (int i = 0; i < 4; i++) EXPECT_EQ(g_cpu_info.cores[i].frequency_mhz, mhz[i]) << "cpu" << i;
}

// The kernel's layouts of cpufreq: every core's frequency is read from its
// own cpuN/cpufreq/scaling_cur_freq, whatever cpu/cpufreq holds.
enum class cpufreq_layout {
    per_core_directories,      // kernels before 4.3 (cpu/cpufreq holds no policy)
    links_to_policies,         // 4.3 on: cpuN/cpufreq -> ../cpufreq/policyN
    shared_policy,             // cores of one policy link to the same directory
    per_core_and_empty_global  // per-core directories beside an empty cpu/cpufreq
};

struct cpufreq_case {
    const char *name;
    cpufreq_layout layout;
};

class CpuFrequencyLayout : public Cpu, public ::testing::WithParamInterface<cpufreq_case> {};

TEST_P(CpuFrequencyLayout, EachCoreReadsItsOwnFile) {
    kernel_tree tree("kernel-6.1-four-cores");
    const std::string cpu = "sys/devices/system/cpu/";
    const std::string khz[] = {"2399999\n", "1800000\n", "3600000\n", "800000\n"};
    uint32_t mhz[] = {2399, 1800, 3600, 800};
    for (int i = 0; i < 4; i++) tree.remove(cpu + "cpu" + std::to_string(i) + "/cpufreq");
    for (int i = 0; i < 4; i++) {
        const std::string core = cpu + "cpu" + std::to_string(i) + "/cpufreq";
        const std::string policy = cpu + "cpufreq/policy" + std::to_string(i);
        switch (GetParam().layout) {
        case cpufreq_layout::per_core_directories:
            tree.write(core + "/scaling_cur_freq", khz[i]);
            break;
        case cpufreq_layout::per_core_and_empty_global:
            tree.mkdir(cpu + "cpufreq");
            tree.write(core + "/scaling_cur_freq", khz[i]);
            break;
        case cpufreq_layout::links_to_policies:
            tree.write(policy + "/scaling_cur_freq", khz[i]);
            tree.symlink(core, "../cpufreq/policy" + std::to_string(i));
            break;
        case cpufreq_layout::shared_policy:
            if (i == 0) tree.write(policy + "/scaling_cur_freq", khz[0]);
            tree.symlink(core, "../cpufreq/policy0");
            mhz[i] = 2399;
            break;
        }
    }
    cycle();
    for (int i = 0; i < 4; i++) EXPECT_EQ(g_cpu_info.cores[i].frequency_mhz, mhz[i]) << "cpu" << i;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CpuFrequencyLayout,
    ::testing::Values(cpufreq_case{"per_core_directories", cpufreq_layout::per_core_directories},
                      cpufreq_case{"per_core_and_empty_global",
                                   cpufreq_layout::per_core_and_empty_global},
                      cpufreq_case{"links_to_policies", cpufreq_layout::links_to_policies},
                      cpufreq_case{"shared_policy", cpufreq_layout::shared_policy}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cpu, CumulativeTimesAreTicksOverTheTickRate) {
    kernel_tree tree("kernel-6.1-four-cores");
    cycle();
    // cpu1 45871 262 12888 855120 1702 97 512 0
    const corvane_core_info &c = g_cpu_info.cores[1];
    EXPECT_DOUBLE_EQ(c.user_seconds, tick_seconds(45871 + 262));
    EXPECT_DOUBLE_EQ(c.system_seconds, tick_seconds(12888));
    EXPECT_DOUBLE_EQ(c.idle_seconds, tick_seconds(855120 + 1702));
    EXPECT_DOUBLE_EQ(c.interrupt_seconds, tick_seconds(97));
    EXPECT_DOUBLE_EQ(c.dpc_seconds, tick_seconds(512));
}

// Usage between two readings of the same core, for the aggregate line and
// cpu0 alike. Each busy counter is differenced on its own and idle + iowait
// as one sum; a difference that went backwards counts 0.
struct usage_case {
    const char *name;
    ticks before;
    ticks after;
    double percent;
};

class CpuUsage : public Cpu, public ::testing::WithParamInterface<usage_case> {};

TEST_P(CpuUsage, TotalAndCore) {
    const usage_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/stat", one_core_stat(c.before, 1000));
    cycle();
    tree.write("proc/stat", one_core_stat(c.after, 2000));
    cycle();
    EXPECT_NEAR(g_cpu_info.total_usage_percent, c.percent, 1e-9);
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, c.percent, 1e-9);
}

constexpr ticks k_idle_core{1000, 0, 500, 90000, 300, 0, 20, 400};

INSTANTIATE_TEST_SUITE_P(
    Intervals, CpuUsage,
    ::testing::Values(
        usage_case{"busy_80_of_200_ticks", k_idle_core, {1060, 0, 520, 90100, 320, 0, 20, 400},
                   40.0},
        usage_case{"steal_and_irq_count_as_busy", k_idle_core, {1000, 0, 500, 90050, 300, 25, 20, 425},
                   50.0},
        // no tick between the readings: the average since boot, not 0
        usage_case{"same_tick", k_idle_core, k_idle_core, 100.0 * 1920 / 92220},
        // the kernel moves time between idle and iowait
        usage_case{"idle_core_iowait_steps_back", k_idle_core, {1001, 0, 500, 90100, 250, 0, 20, 400},
                   100.0 * 1 / 51},
        usage_case{"idle_core_steal_steps_back", k_idle_core, {1001, 0, 500, 90100, 300, 0, 20, 390},
                   100.0 * 1 / 101},
        usage_case{"idle_core_softirq_steps_back", k_idle_core, {1003, 0, 500, 90097, 300, 0, 15, 400},
                   3.0},
        usage_case{"user_steps_back_system_grows", k_idle_core, {995, 0, 505, 90090, 300, 0, 20, 400},
                   100.0 * 5 / 95},
        // only busy time was seen
        usage_case{"idle_and_iowait_step_back_together", k_idle_core,
                   {1010, 0, 500, 89990, 300, 0, 20, 400}, 100.0},
        usage_case{"every_counter_steps_back", k_idle_core, {500, 0, 250, 45000, 150, 0, 10, 200},
                   100.0 * 960 / 46110},
        // a line of zeros has no average since boot: the old value stays
        usage_case{"line_of_zeros", k_idle_core, {}, 100.0 * 1920 / 92220}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cpu, CoresZeroOneAndThreeOnline) {
    kernel_tree tree("cores-0-1-3-online");
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 4u);
    const corvane_core_info &gap = g_cpu_info.cores[2];
    EXPECT_EQ(gap.user_seconds, 0.0);
    EXPECT_EQ(gap.usage_percent, 0.0);
    EXPECT_EQ(gap.frequency_mhz, 2500u);  // no cpufreq for cpu2
    EXPECT_EQ(g_cpu_info.cores[3].frequency_mhz, 800u);
    EXPECT_DOUBLE_EQ(g_cpu_info.cores[3].system_seconds, tick_seconds(12870));
}

TEST_F(Cpu, CoreTakenOfflineKeepsItsRow) {
    kernel_tree tree("kernel-6.1-four-cores");
    cycle();
    corvane_core_info before;
    memcpy(&before, &g_cpu_info.cores[2], sizeof before);
    tree.write("proc/stat", read_text(std::string(CORVANE_FIXTURES) + "/cores-0-1-3-online/proc/stat"));
    tree.remove("sys/devices/system/cpu/cpu2");
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 4u);
    EXPECT_EQ(memcmp(&g_cpu_info.cores[2], &before, sizeof before), 0);
    EXPECT_EQ(g_cpu_info.cores[2].frequency_mhz, 3600u);
    // the frequency of a row inside the count is still read
    tree.write("sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "1200000\n");
    cycle();
    EXPECT_EQ(g_cpu_info.cores[2].frequency_mhz, 1200u);
}

struct core_count_case {
    const char *name;
    std::vector<int> cores;
    uint32_t count;
};

class CpuCoreCount : public Cpu, public ::testing::WithParamInterface<core_count_case> {};

TEST_P(CpuCoreCount, OneMoreThanTheHighestAcceptedCore) {
    kernel_tree tree;
    tree.write("proc/stat", stat_with_cores(GetParam().cores));
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CpuCoreCount,
    ::testing::Values(core_count_case{"core_200_ignored", {0, 1, 200}, 2},
                      core_count_case{"core_127_is_the_last_row", {0, 127}, 128},
                      core_count_case{"core_128_ignored", {0, 128}, 1},
                      core_count_case{"out_of_order", {3, 0, 1}, 4}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cpu, NoPerCoreLineCountsOnlineProcessors) {
    kernel_tree tree;
    tree.write("proc/stat", cpu_line("cpu ", {900, 0, 100, 9000, 0, 0, 0, 0}) + "ctxt 1000\n");
    cycle();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t expected =
        online >= 1 && online <= CORVANE_MAX_CORES ? static_cast<uint32_t>(online) : 1;
    EXPECT_EQ(g_cpu_info.core_count, expected);
    for (uint32_t i = 0; i < g_cpu_info.core_count; i++)
        EXPECT_EQ(g_cpu_info.cores[i].frequency_mhz, 2500u) << "cpu" << i;
}

struct freq_case {
    const char *name;
    const char *text;  // nullptr: no cpufreq file
    uint32_t mhz;
};

class CpuFrequency : public Cpu, public ::testing::WithParamInterface<freq_case> {};

TEST_P(CpuFrequency, FirstReading) {
    kernel_tree tree;
    tree.write("proc/stat", stat_with_cores({0}));
    if (GetParam().text != nullptr) tree.write(k_freq, GetParam().text);
    cycle();
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, GetParam().mhz);
}

INSTANTIATE_TEST_SUITE_P(
    Cpufreq, CpuFrequency,
    ::testing::Values(freq_case{"khz_truncated", "2399999\n", 2399},
                      freq_case{"exactly_one_mhz", "1000\n", 1},
                      freq_case{"below_one_mhz_defaults", "999\n", 2500},
                      freq_case{"not_a_number_defaults", "<unknown>\n", 2500},
                      freq_case{"empty_defaults", "", 2500},
                      freq_case{"missing_defaults", nullptr, 2500}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cpu, FrequencyKeepsLastReading) {
    kernel_tree tree;
    tree.write("proc/stat", stat_with_cores({0}));
    tree.write(k_freq, "2399999\n");
    cycle();
    tree.remove(k_freq);
    cycle();
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, 2399u) << "file missing";
    tree.write(k_freq, "<unknown>\n");
    cycle();
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, 2399u) << "not a number";
    tree.write(k_freq, "800000\n");
    cycle();
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, 800u);
}

TEST_F(Cpu, ContextSwitchRate) {
    kernel_tree tree;
    const ticks t{900, 0, 100, 9000, 0, 0, 0, 0};
    tree.write("proc/stat", one_core_stat(t, 1000));
    cycle();
    tree.write("proc/stat", one_core_stat(t, 6000));
    cycle(0.5);
    EXPECT_EQ(g_sys_info.context_switches_sec, 10000u);
    tree.write("proc/stat", one_core_stat(t, 500));  // went backwards
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 10000u);
    tree.write("proc/stat", one_core_stat(t, 1500));  // counted from 500
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 1000u);
    tree.write("proc/stat", one_core_stat(t, 4000));
    cycle(3.0);
    EXPECT_EQ(g_sys_info.context_switches_sec, 833u);  // 2500 / 3, truncated
}

TEST_F(Cpu, UnreadableContextSwitchCounterGivesNoRateNextCycle) {
    kernel_tree tree;
    const std::string cpu = cpu_line("cpu ", {900, 0, 100, 9000, 0, 0, 0, 0});
    tree.write("proc/stat", cpu + "ctxt 1000\n");
    cycle();
    tree.write("proc/stat", cpu + "ctxt 3000\n");
    cycle();
    tree.write("proc/stat", cpu + "ctxt -\n");
    cycle();
    tree.write("proc/stat", cpu + "ctxt 9000\n");
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 2000u);
    tree.write("proc/stat", cpu + "ctxt 9500\n");
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 500u);
}

TEST_F(Cpu, StatMissingWritesNothing) {
    kernel_tree tree("kernel-6.1-four-cores");
    const ticks a{1000, 0, 500, 90000, 300, 0, 20, 0};
    tree.write("proc/stat", one_core_stat(a, 1000));
    cycle();
    tree.write("proc/stat", one_core_stat(a, 2000));
    cycle();
    static corvane_cpu_info before;
    memcpy(&before, &g_cpu_info, sizeof before);
    tree.remove("proc/stat");
    tree.write(k_freq, "1200000\n");
    cycle();
    EXPECT_EQ(memcmp(&g_cpu_info, &before, sizeof before), 0);
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, 2399u);
    EXPECT_EQ(g_sys_info.context_switches_sec, 1000u);
    // the counters of the last reading are still the reference
    tree.write("proc/stat", one_core_stat({1060, 0, 520, 90100, 320, 0, 20, 0}, 5000));
    cycle();
    EXPECT_EQ(g_sys_info.context_switches_sec, 3000u);
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, 40.0, 1e-9);
}

// A line of exactly `length` characters, newline included, in the kernel's
// "intr" format: the total, then one count per interrupt number.
std::string intr_line(size_t length) {
    std::string line = "intr 48213695";
    if ((length - line.size() - 1) % 2 != 0) line += " 35";
    while (line.size() + 1 < length) line += " 0";
    return line + "\n";
}

// Machines with many interrupt sources print an "intr" line of several
// kilobytes; its pieces beyond the first 1023 characters are lines of their
// own to the reader, and the lines after it still count.
TEST_F(Cpu, LongIntrLineArrivesInPieces) {
    kernel_tree tree;
    const ticks before{1000, 0, 500, 90000, 300, 0, 20, 0};
    const ticks after{1060, 0, 520, 90100, 320, 0, 20, 0};
    const auto stat = [](const ticks &t, const std::string &ctxt) {
        std::string head = cpu_line("cpu ", t) + cpu_line("cpu0", t) + cpu_line("cpu1", t);
        // the ctxt line straddles the second 4096-byte read
        return head + intr_line(2 * 4096 - 4 - head.size()) + "ctxt " + ctxt + "\n" + k_stat_tail;
    };
    ASSERT_EQ(stat(before, "1000").find("ctxt"), 2u * 4096 - 4);
    tree.write("proc/stat", stat(before, "1000"));
    cycle();
    tree.write("proc/stat", stat(after, "3000"));
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 2u);
    EXPECT_EQ(g_sys_info.context_switches_sec, 2000u);
    EXPECT_NEAR(g_cpu_info.cores[1].usage_percent, 40.0, 1e-9);
    EXPECT_NEAR(g_cpu_info.total_usage_percent, 40.0, 1e-9);
}


// Counters near 2^64, or negative ones that the scan takes as such, must not
// wrap a sum of ticks: every usage stays a share of its total.
struct hostile_ticks_case {
    const char *name;
    std::string first;   // /proc/stat of the first cycle
    std::string second;  // of the second cycle; empty: one cycle only
    double percent;      // the usage of the aggregate line and of cpu0
};

class CpuHostileTicks : public Cpu, public ::testing::WithParamInterface<hostile_ticks_case> {};

TEST_P(CpuHostileTicks, UsageStaysAShareOfTheTicks) {
    const hostile_ticks_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/stat", c.first);
    cycle();
    if (!c.second.empty()) {
        tree.write("proc/stat", c.second);
        cycle();
    }
    const double usage[] = {g_cpu_info.total_usage_percent, g_cpu_info.cores[0].usage_percent};
    for (double u : usage) {
        EXPECT_GE(u, 0.0);
        EXPECT_LE(u, 100.0);
        EXPECT_NEAR(u, c.percent, 1e-9);
    }
}

const std::string k_max_tick = "18446744073709551615";  // 2^64 - 1

INSTANTIATE_TEST_SUITE_P(
    Counters, CpuHostileTicks,
    ::testing::Values(
        // busy steps by 2^64 - 1 and idle by 2^63 - 1: the total was 2^63 - 2
        hostile_ticks_case{"steps_past_the_wrap", "cpu  0 0 0 1\ncpu0 0 0 0 1\n",
                           "cpu  " + k_max_tick + " 0 0 9223372036854775808\ncpu0 " + k_max_tick +
                               " 0 0 9223372036854775808\n",
                           100.0},
        // idle -18 and iowait 9 made idle + iowait 2^64 - 9, and the total 1
        hostile_ticks_case{"negative_idle_in_one_file",
                           "cpu  0 40\ncpu  4 5 6 -18 9\ncpu0 0 40\ncpu0 4 5 6 -18 9\n", "",
                           100.0 * 10 / 18446744073709551615.0},
        // since boot: user and nice each 2^63, so busy summed to 0
        hostile_ticks_case{"busy_sum_past_the_wrap_since_boot",
                           "cpu  9223372036854775808 9223372036854775808 0 10\n"
                           "cpu0 9223372036854775808 9223372036854775808 0 10\n",
                           "", 100.0},
        // since boot: busy 2^64 - 1 and idle 2 made the total 1
        hostile_ticks_case{"total_past_the_wrap_since_boot",
                           "cpu  " + k_max_tick + " 0 0 2\ncpu0 " + k_max_tick + " 0 0 2\n", "",
                           100.0}),
    [](const auto &p) { return std::string(p.param.name); });

// A core number that does not fit a row is no core, however many digits it
// has: its line writes nothing (before, 2^32 wrote row 0 and 2^32 + 127 row 127).
struct core_number_case {
    const char *name;
    const char *number;
};

class CpuCoreNumber : public Cpu, public ::testing::WithParamInterface<core_number_case> {};

TEST_P(CpuCoreNumber, TooLargeForARowIsSkipped) {
    kernel_tree tree;
    const ticks mine{900, 0, 100, 9000, 0, 0, 0, 0};
    const ticks intruder{5, 5, 5, 5, 5, 5, 5, 5};
    tree.write("proc/stat", cpu_line("cpu ", mine) + cpu_line("cpu0", mine) +
                                cpu_line(std::string("cpu") + GetParam().number, intruder) +
                                "ctxt 1000\n");
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 1u);
    EXPECT_DOUBLE_EQ(g_cpu_info.cores[0].user_seconds, tick_seconds(900));
    EXPECT_NEAR(g_cpu_info.cores[0].usage_percent, 10.0, 1e-9);
    EXPECT_EQ(g_cpu_info.cores[127].user_seconds, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CpuCoreNumber,
    ::testing::Values(core_number_case{"two_to_the_32", "4294967296"},
                      core_number_case{"two_to_the_32_plus_127", "4294967423"},
                      core_number_case{"two_to_the_64", "18446744073709551616"},
                      core_number_case{"leading_zeros_then_128", "000128"},
                      core_number_case{"sixty_digits",
                                       "100000000000000000000000000000000000000000000000000000000000"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cpu, LeadingZerosOfACoreNumberAreItsValue) {
    kernel_tree tree;
    const ticks t{900, 0, 100, 9000, 0, 0, 0, 0};
    tree.write("proc/stat", cpu_line("cpu ", t) + cpu_line("cpu0000000000000000000003", t));
    cycle();
    EXPECT_EQ(g_cpu_info.core_count, 4u);
    EXPECT_DOUBLE_EQ(g_cpu_info.cores[3].user_seconds, tick_seconds(900));
}

}  // namespace
