// The cycle's fast path against its plain path (every file read until
// read(2) returns 0, every task directory listed): the same records over
// every fixture tree, over a large tree and on this host while signals keep
// arriving. The hostile files are compared in hostile_input_test.
#include "corvane.h"
#include "corvane_backend.h"
#include "kernel_tree.h"
#include "path_cycles.h"
#include "signal_storm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace corvane::test;
using corvane::backend::cycle_path;
using corvane::backend::thread_count_source;

namespace {

using CyclePath = path_cycles_test;

TEST_F(CyclePath, EveryFixtureTreeGivesTheSameRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const kernel_tree tree(fixture);
        const records fast = two_cycles(cycle_path::fast);
        EXPECT_EQ(corvane::backend::last_thread_count_source(), thread_count_source::listing)
            << "a copy of /proc has neither link counts nor a kernel-wide thread count";
        const records plain = two_cycles(cycle_path::plain);
        EXPECT_EQ(differing_records(fast, plain), "");
    }
}

// Thousands of processes, listed while a thread signals this one every few
// microseconds: the listing must not end early (nor the task listings).
TEST_F(CyclePath, LargeTreeUnderASignalStormGivesTheSameRecords) {
    const kernel_tree tree("small-host-every-record-filled");
    for (int pid = 1000; pid < 4000; pid++) {
        const std::string dir = "proc/" + std::to_string(pid) + "/task/";
        tree.mkdir(dir + std::to_string(pid));
        if (pid % 3 == 0) tree.mkdir(dir + std::to_string(pid + 100000));
    }
    const records plain = two_cycles(cycle_path::plain);
    ASSERT_GE(plain.sys.process_count, 3000u);
    const unsigned long before = signal_storm::delivered();
    std::vector<records> fast;
    {
        const signal_storm storm;
        for (int i = 0; i < 10; i++) fast.push_back(two_cycles(cycle_path::fast));
    }
    EXPECT_GT(signal_storm::delivered() - before, 100u) << "the storm barely ran";
    for (size_t i = 0; i < fast.size(); i++)
        EXPECT_EQ(differing_records(fast[i], plain), "")
            << "run " << i << ": processes " << fast[i].sys.process_count << " threads "
            << fast[i].sys.thread_count << " (plain " << plain.sys.thread_count << ") handles "
            << fast[i].sys.handle_count << " uptime " << fast[i].sys.uptime_seconds
            << " switches " << fast[i].sys.context_switches_sec << " (plain "
            << plain.sys.context_switches_sec << ")";
}

// On this host the records move between cycles; what must agree is every
// table's rows and the counts, between plain cycles before and after.
TEST_F(CyclePath, ThisHostUnderASignalStormLosesNoEntry) {
    const auto near = [](long value, long a, long b) {
        const long tolerance = 5 + std::max(a, b) / 20;  // other work starts and ends processes
        return value >= std::min(a, b) - tolerance && value <= std::max(a, b) + tolerance;
    };
    const auto names = [](const records &r) {
        std::string s = std::to_string(r.cpu.core_count) + " cores;";
        for (int i = 0; i < r.disk_count; i++) s += std::string(" ") + r.disks[i].name;
        s += ";";
        for (int i = 0; i < r.net_count; i++)
            s += std::string(" ") + r.nets[i].name + (r.nets[i].is_up != 0 ? "+" : "-");
        return s;
    };
    const unsigned long before = signal_storm::delivered();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        corvane::backend::set_kernel_root("");
        const records a = two_cycles(cycle_path::plain);
        records fast;
        {
            // Cycles go on until signals arrived during them: on a slow or
            // loaded machine (valgrind) few arrive within one pair.
            const unsigned long round_start = signal_storm::delivered();
            const signal_storm storm;
            int pairs = 0;
            do fast = two_cycles(cycle_path::fast);
            while (++pairs < 200 && signal_storm::delivered() - round_start < 10);
        }
        const records b = two_cycles(cycle_path::plain);
        EXPECT_EQ(names(fast), names(a));
        EXPECT_EQ(fast.mem.total_physical_bytes, a.mem.total_physical_bytes);
        EXPECT_EQ(fast.mem.total_commit_bytes, a.mem.total_commit_bytes);  // a late key of meminfo
        EXPECT_PRED3(near, static_cast<long>(fast.sys.process_count), a.sys.process_count,
                     b.sys.process_count);
        EXPECT_PRED3(near, static_cast<long>(fast.sys.thread_count), a.sys.thread_count,
                     b.sys.thread_count);
    }
    EXPECT_GT(signal_storm::delivered() - before, 100u) << "the storm barely ran";
}

}  // namespace
