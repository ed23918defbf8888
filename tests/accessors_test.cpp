// The five accessors: argument checks, implicit initialisation, copies of the
// records and the cut of the two tables.
#include "corvane.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using corvane::test::kernel_tree;

namespace {

// Not zero, so memory the library clears shows up just as memory it fills does.
constexpr unsigned char k_untouched = 0xA5;  // fill of caller memory the library must not write
// Negative, so it cannot be mistaken for a row count, not even for the 0 of an empty table.
constexpr int k_sentinel_count = -12345;

// Compares the raw bytes of n objects, padding included, so a stray write is found wherever it
// lands in a record.
template <typename T>
bool all_bytes(const T *objects, size_t n, unsigned char value) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(objects);
    for (size_t i = 0; i < sizeof(T) * n; i++)
        if (bytes[i] != value) return false;
    return true;
}

template <typename T>
bool all_zero(const T &object) {
    return all_bytes(&object, 1, 0);
}

// Looks at the whole tables, not just the rows in use, so a row left over behind a count of 0
// still fails the check.
bool records_are_zero() {
    return all_zero(g_cpu_info) && all_zero(g_mem_info) && all_zero(g_disks) &&
           g_disk_count == 0 && all_zero(g_nets) && g_net_count == 0 && all_zero(g_sys_info);
}

// Padding takes part in the comparison, so equality here means a copy of whole objects rather than
// of field by field values. With n = 0 the answer is true, which the tests with an expected count
// of 0 rely on.
template <typename T>
bool same_bytes(const T *a, const T *b, size_t n) {
    return memcmp(a, b, sizeof(T) * n) == 0;
}

// Caller memory for every accessor, filled with a pattern the library never
// writes, so that any byte it does write shows.
struct caller_memory {
    // Being larger than the tables, it leaves rows behind each copy whose fill can be checked, and
    // max_count = rows never limits a result by itself.
    static constexpr int rows = 100;  // more than either table holds
    corvane_cpu_info cpu;
    corvane_mem_info mem;
    corvane_sys_info sys;
    corvane_disk_info disks[rows];
    corvane_net_info nets[rows];
    int count = k_sentinel_count;

    // memset rather than member initialisers, because padding bytes have to carry the pattern too.
    // count is left out: it starts as the sentinel, and untouched() compares it with that.
    caller_memory() {
        memset(&cpu, k_untouched, sizeof cpu);
        memset(&mem, k_untouched, sizeof mem);
        memset(&sys, k_untouched, sizeof sys);
        memset(disks, k_untouched, sizeof disks);
        memset(nets, k_untouched, sizeof nets);
    }
    bool untouched() const {
        return all_bytes(&cpu, 1, k_untouched) && all_bytes(&mem, 1, k_untouched) &&
               all_bytes(&sys, 1, k_untouched) && all_bytes(disks, rows, k_untouched) &&
               all_bytes(nets, rows, k_untouched) && count == k_sentinel_count;
    }
};

// A two-core /proc/stat; both cores run alike.
std::string proc_stat(unsigned long long busy, unsigned long long idle) {
    // busy goes into the first column (user) and idle into the fourth; the other columns stay 0,
    // so the usage since boot is busy / (busy + idle).
    const std::string core = std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0\n";
    const std::string all =
        std::to_string(2 * busy) + " 0 0 " + std::to_string(2 * idle) + " 0 0 0 0\n";
    // The "cpu" line is the sum of both cores: proc_stat(100, 900) gives 200 and 1800 there and
    // 100 and 900 per core. The total and each core therefore have the same percentage, and the
    // tests can expect one value for both.
    return "cpu  " + all + "cpu0 " + core + "cpu1 " + core + "ctxt 4000000\n";
}

class Accessors : public ::testing::Test {
protected:
    void SetUp() override {
        // The library keeps its state in globals, so whatever an earlier test in the same process
        // left behind has to go before this one starts.
        corvane_cleanup();
        // Three file systems: the root and two more with directories to measure.
        tree_.mkdir("boot");
        tree_.mkdir("srv");
        // Four mounts but three disks: the tests expect the proc entry to be left out of the
        // table. The expected count of 3 in the tests below comes from here.
        tree_.write("proc/mounts",
                    "/dev/vda1 / ext4 rw,relatime 0 0\n"
                    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
                    "/dev/vda15 /boot vfat rw,relatime,fmask=0077,dmask=0077 0 0\n"
                    "/dev/vdb /srv xfs rw,relatime,attr2,inode64,noquota 0 0\n");
    }
    void TearDown() override { corvane_cleanup(); }

