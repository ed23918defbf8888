// Many cycles leave the heap as they found it: a cycle allocates nothing,
// and a snapshot keeps only its latest text, which cleanup gives back.
#include "corvane.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <valgrind/valgrind.h>

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_ASAN 1
#endif
#endif

namespace {

constexpr int k_warm_up = 20;
constexpr int k_cycles = 300;
// Small freed blocks that the allocator caches per thread still count as in
// use, so a few hundred bytes may come and go; a leak of one block per
// cycle would add at least 32 bytes × k_cycles.
constexpr long k_slack = 1024;

// Bytes the C library's allocator has handed out and not taken back.
long heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

long held_text(const char *text) {
    return static_cast<long>(malloc_usable_size(const_cast<char *>(text)));
}

class LeakLoop : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(CORVANE_TEST_ASAN)
        GTEST_SKIP() << "the sanitizer's allocator keeps no glibc heap figures";
#endif
        if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind's allocator keeps no glibc heap figures";
        corvane_cleanup();
    }
    void TearDown() override { corvane_cleanup(); }

    // Collect and snapshot n times; the last snapshot text, null on failure.
    static const char *cycles(int n) {
        const char *text = nullptr;
        for (int i = 0; i < n; i++) {
            if (corvane_collect() != 0) return nullptr;
            text = corvane_get_snapshot_json();
        }
        return text != nullptr && strcmp(text, "{}") != 0 ? text : nullptr;
    }
};

// On this host, with its real /proc and /sys.
TEST_F(LeakLoop, HeapHoldsOnlyTheLatestSnapshotText) {
    const char *text = cycles(k_warm_up);
    ASSERT_NE(text, nullptr);
    const long before = heap_in_use() - held_text(text);
    text = cycles(k_cycles);
    ASSERT_NE(text, nullptr);
    const long after = heap_in_use() - held_text(text);
    EXPECT_LE(std::labs(after - before), k_slack)
        << before << " bytes before, " << after << " after";
}

// Sixty-four interfaces make a text of many kilobytes, far above any block
// the allocator caches, so its return shows in the heap figures.
TEST_F(LeakLoop, CleanupGivesBackTheSnapshotText) {
    corvane::test::kernel_tree tree("small-host-every-record-filled");
    std::string net_dev = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
    for (int i = 0; i < CORVANE_MAX_NETS; i++)
        net_dev += "  veth" + std::to_string(i) + ": 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n";
    tree.write("proc/net/dev", net_dev);

    ASSERT_NE(cycles(k_warm_up), nullptr);
    corvane_cleanup();
    const long baseline = heap_in_use();

    const char *text = cycles(k_cycles);
    ASSERT_NE(text, nullptr);
    const long held = held_text(text);
    ASSERT_GT(held, 8 * 1024);
    const long in_use = heap_in_use();
    corvane_cleanup();
    EXPECT_LE(heap_in_use() + held, in_use);
    const long after = heap_in_use();
    EXPECT_LE(std::labs(after - baseline), k_slack)
        << baseline << " bytes before, " << after << " after";
}

}  // namespace
