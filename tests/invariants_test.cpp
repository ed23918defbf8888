// The shared check of the snapshot: "{}" holds only where the records make
// the writer fail (a real value it writes is not finite), and a document
// does not hold there.
#include "corvane.h"
#include "invariants.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace corvane::test;

namespace {

// One way to spoil the records. apply is a lambda without captures, so it fits a plain function
// pointer, and it writes straight into the exported globals.
struct damage {
    const char *name;
    void (*apply)();
    bool snapshot_fails;
};

// The lambdas read core_count and g_disk_count when they run, after the test has collected, so the
// indexes follow the fixture's rows.
const damage k_damages[] = {
    {"None", [] {}, false},
    {"TotalUsageNaN", [] { g_cpu_info.total_usage_percent = NAN; }, true},
    {"LastCoreSecondsInfinite",
     [] { g_cpu_info.cores[g_cpu_info.core_count - 1].dpc_seconds = INFINITY; }, true},
    {"MemoryLoadNegativeInfinite", [] { g_mem_info.memory_load_percent = -INFINITY; }, true},
    {"FirstQueueLengthNaN", [] { g_disks[0].queue_length = NAN; }, true},
    // Rows past the counts are not written.
    {"CoreBeyondTheCountNaN", [] { g_cpu_info.cores[g_cpu_info.core_count].usage_percent = NAN; },
     false},
    {"DiskBeyondTheCountNaN", [] { g_disks[g_disk_count].queue_length = NAN; }, false},
};

class SnapshotInvariant : public ::testing::TestWithParam<damage> {
protected:
    // Cleanup zeroes the records, so a NaN written by one row does not reach the next test.
    void TearDown() override { corvane_cleanup(); }
};

TEST_P(SnapshotInvariant, AcceptsTheEmptyObjectOnlyWhereTheWriterMustFail) {
    kernel_tree tree("small-host-every-record-filled");
    ASSERT_EQ(corvane_init(), 0);
    ASSERT_GT(g_disk_count, 0);
    // Two rows write to the slot just past the used ones, g_disks[g_disk_count] and
    // cores[core_count]. A full array would put those writes outside it.
    ASSERT_LT(g_disk_count, CORVANE_MAX_DISKS);
    ASSERT_LT(g_cpu_info.core_count, static_cast<uint32_t>(CORVANE_MAX_CORES));
    // Copied into a string because the next snapshot call replaces the text, and this document is
    // needed again after the damage.
    const std::string whole = corvane_get_snapshot_json();
    ASSERT_EQ(broken_snapshot_invariant(whole.c_str()), "");

    GetParam().apply();
    const char *json = corvane_get_snapshot_json();
    EXPECT_EQ(strcmp(json, "{}") == 0, GetParam().snapshot_fails) << json;
    EXPECT_EQ(broken_snapshot_invariant(json), "");
    // The check must also refuse the opposite answer; one that accepted everything would pass the
    // expectations above.
    if (GetParam().snapshot_fails)
        EXPECT_NE(broken_snapshot_invariant(whole.c_str()), "") << "a document where none can be";
    else
        EXPECT_NE(broken_snapshot_invariant("{}"), "") << "\"{}\" where the writer succeeds";
}

INSTANTIATE_TEST_SUITE_P(Records, SnapshotInvariant, ::testing::ValuesIn(k_damages),
                         [](const ::testing::TestParamInfo<damage> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
