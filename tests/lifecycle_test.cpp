// Lifecycle and last-error text: load state, initialisation, sampling on
// demand, cleanup and re-initialisation.
#include "corvane.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>

using corvane::test::kernel_tree;

// This executable's monotonic clock moves one second at every reading and
// counts the readings. The backend reads it once when the interval clock
// starts and once at the start of every sampling cycle, so the count tells
// how many cycles a call ran, and every interval between cycles is 1 s.
namespace {
// Never set back to zero, so a test has to compare two readings of it.
long s_clock_reads;
}

// The executable's own definition takes the place of the C library's for calls that resolve to
// this symbol. Other clocks go to the kernel through syscall, since calling clock_gettime here
// would recurse without end.
extern "C" int clock_gettime(clockid_t clock, timespec *ts) noexcept {
    if (clock == CLOCK_MONOTONIC) {
        ++s_clock_reads;
        // The count goes up first, so the first reading is 1001 s and the next 1002 s. With
        // tv_nsec at 0, neighbouring readings differ by exactly one second.
        ts->tv_sec = 1000 + s_clock_reads;
        ts->tv_nsec = 0;
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

namespace {

// Takes the difference around the call, so readings made earlier by other tests do not matter. The
// call must run on the spot; its result is dropped, which is why callers store theirs through a
// captured variable.
template <typename F>
long clock_reads_during(F &&call) {
    const long before = s_clock_reads;
    call();
    return s_clock_reads - before;
}

// Looks at the raw bytes, padding included. The reference keeps an array's full type, so
// all_zero(g_disks) covers every slot and not just those below g_disk_count.
template <typename T>
bool all_zero(const T &object) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&object);
    for (size_t i = 0; i < sizeof object; i++)
        if (bytes[i] != 0) return false;
    return true;
}

// The whole arrays are compared as well as their counts: a row left behind past a zeroed count
// still makes this false.
bool records_are_zero() {
    return all_zero(g_cpu_info) && all_zero(g_mem_info) && all_zero(g_disks) &&
           g_disk_count == 0 && all_zero(g_nets) && g_net_count == 0 && all_zero(g_sys_info);
}

// Taken while static objects are constructed, before any test runs.
const std::string s_error_at_load = corvane_last_error();
// Kept as copies, because the globals themselves change as soon as some test initialises the
// library.
const int s_initialized_at_load = g_initialized;
const bool s_records_zero_at_load = records_are_zero();

// A two-core /proc/stat; both cores run alike.
std::string proc_stat(unsigned long long user, unsigned long long system,
                      unsigned long long idle, unsigned long long ctxt) {
    // The columns are user, nice, system and idle, then the rest as zeros. Busy time is therefore
    // user + system, and the total is that plus idle.
    const std::string core = std::to_string(user) + " 0 " + std::to_string(system) + " " +
                             std::to_string(idle) + " 0 0 0 0 0 0\n";
    // The summary line holds twice one core's figures, so the total usage and the usage of each
    // core come out equal.
    const std::string all = std::to_string(2 * user) + " 0 " + std::to_string(2 * system) +
                            " " + std::to_string(2 * idle) + " 0 0 0 0 0 0\n";
    return "cpu  " + all + "cpu0 " + core + "cpu1 " + core + "ctxt " + std::to_string(ctxt) +
           "\nbtime 1718000000\n";
}

// The fixture's MemTotal in bytes: 4030680 kB × 1024 = 4127416320. Tests use it to tell that a
// sample was really taken from the fixture.
constexpr uint64_t k_fixture_mem_total = 4030680ull * 1024;

class Lifecycle : public ::testing::Test {
protected:
    // Cleaning up first as well keeps a library left initialised by an earlier test from turning
    // the init under test into an early return.
    void SetUp() override { corvane_cleanup(); }
    void TearDown() override { corvane_cleanup(); }

    // As a member it is built before SetUp and destroyed after TearDown, so the tree is in place
    // for every library call of a test, the last cleanup included.
    kernel_tree tree_{"small-host-every-record-filled"};
};

TEST(LoadState, ErrorTextIsNoneAndNothingIsInitialised) {
    EXPECT_EQ(s_error_at_load, "None");
    EXPECT_EQ(s_initialized_at_load, 0);
    EXPECT_TRUE(s_records_zero_at_load);
}

TEST_F(Lifecycle, InitEmptiesTheErrorTextAndTakesOneSample) {
    // Leaves a text behind, so that the empty text expected below can only come from the
    // initialisation.
    corvane_set_error("%s", "an earlier failure");
    int result = -1;
    EXPECT_EQ(clock_reads_during([&] { result = corvane_init(); }), 2);  // start + one cycle
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "");
    EXPECT_EQ(g_mem_info.total_physical_bytes, k_fixture_mem_total);
}