    // A member of the fixture, so it exists before SetUp() writes to it and is destroyed after
    // TearDown() has cleaned up the library.
    kernel_tree tree_{"small-host-every-record-filled"};
};

// ---------------------------------------------------------------------------
// Bad arguments

struct bad_call {
    // Becomes the last part of the test's name, so it has to be unique in its list and made of
    // letters, digits and underscores only.
    const char *name;
    // Gets the patterned memory so that the arguments around the bad one are valid, and so that
    // the test can see whether the refused call wrote to them.
    std::function<int(caller_memory &)> call;
    const char *message;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failure would print
// the parameter as raw bytes.
void PrintTo(const bad_call &c, std::ostream *os) { *os << c.name; }

// The texts are compared whole, so a change of wording in the library has to be made here too. The
// single-record accessors name the NULL pointer; the table accessors have one message for a bad
// pointer and a bad size.
const char *const k_cpu_message = "corvane_get_cpu: NULL pointer provided";
const char *const k_mem_message = "corvane_get_memory: NULL pointer provided";
const char *const k_sys_message = "corvane_get_system: NULL pointer provided";
const char *const k_disks_message = "corvane_get_disks: Invalid arguments";
const char *const k_nets_message = "corvane_get_network: Invalid arguments";

class BadArguments : public Accessors, public ::testing::WithParamInterface<bad_call> {};

TEST_P(BadArguments, FailWithTheMessageAndNeitherInitialiseNorSample) {
    caller_memory mem;
    // An error already in place shows that the refused call replaces the message and does not just
    // leave the old one standing.
    corvane_set_error("%s", "older failure");
    EXPECT_EQ(GetParam().call(mem), -1);
    EXPECT_STREQ(corvane_last_error(), GetParam().message);
    // SetUp() ended with a cleanup, so a 1 here, or any byte set in the records, could only come
    // from the refused call.
    EXPECT_EQ(g_initialized, 0);
    EXPECT_TRUE(records_are_zero());
    EXPECT_TRUE(mem.untouched());
}

TEST_P(BadArguments, FailOnAnInitialisedLibraryWithoutSampling) {
    ASSERT_EQ(corvane_init(), 0);
    const corvane_mem_info before = g_mem_info;
    // Changes the host after the sample was taken: had the refused call sampled again, g_mem_info
    // would differ from the copy made above.
    tree_.write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 1000 kB\n");
    corvane_set_error("%s", "older failure");
    caller_memory mem;
    EXPECT_EQ(GetParam().call(mem), -1);
    EXPECT_STREQ(corvane_last_error(), GetParam().message);
    EXPECT_EQ(g_initialized, 1);
    EXPECT_TRUE(same_bytes(&g_mem_info, &before, 1));
    EXPECT_TRUE(mem.untouched());
}

// Each table call is wrong in exactly one argument, so every check has to refuse on its own
// without help from another. A size of 0 counts as invalid just as a negative one does.
INSTANTIATE_TEST_SUITE_P(
    AllAccessors, BadArguments,
    ::testing::Values(
        bad_call{"cpu_null", [](caller_memory &) { return corvane_get_cpu(nullptr); },
                 k_cpu_message},
        bad_call{"memory_null", [](caller_memory &) { return corvane_get_memory(nullptr); },
                 k_mem_message},
        bad_call{"system_null", [](caller_memory &) { return corvane_get_system(nullptr); },
                 k_sys_message},
        bad_call{"disks_max_0",
                 [](caller_memory &m) { return corvane_get_disks(m.disks, 0, &m.count); },
                 k_disks_message},
        bad_call{"disks_max_negative",
                 [](caller_memory &m) { return corvane_get_disks(m.disks, -1, &m.count); },
                 k_disks_message},
        bad_call{"disks_max_int_min",
                 [](caller_memory &m) { return corvane_get_disks(m.disks, INT_MIN, &m.count); },
                 k_disks_message},
        bad_call{"disks_null_count",
                 [](caller_memory &m) { return corvane_get_disks(m.disks, 4, nullptr); },
                 k_disks_message},
        bad_call{"disks_null_rows",
                 [](caller_memory &m) { return corvane_get_disks(nullptr, 4, &m.count); },
                 k_disks_message},
        bad_call{"network_max_0",
                 [](caller_memory &m) { return corvane_get_network(m.nets, 0, &m.count); },
                 k_nets_message},
        bad_call{"network_max_negative",
                 [](caller_memory &m) { return corvane_get_network(m.nets, -7, &m.count); },
                 k_nets_message},
        bad_call{"network_null_count",
                 [](caller_memory &m) { return corvane_get_network(m.nets, 4, nullptr); },
                 k_nets_message},
        bad_call{"network_null_rows",
                 [](caller_memory &m) { return corvane_get_network(nullptr, 4, &m.count); },
                 k_nets_message}),
    [](const ::testing::TestParamInfo<bad_call> &param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// The first call initialises

struct good_call {
    const char *name;
    // Expected to return 0 and to fill only the member of caller_memory that belongs to its
    // accessor.
    std::function<int(caller_memory &)> call;
    // Whether the caller's copy is byte for byte what the globals hold.
    std::function<bool(const caller_memory &)> copy_matches;
};

void PrintTo(const good_call &c, std::ostream *os) { *os << c.name; }

class FirstCall : public Accessors, public ::testing::WithParamInterface<good_call> {};

TEST_P(FirstCall, AfterCleanupInitialisesAndCopiesTheSecondOfTwoCycles) {
    // A full cycle followed by a cleanup makes this the first call on a library that was used
    // before, not on a fresh process; the records must be back at zero before the call fills them
    // again.
    ASSERT_EQ(corvane_collect(), 0);
    corvane_cleanup();
    ASSERT_TRUE(records_are_zero());

    // A cycle run straight through the seam leaves previous counters behind.
    // New counters then give the usage over that step in the first cycle of
    // the initialisation (75 %), and the second cycle, which sees no new
    // ticks, falls back to the average since boot (400 of 1400 ticks).
    tree_.write("proc/stat", proc_stat(100, 900));
    // Samples without going through the initialisation, which the next line confirms:
    // g_initialized is still 0, so the accessor under test still has to initialise.
    ASSERT_EQ(corvane_platform_collect(), 0);
    ASSERT_EQ(g_initialized, 0);
    // Per core, busy grows by 300 and idle by 100, which is where the 75 % come from: 300 / 400.
    tree_.write("proc/stat", proc_stat(400, 1000));
    corvane_set_error("%s", "stale failure");

    caller_memory mem;
    ASSERT_EQ(GetParam().call(mem), 0);
    EXPECT_EQ(g_initialized, 1);
    // The stale message set above must be gone: a successful call leaves an empty error text.
    EXPECT_STREQ(corvane_last_error(), "");
    // About 28.57 %. A result of 75 would mean that the initialisation stopped after one cycle.
    // The sum line holds 800 of 2800 ticks and core 0 holds 400 of 1400, hence the same value
    // twice.
    EXPECT_DOUBLE_EQ(g_cpu_info.total_usage_percent, 400.0 / 1400.0 * 100.0);
    EXPECT_DOUBLE_EQ(g_cpu_info.cores[0].usage_percent, 400.0 / 1400.0 * 100.0);
    EXPECT_TRUE(GetParam().copy_matches(mem));
}

// Each matcher also checks a value known from the tree, since two records that are both empty
// would compare equal as well.
INSTANTIATE_TEST_SUITE_P(
    AllAccessors, FirstCall,
    ::testing::Values(
        good_call{"cpu", [](caller_memory &m) { return corvane_get_cpu(&m.cpu); },
                  [](const caller_memory &m) {
                      return m.cpu.core_count == 2 && same_bytes(&m.cpu, &g_cpu_info, 1);
                  }},
        good_call{"memory", [](caller_memory &m) { return corvane_get_memory(&m.mem); },
                  [](const caller_memory &m) {
                      // The kB of meminfo are units of 1024 bytes, so 4030680 kB become 4127416320
                      // bytes.
                      return m.mem.total_physical_bytes == 4030680ull * 1024 &&
                             same_bytes(&m.mem, &g_mem_info, 1);
                  }},
        good_call{"system", [](caller_memory &m) { return corvane_get_system(&m.sys); },
                  [](const caller_memory &m) {
                      return m.sys.uptime_seconds == 5231 && same_bytes(&m.sys, &g_sys_info, 1);
                  }},
        good_call{"disks",
                  [](caller_memory &m) {
                      return corvane_get_disks(m.disks, caller_memory::rows, &m.count);
                  },
                  [](const caller_memory &m) {
                      // Rows 0 to 2 are the copy; rows 3 to 99 must still carry the fill, though
                      // max_count allowed writing them.
                      return m.count == 3 && same_bytes(m.disks, g_disks, 3) &&
                             all_bytes(m.disks + 3, caller_memory::rows - 3, k_untouched);
                  }},
        good_call{"network",
                  [](caller_memory &m) {
                      return corvane_get_network(m.nets, caller_memory::rows, &m.count);
                  },
                  [](const caller_memory &m) {
                      return m.count == 3 && strcmp(m.nets[1].name, "eth0") == 0 &&
                             same_bytes(m.nets, g_nets, 3) &&
                             all_bytes(m.nets + 3, caller_memory::rows - 3, k_untouched);
                  }}),
    [](const ::testing::TestParamInfo<good_call> &param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Copies

TEST_F(Accessors, CpuCopyHoldsEveryRowWhateverTheCoreCount) {
    ASSERT_EQ(corvane_init(), 0);
    ASSERT_EQ(g_cpu_info.core_count, 2u);
    // With two cores in use, a copy that stopped at core_count would miss this last row. 12.5 is
    // exact in binary, so the plain comparison at the end is sound.
    g_cpu_info.cores[CORVANE_MAX_CORES - 1].usage_percent = 12.5;  // beyond the sample
    caller_memory mem;
    ASSERT_EQ(corvane_get_cpu(&mem.cpu), 0);
    EXPECT_TRUE(same_bytes(&mem.cpu, &g_cpu_info, 1));
    EXPECT_EQ(mem.cpu.cores[CORVANE_MAX_CORES - 1].usage_percent, 12.5);
}

TEST_F(Accessors, CallsWithoutCollectBetweenThemReturnTheSameSample) {
    ASSERT_EQ(corvane_init(), 0);
    caller_memory first;
    ASSERT_EQ(corvane_get_cpu(&first.cpu), 0);
    ASSERT_EQ(corvane_get_memory(&first.mem), 0);
    ASSERT_EQ(corvane_get_system(&first.sys), 0);
    // caller_memory has a single count, which the network call below uses, so the disks need one
    // of their own.
    int first_disks = 0;
    ASSERT_EQ(corvane_get_disks(first.disks, caller_memory::rows, &first_disks), 0);
    ASSERT_EQ(corvane_get_network(first.nets, caller_memory::rows, &first.count), 0);

    // The host changes; only a collect would see it.
    tree_.write("proc/stat", proc_stat(5000, 5000));
    // Together with the files around it, this changes an input of each of the five records, so no
    // accessor could sample again unnoticed.
    tree_.write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 1000 kB\n");
    tree_.write("proc/uptime", "9999.00 1.00\n");
    tree_.write("proc/mounts", "/dev/vda1 / ext4 rw 0 0\n");
    tree_.write("proc/net/dev",
                "Inter-|\n face |\n  eth9: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");

    // Filled with the same pattern as first, which lets the table comparisons below run over all
    // 100 rows: the rows neither call wrote are equal too.
    caller_memory second;
    ASSERT_EQ(corvane_get_cpu(&second.cpu), 0);
    ASSERT_EQ(corvane_get_memory(&second.mem), 0);
    ASSERT_EQ(corvane_get_system(&second.sys), 0);
    int second_disks = 0;
    ASSERT_EQ(corvane_get_disks(second.disks, caller_memory::rows, &second_disks), 0);
    ASSERT_EQ(corvane_get_network(second.nets, caller_memory::rows, &second.count), 0);

    EXPECT_TRUE(same_bytes(&first.cpu, &second.cpu, 1));
    EXPECT_TRUE(same_bytes(&first.mem, &second.mem, 1));
    EXPECT_TRUE(same_bytes(&first.sys, &second.sys, 1));
    EXPECT_EQ(first_disks, 3);
    EXPECT_EQ(second_disks, 3);
    EXPECT_TRUE(same_bytes(first.disks, second.disks, caller_memory::rows));
    EXPECT_EQ(first.count, 3);
    EXPECT_EQ(second.count, 3);
    EXPECT_TRUE(same_bytes(first.nets, second.nets, caller_memory::rows));

    // The counter-check: after a collect the new meminfo does show, so the equal samples above
    // were not due to changes the library could not see.
    ASSERT_EQ(corvane_collect(), 0);
    ASSERT_EQ(corvane_get_memory(&second.mem), 0);
    EXPECT_EQ(second.mem.total_physical_bytes, 2000u * 1024);
}

// ---------------------------------------------------------------------------
// Tables

struct table_cut {
    // expected is the smaller of max_count and the three rows each table holds.
    int max_count;
    int expected;
};

void PrintTo(const table_cut &c, std::ostream *os) {
    *os << "max_count " << c.max_count << ", " << c.expected << " rows";
}

class TableCut : public Accessors, public ::testing::WithParamInterface<table_cut> {};

// Both tables hold three rows here.
TEST_P(TableCut, CopiesTheLeadingRowsAndLeavesTheRestOfTheCallersRows) {
    ASSERT_EQ(corvane_init(), 0);
    // Guards the premise of the parameters: with another number of rows the expected values would
    // mean nothing.
    ASSERT_EQ(g_disk_count, 3);
    ASSERT_EQ(g_net_count, 3);
    const auto [max_count, expected] = GetParam();

    caller_memory mem;
    ASSERT_EQ(corvane_get_network(mem.nets, max_count, &mem.count), 0);
    EXPECT_EQ(mem.count, expected);
    EXPECT_TRUE(same_bytes(mem.nets, g_nets, static_cast<size_t>(expected)));
    EXPECT_TRUE(all_bytes(mem.nets + expected, caller_memory::rows - expected, k_untouched));

    // The network call has already written count, so it is set back; otherwise a disks call that
    // left it alone would pass with the old value.
    mem.count = k_sentinel_count;
    ASSERT_EQ(corvane_get_disks(mem.disks, max_count, &mem.count), 0);
    EXPECT_EQ(mem.count, expected);
    EXPECT_TRUE(same_bytes(mem.disks, g_disks, static_cast<size_t>(expected)));
    EXPECT_TRUE(all_bytes(mem.disks + expected, caller_memory::rows - expected, k_untouched));
}

// Covers a cut after one and two rows, the exact fit, one row more than there is, and the whole of
// the caller's array.
INSTANTIATE_TEST_SUITE_P(MaxCounts, TableCut,
                         ::testing::Values(table_cut{1, 1}, table_cut{2, 2}, table_cut{3, 3},
                                           table_cut{4, 3}, table_cut{caller_memory::rows, 3}),
                         [](const ::testing::TestParamInfo<table_cut> &param_info) {
                             return "max_" + std::to_string(param_info.param.max_count);
                         });

TEST_F(Accessors, EmptyTableSucceedsWithCountZeroAndTouchesNoRow) {
    // Only the two heading lines, with no interface after them, so the file reads well but yields
    // no row.
    tree_.write("proc/net/dev",
                "Inter-|   Receive                                                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                "packets errs drop fifo colls carrier compressed\n");
    ASSERT_EQ(corvane_init(), 0);
    ASSERT_EQ(g_net_count, 0);
    caller_memory mem;
    EXPECT_EQ(corvane_get_network(mem.nets, caller_memory::rows, &mem.count), 0);
    // The 0 has to be written over the sentinel: an empty table is a success with a count, not a
    // call that does nothing.
    EXPECT_EQ(mem.count, 0);
    EXPECT_TRUE(all_bytes(mem.nets, caller_memory::rows, k_untouched));
}

// The counts are exported and a program may write anything into them; the
// accessors never reach outside the tables.
class CountWrittenByTheProgram : public Accessors, public ::testing::WithParamInterface<int> {};

TEST_P(CountWrittenByTheProgram, IsClampedToTheTable) {
    ASSERT_EQ(corvane_init(), 0);
    const int written = GetParam();
    // Each table has 64 rows: -1 becomes 0, 64 stays, and 65 becomes 64. The caller offers 100
    // rows, so the limit seen here is that of the table and not of max_count.
    const int expected = written < 0 ? 0 : (written > 64 ? 64 : written);
    // Set after the initialisation, so the counts no longer agree with the three sampled rows. The
    // accessors are then expected to copy rows past the sample as they stand, up to the table's
    // end.
    g_disk_count = written;
    g_net_count = written;

    caller_memory mem;
    ASSERT_EQ(corvane_get_disks(mem.disks, caller_memory::rows, &mem.count), 0);
    EXPECT_EQ(mem.count, expected);
    EXPECT_TRUE(same_bytes(mem.disks, g_disks, static_cast<size_t>(expected)));
    EXPECT_TRUE(all_bytes(mem.disks + expected, caller_memory::rows - expected, k_untouched));

    mem.count = k_sentinel_count;
    ASSERT_EQ(corvane_get_network(mem.nets, caller_memory::rows, &mem.count), 0);
    EXPECT_EQ(mem.count, expected);
    EXPECT_TRUE(same_bytes(mem.nets, g_nets, static_cast<size_t>(expected)));
    EXPECT_TRUE(all_bytes(mem.nets + expected, caller_memory::rows - expected, k_untouched));

    // A snapshot reads the same tables.
    EXPECT_STRNE(corvane_get_snapshot_json(), "{}");
}

// 64 and 65 sit on either side of the limit, 1000 exceeds the caller's rows as well, and the two
// extremes of int would expose arithmetic on the count before it is clamped.
INSTANTIATE_TEST_SUITE_P(OutOfRange, CountWrittenByTheProgram,
                         ::testing::Values(-1, INT_MIN, 64, 65, 1000, INT_MAX));

}  // namespace
