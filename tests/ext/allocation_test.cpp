// The heap in a steady state: tables and the string store allocate only
// when they grow and keep their memory, and repeated samples of a handle
// over a tree that does not grow allocate nothing. The program's own malloc
// (bench/alloc_counter.c) counts every allocation of the process.
#include "ext/storage.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "pid_namespace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(CORVANE_COUNT_ALLOCATIONS)
#include "alloc_counter.h"
#endif

namespace {

using corvane::ext::string_store;
using corvane::ext::table;

class Allocations : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(CORVANE_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
        if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind's allocator replaces the counting one";
#endif
    }

    // Heap allocations made while fn runs.
    template <typename F>
    unsigned long long count(F &&fn) {
#if defined(CORVANE_COUNT_ALLOCATIONS)
        const unsigned long long before = alloc_counter_total();
        alloc_counter_start();
        fn();
        alloc_counter_stop();
        return alloc_counter_total() - before;
#else
        fn();
        return 0;
#endif
    }
};

struct row {
    uint64_t a;
    const char *name;
};

TEST_F(Allocations, TableGrowsThenKeepsItsMemory) {
    table<row> rows;
    auto fill = [&](size_t n) {
        rows.clear();
        for (size_t i = 0; i < n; i++) {
            row *r = rows.append();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->a, 0u);  // zeroed
            r->a = i;
        }
    };
    EXPECT_GT(count([&] { fill(1000); }), 0u);
    for (size_t i = 0; i < rows.size(); i++) ASSERT_EQ(rows[i].a, i);  // kept through every growth
    EXPECT_EQ(count([&] { fill(1000); }), 0u);
    EXPECT_EQ(count([&] { fill(10); }), 0u);
    EXPECT_EQ(rows.size(), 10u);
    EXPECT_GT(count([&] { fill(rows.capacity() + 1); }), 0u);
}

// Strings of any length arrive whole; those already stored stay in place
// while the store grows; after a clear the store is one chunk, and the same
// strings again need no allocation.
TEST_F(Allocations, StringStoreKeepsStringsWholeAndInPlace) {
    string_store store;
    std::vector<std::string> texts;
    for (int i = 0; i < 300; i++) texts.push_back(std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
    texts.push_back(std::string(20000, 'z'));
    std::vector<const char *> where;
    auto fill = [&] {
        where.clear();
        store.clear();
        for (const auto &t : texts) where.push_back(store.add(t.c_str(), t.size()));
    };
    where.reserve(texts.size());
    EXPECT_GT(count(fill), 0u);
    for (size_t i = 0; i < texts.size(); i++) ASSERT_EQ(std::string(where[i]), texts[i]) << i;
    EXPECT_GT(store.chunk_count(), 1u);

    EXPECT_GE(count(fill), 1u);  // the fold into one chunk
    EXPECT_EQ(store.chunk_count(), 1u);
    EXPECT_EQ(count(fill), 0u);
    for (size_t i = 0; i < texts.size(); i++) ASSERT_EQ(std::string(where[i]), texts[i]) << i;
}

// Every family, every mount (a network one through the handle's worker);
// every record and row copied out.
TEST_F(Allocations, SteadySamplesAllocateNothing) {
    const corvane::test::fixture_tree tree("ext-load-busy-host");
    // the files of every other family, from their fixtures
    for (const char *fixture : {"ext-cpu-holes-beyond-128", "ext-memory-kernel-6.1", "ext-pressure-kernel-6.1",
                                "ext-host-kernel-6.1", "ext-cgroup-v2-nested"})
        std::filesystem::copy(std::string(CORVANE_FIXTURES) + "/" + fixture, tree.root(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    // Without kept descriptors, and with them (kept on the fixture's file
    // system too, so that the kept path runs).
    for (const uint64_t kept : {uint64_t{0}, uint64_t{4096}}) {
        SCOPED_TRACE(kept);
        auto options = corvane::test::ext_options(tree.root().c_str(), corvane_ext_known_families());
        options.mounts = CORVANE_EXT_MOUNTS_EVERY | CORVANE_EXT_MOUNTS_MEASURE_NETWORK;
        options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
        options.kept_descriptors = kept;
        auto handle = corvane::test::open_ext(options);
        ASSERT_TRUE(handle);
        handle->kept.keep_on_any_filesystem();
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        for (size_t family = 0; family <= CORVANE_EXT_FAMILY_LAST_POSSIBLE; family++) {
            if ((corvane_ext_known_families() & CORVANE_EXT_FAMILY_BIT(family)) == 0) continue;
            const auto id = static_cast<corvane_ext_family>(family);
            EXPECT_EQ(corvane_ext_family_status(handle.get(), id), CORVANE_EXT_READ)
                << family << ": " << corvane_ext_family_error(handle.get(), id);
        }
        ASSERT_EQ(corvane_ext_mount_count(handle.get()), 6u);  // the cgroup family's mount the last
        corvane_ext_mount network{};
        ASSERT_EQ(corvane_ext_get_mount_row(handle.get(), 4, &network, sizeof network), 0);
        EXPECT_EQ(network.usage, CORVANE_EXT_USAGE_MEASURED);
        EXPECT_EQ(corvane_ext_disk_count(handle.get()), 2u);
        EXPECT_EQ(corvane_ext_interface_count(handle.get()), 5u);
        const unsigned long long made = count([&] {
            for (int i = 0; i < 100; i++) {
                corvane_ext_load load{};
                corvane_ext_cpu cpu{};
                corvane_ext_cpu_times core{};
                corvane_ext_memory memory{};
                corvane_ext_vmstat vmstat{};
                corvane_ext_pressure pressure{};
                corvane_ext_host host{};
                corvane_ext_cgroup cgroup{};
                corvane_ext_cgroup_io io{};
                corvane_ext_pressure cgroup_pressure{};
                corvane_ext_process process{};
                ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
                for (uint64_t f = 0; f < 64; f++) {
                    if ((corvane_ext_known_families() & (uint64_t{1} << f)) == 0) continue;
                    const auto family = static_cast<corvane_ext_family>(f);
                    ASSERT_EQ(corvane_ext_family_status(handle.get(), family), CORVANE_EXT_READ)
                        << corvane_ext_family_error(handle.get(), family);
                }
                ASSERT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), 0);
                ASSERT_EQ(corvane_ext_get_cpu(handle.get(), &cpu, sizeof cpu), 0);
                ASSERT_EQ(corvane_ext_cpu_core_count(handle.get()), 197u);
                ASSERT_EQ(corvane_ext_get_cpu_core(handle.get(), 196, &core, sizeof core), 0);
                ASSERT_EQ(corvane_ext_get_memory(handle.get(), &memory, sizeof memory), 0);
                ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &vmstat, sizeof vmstat), 0);
                ASSERT_EQ(corvane_ext_get_pressure(handle.get(), CORVANE_EXT_PRESSURE_IO, &pressure, sizeof pressure), 0);
                ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
                corvane_ext_mount mount{};
                for (size_t r = 0; r < corvane_ext_mount_count(handle.get()); r++)
                    ASSERT_EQ(corvane_ext_get_mount_row(handle.get(), r, &mount, sizeof mount), 0);
                corvane_ext_disk disk{};
                for (size_t r = 0; r < corvane_ext_disk_count(handle.get()); r++)
                    ASSERT_EQ(corvane_ext_get_disk_row(handle.get(), r, &disk, sizeof disk), 0);
                corvane_ext_interface nic{};
                for (size_t r = 0; r < corvane_ext_interface_count(handle.get()); r++)
                    ASSERT_EQ(corvane_ext_get_interface_row(handle.get(), r, &nic, sizeof nic), 0);
                ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &cgroup, sizeof cgroup), 0);
                ASSERT_EQ(corvane_ext_cgroup_io_count(handle.get()), 3u);
                ASSERT_EQ(corvane_ext_get_cgroup_io_row(handle.get(), 2, &io, sizeof io), 0);
                ASSERT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), CORVANE_EXT_PRESSURE_IO, &cgroup_pressure, sizeof cgroup_pressure), 0);
                ASSERT_EQ(corvane_ext_get_process_row(handle.get(), 0, &process, sizeof process), 0);
            }
        });
        EXPECT_EQ(made, 0u) << "allocations in 100 samples";
        EXPECT_EQ(handle->kept.used() > 0, kept != 0);
    }
}