TEST_F(Lifecycle, SecondInitReturnsAtOnce) {
    ASSERT_EQ(corvane_init(), 0);
    corvane_set_error("%s", "kept");
    // A second sample would read this file and give 1000 kB, or 1024000 bytes. The fixture's total
    // still standing afterwards shows that none was taken.
    tree_.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n");
    int result = -1;
    // No reading at all means that the interval clock was not started again and that no cycle ran.
    EXPECT_EQ(clock_reads_during([&] { result = corvane_init(); }), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "kept");
    EXPECT_EQ(g_mem_info.total_physical_bytes, k_fixture_mem_total);
}

TEST_F(Lifecycle, CollectInitialisesFirstThenRunsOneCycleEachCall) {
    int result = -1;
    // start + the first sample of the initialisation + the collect's own cycle
    EXPECT_EQ(clock_reads_during([&] { result = corvane_collect(); }), 3);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "");
    // The library is initialised by now, so only the reading at the start of the cycle is left.
    EXPECT_EQ(clock_reads_during([&] { result = corvane_collect(); }), 1);
    EXPECT_EQ(result, 0);
}

TEST_F(Lifecycle, ErrorTextSurvivesSuccessfulCallsAndCleanup) {
    // Has to come before the failing call: an initialisation empties the text, and a getter on a
    // library not yet initialised would start one.
    ASSERT_EQ(corvane_init(), 0);
    ASSERT_EQ(corvane_get_cpu(nullptr), -1);
    const std::string message = "corvane_get_cpu: NULL pointer provided";
    ASSERT_EQ(corvane_last_error(), message);

    corvane_mem_info mem;
    corvane_net_info nets[4];
    int count = 0;
    EXPECT_EQ(corvane_collect(), 0);
    EXPECT_EQ(corvane_get_memory(&mem), 0);
    EXPECT_EQ(corvane_get_network(nets, 4, &count), 0);
    EXPECT_STRNE(corvane_get_snapshot_json(), "{}");
    // This init finds the library initialised and returns at once, so unlike a first init it does
    // not empty the text.
    EXPECT_EQ(corvane_init(), 0);
    EXPECT_EQ(corvane_last_error(), message);

    corvane_cleanup();
    EXPECT_EQ(corvane_last_error(), message);
}

// Every way into an initialisation empties the text; all but corvane_init
// get there through corvane_collect and so run two cycles.
struct entry_point {
    const char *name;
    std::function<void()> call;
    // Readings expected from the call on a library that was cleaned up: 2 for the start and the
    // first sample, 3 where a collect adds its own cycle.
    long clock_reads;
};

// GoogleTest calls this to print a parameter; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const entry_point &e, std::ostream *os) { *os << e.name; }

// Lifecycle already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FirstCallAfterCleanup : public Lifecycle,
                              public ::testing::WithParamInterface<entry_point> {};

TEST_P(FirstCallAfterCleanup, InitialisesAndEmptiesTheErrorText) {
    // One full life comes first, so the call under test is a re-initialisation and would notice a
    // state that cleanup failed to reset.
    ASSERT_EQ(corvane_collect(), 0);
    corvane_cleanup();
    corvane_set_error("%s", "stale failure");
    EXPECT_EQ(clock_reads_during(GetParam().call), GetParam().clock_reads);
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "");
    EXPECT_EQ(g_mem_info.total_physical_bytes, k_fixture_mem_total);
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, FirstCallAfterCleanup,
    ::testing::Values(
        entry_point{"init", [] { EXPECT_EQ(corvane_init(), 0); }, 2},
        entry_point{"collect", [] { EXPECT_EQ(corvane_collect(), 0); }, 3},
        entry_point{"get_system",
                    [] {
                        corvane_sys_info sys;
                        EXPECT_EQ(corvane_get_system(&sys), 0);
                    },
                    3},
        entry_point{"get_network",
                    [] {
                        // Room for two, while this fixture has three interfaces: an array too
                        // small for all of them must still give 0.
                        corvane_net_info nets[2];
                        int n = 0;
                        EXPECT_EQ(corvane_get_network(nets, 2, &n), 0);
                    },
                    3},
        entry_point{"snapshot", [] { EXPECT_STRNE(corvane_get_snapshot_json(), "{}"); }, 3}),
    [](const ::testing::TestParamInfo<entry_point> &param_info) { return param_info.param.name; });

TEST_F(Lifecycle, SetErrorFormatsIntoTheBufferAndCutsAt1023Characters) {
    corvane_set_error("%s: %d of %u", "disk", -3, 7u);
    EXPECT_STREQ(corvane_last_error(), "disk: -3 of 7");

    // The lengths surround the limit. 1022 and 1023 characters fit whole; from 1024 on the tail is
    // lost, because one byte of the buffer is the terminator. 0 checks that an empty message
    // replaces the longer one before it.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{1022}, size_t{1023}, size_t{1024},
                                size_t{1025}, size_t{5000}}) {
        std::string text(length, 'x');
        // A repeating alphabet shows a copy that starts at the wrong place, which a run of equal
        // letters would hide.
        for (size_t i = 0; i < length; i++) text[i] = static_cast<char>('a' + i % 26);
        corvane_set_error("%s", text.c_str());
        const std::string stored = corvane_last_error();
        EXPECT_EQ(stored, text.substr(0, CORVANE_ERROR_SIZE - 1)) << "length " << length;
    }
    // Both sides are const char *, so this compares addresses and not text: each call must return
    // the same buffer.
    EXPECT_EQ(corvane_last_error(), corvane_last_error());
}