// The same on this host, whose files differ from the fixtures' (cpuinfo
// instead of cpufreq, a procfs to count threads on).
// Processes come and go on a live host, and its table and command lines grow
// with them: the processes family is left to the generated trees of its
// benchmark and the fixture above.
TEST_F(Allocations, SteadySamplesOfThisHostAllocateNothing) {
    for (const uint64_t kept : {uint64_t{0}, uint64_t{4096}}) {  // this host's sysfs files kept, or not
        SCOPED_TRACE(kept);
        auto options = corvane::test::ext_options("/", corvane_ext_known_families() & ~CORVANE_EXT_PROCESSES);
        options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
        options.kept_descriptors = kept;
        auto handle = corvane::test::open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        const unsigned long long made = count([&] {
            for (int i = 0; i < 20; i++) ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        });
        EXPECT_EQ(made, 0u) << "allocations in 20 samples";
        EXPECT_EQ(handle->kept.used() > 0, kept != 0);
    }
}

// The processes of a PID namespace of its own, which change only as the
// test says: the kept path (every stat kept open, read again with pread,
// the owner from the folder) allocates nothing sample after sample.
TEST_F(Allocations, SteadySamplesThroughKeptStatAllocateNothing) {
    const int status = corvane::test::in_new_pid_namespace([this] {
        pid_t sleepers[3] = {};
        for (pid_t &p : sleepers) p = corvane::test::start_named_sleeper("sleeper");
        auto options = corvane::test::ext_options(nullptr, CORVANE_EXT_PROCESSES);
        options.kept_descriptors = 64;
        auto handle = corvane::test::open_ext(options);
        int failed = handle ? 0 : 1;
        for (int i = 0; failed == 0 && i < 4; i++) failed = corvane_ext_sample(handle.get()) != 0 ? 2 : 0;
        size_t descriptors = 0;
        if (DIR *fds = opendir("/proc/self/fd")) {
            while (const dirent *entry = readdir(fds)) descriptors += entry->d_name[0] != '.' ? 1 : 0;
            closedir(fds);
        }
        // 0, 1, 2, the root, the listing's own and one kept for each of 4
        if (failed == 0 && (corvane_ext_process_count(handle.get()) != 4 || descriptors < 5 + 4)) failed = 3;
        const unsigned long long made = count([&] {
            for (int i = 0; failed == 0 && i < 50; i++) {
                corvane_ext_process row{};
                if (corvane_ext_sample(handle.get()) != 0 ||
                    corvane_ext_get_process_row(handle.get(), 3, &row, sizeof row) != 0)
                    failed = 4;
            }
        });
        for (const pid_t p : sleepers) corvane::test::end_child(p);
        if (failed != 0) fprintf(stderr, "the namespace's samples failed (%d)\n", failed);
        if (made != 0) fprintf(stderr, "%llu allocations in 50 samples\n", made);
        return failed != 0 ? failed : made != 0 ? 5 : 0;
    });
    if (status == corvane::test::k_no_namespace) GTEST_SKIP() << "a PID namespace needs root";
    EXPECT_EQ(status, 0) << "in the namespace (its message above)";
}

}  // namespace