TEST_F(Lifecycle, CleanupZeroesEveryRecordAndLeavesTheErrorText) {
    ASSERT_EQ(corvane_collect(), 0);
    // These make sure that each record holds something before the cleanup; on records that were
    // empty anyway, the zero check would prove nothing.
    ASSERT_EQ(g_cpu_info.core_count, 2u);
    ASSERT_NE(g_mem_info.total_physical_bytes, 0u);
    ASSERT_GE(g_disk_count, 1);
    ASSERT_EQ(g_net_count, 3);
    ASSERT_EQ(g_sys_info.process_count, 2u);
    corvane_set_error("%s", "before cleanup");

    corvane_cleanup();
    EXPECT_TRUE(records_are_zero());
    EXPECT_EQ(g_initialized, 0);
    EXPECT_STREQ(corvane_last_error(), "before cleanup");
}

TEST_F(Lifecycle, CleanupOfAnUninitialisedLibraryZeroesWhatTheProgramWrote) {
    // The globals are exported; a program may write them at any time.
    g_cpu_info.cores[CORVANE_MAX_CORES - 1].usage_percent = 42.0;
    // The counts are wrong on purpose, 7 here and -3 for the interfaces, and the last slots of two
    // arrays are written. Cleanup must clear the arrays whole, without going by the counts or by
    // g_initialized.
    g_disk_count = 7;
    g_disks[CORVANE_MAX_DISKS - 1].total_bytes = 1;
    g_net_count = -3;
    strcpy(g_nets[5].name, "eth5");
    g_sys_info.system_calls_sec = 9;
    g_mem_info.cache_bytes = 11;

    corvane_cleanup();
    corvane_cleanup();
    EXPECT_TRUE(records_are_zero());
    EXPECT_EQ(g_initialized, 0);
}

TEST_F(Lifecycle, EachReinitialisationStartsWithoutPreviousSamples) {
    unsigned long long ticks = 100000;
    unsigned long long ctxt = 4000000;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Counters keep growing across rounds, as on a real host.
        ticks += 10000;
        ctxt += 100000;
        // In the first round ticks is 110000, giving user 110000, system 27500 and idle 330000 for
        // each core. The file must be written before the init, whose first sample reads it.
        tree_.write("proc/stat", proc_stat(ticks, ticks / 4, ticks * 3, ctxt));
        corvane_set_error("%s", "from the previous round");
        EXPECT_EQ(clock_reads_during([] { EXPECT_EQ(corvane_init(), 0); }), 2);
        EXPECT_STREQ(corvane_last_error(), "");
        EXPECT_EQ(g_mem_info.total_physical_bytes, k_fixture_mem_total);
        // The first cycle has no previous counters: the usage is the average
        // since boot, and no context-switch rate is taken against the
        // counters of the round before.
        const auto busy = static_cast<double>(ticks + ticks / 4);
        // For the first round 137500 / 467500, about 29.41 %. The later rounds give the same
        // share, as all three counters are fixed multiples of ticks.
        const double since_boot = busy / (busy + static_cast<double>(ticks * 3)) * 100.0;
        EXPECT_DOUBLE_EQ(g_cpu_info.total_usage_percent, since_boot);
        EXPECT_DOUBLE_EQ(g_cpu_info.cores[1].usage_percent, since_boot);
        // The counter stands 95000 above the last one the previous round sampled (100000 added,
        // less the 5000 of its second cycle), so a sample that outlived the cleanup would show as
        // a rate here.
        EXPECT_EQ(g_sys_info.context_switches_sec, 0u);
        EXPECT_EQ(g_sys_info.system_calls_sec, 0u);

        // One second later (every clock reading is one), a second cycle.
        tree_.write("proc/stat", proc_stat(ticks + 300, ticks / 4 + 100, ticks * 3 + 600,
                                           ctxt + 5000));
        // Each core gained 300 user, 100 system and 600 idle ticks, so usage is 400 / 1000 = 40 %.
        // The 5000 switches over one second give 5000 per second, and the system-call figure is
        // expected at twice that.
        ASSERT_EQ(corvane_collect(), 0);
        EXPECT_DOUBLE_EQ(g_cpu_info.total_usage_percent, 40.0);
        EXPECT_EQ(g_sys_info.context_switches_sec, 5000u);
        EXPECT_EQ(g_sys_info.system_calls_sec, 10000u);

        corvane_cleanup();
        EXPECT_TRUE(records_are_zero());
        EXPECT_EQ(g_initialized, 0);
    }
}

}  // namespace
