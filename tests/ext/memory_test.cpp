// The memory family: the parsers on texts, the family over kernels with and
// without the later keys, damaged files, and the real host against its
// /proc/meminfo, /proc/vmstat and psutil.
#include "ext/memory.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::ext::parse_meminfo;
using corvane::ext::parse_vmstat;
using corvane::test::fixture_tree;
using corvane::test::open_ext;

// Sets bits 0 to 59, one for each meminfo key of the record. A new key needs a larger shift here,
// or the masks derived from this one lack its bit.
constexpr uint64_t k_every_meminfo_key = (uint64_t{1} << 60) - 1;
// The keys of the first layout, and the keys later kernels added of those after it.
constexpr uint64_t k_first_layout_keys = (uint64_t{1} << 30) - 1;
// These bits are taken out of the full mask for the 6.1 fixture, whose meminfo is expected to lack
// the four keys.
constexpr uint64_t k_keys_after_6_1 = CORVANE_EXT_MEMORY_UNACCEPTED | CORVANE_EXT_MEMORY_BALLOON |
                                      CORVANE_EXT_MEMORY_GPU_ACTIVE | CORVANE_EXT_MEMORY_GPU_RECLAIM;
// Also taken out for the 6.1 fixture, but kept apart from the keys above because these depend on
// how a kernel is configured and not on its age.
constexpr uint64_t k_cma_keys = CORVANE_EXT_MEMORY_CMA_TOTAL | CORVANE_EXT_MEMORY_CMA_FREE;
// Bits 0 to 4, for pswpin, pswpout, pgfault, pgmajfault and oom_kill.
constexpr uint64_t k_every_vmstat_key = (uint64_t{1} << 5) - 1;

// Good and odd lines share one text to show that a line that cannot be used is skipped alone:
// GPUReclaim stands last, after all the odd ones, and is still read.
TEST(ParseMeminfo, KeysUnitsAndOddLines) {
    corvane_ext_memory m{};
    ASSERT_TRUE(parse_meminfo("MemTotal:       16303428 kB\n"
                              "MemFree:  0 kB\n"                     // a measured 0
                              "Active(anon):    2 kB\n"
                              "HugePages_Total:      64\n"           // a count, no unit
                              "Hugepagesize:       2048 kB\n"
                              "SwapTotal: 18014398509481984 kB\n"    // 2^54 kB: beyond 64 bits in bytes
                              "Cached: 12 MB\n"                      // a unit this reader does not know
                              "Buffers: -5 kB\n"                     // no count
                              "Shmem 7 kB\n"                         // no colon
                              "MemTotal: 1 kB\n"                     // the first one counts
                              "HighTotal: 9 kB\n"                    // a key it does not read
                              "AnonHugePages: 3 kB\n"                // keys of the later layout
                              "Hugetlb: 4 kB\n"
                              "GPUReclaim: 5 kB\n",
                              m));
    // The mask is compared whole, so it also proves what is absent: Cached, Buffers and Shmem have
    // no bit because their lines were refused. MemFree has its bit with the value 0, so the bit
    // and not the value says that something was measured.
    EXPECT_EQ(m.present, CORVANE_EXT_MEMORY_TOTAL | CORVANE_EXT_MEMORY_FREE | CORVANE_EXT_MEMORY_ACTIVE_ANON |
                             CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL | CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE |
                             CORVANE_EXT_MEMORY_SWAP_TOTAL | CORVANE_EXT_MEMORY_ANON_HUGE_PAGES |
                             CORVANE_EXT_MEMORY_HUGETLB | CORVANE_EXT_MEMORY_GPU_RECLAIM);
    // Sizes are given in bytes: 3 kB becomes 3 * 1024 = 3072.
    EXPECT_EQ(m.anon_huge_pages, 3072u);
    EXPECT_EQ(m.hugetlb, 4096u);
    EXPECT_EQ(m.gpu_reclaim, 5120u);
    // The second MemTotal line would give 1024 here if a later line replaced an earlier one.
    EXPECT_EQ(m.total, 16303428ull * 1024);
    EXPECT_EQ(m.free, 0u);
    EXPECT_EQ(m.active_anon, 2048u);
    // A line without a unit is a plain count and is not multiplied; as kilobytes it would be
    // 65536.
    EXPECT_EQ(m.huge_pages_total, 64u);
    EXPECT_EQ(m.huge_page_size, 2097152u);
    // 2^54 * 1024 is 2^64, one past the largest uint64_t. The value is held at the maximum, since
    // wrapping would give 0 and look like a host without swap.
    EXPECT_EQ(m.swap_total, UINT64_MAX);
    // The three refused lines leave their fields at zero, so 12, an unknown unit's number, does
    // not slip through without its bit.
    EXPECT_EQ(m.cached, 0u);
    EXPECT_EQ(m.buffers, 0u);
    EXPECT_EQ(m.shmem, 0u);

    // The explicit length of 15 keeps the leading NUL in the string; without it the constructor
    // would stop there and hold nothing. Passed on as a C string it ends at once, so the key
    // behind the NUL must not be found.
    const std::string after_a_nul("\0MemTotal: 1 kB", 15);
    for (const char *text : {"", "\n\n", "HighTotal: 9 kB\n", after_a_nul.c_str()}) {
        corvane_ext_memory none{};
        // A false result means that no known key was found. Well-formed lines are not enough, as
        // the text with HighTotal alone shows.
        EXPECT_FALSE(parse_meminfo(text, none)) << text;
        EXPECT_EQ(none.present, 0u);
    }
}

// Lines with keys that are not wanted are passed over without failing the parse, and a wanted key
// that is missing, here oom_kill, leaves its bit clear and its field 0.
TEST(ParseVmstat, KeysOnly) {
    corvane_ext_vmstat v{};
    // pgfaultx stands before pgfault on purpose: a reader that compared only the beginning of the
    // key would take the 9.
    ASSERT_TRUE(parse_vmstat("nr_free_pages 5\npswpin 1\npswpout 2\npgfaultx 9\npgfault 3\npgmajfault 4\n", v));
    EXPECT_EQ(v.present, CORVANE_EXT_VMSTAT_PSWPIN | CORVANE_EXT_VMSTAT_PSWPOUT | CORVANE_EXT_VMSTAT_PGFAULT |
                             CORVANE_EXT_VMSTAT_PGMAJFAULT);
    EXPECT_EQ(v.pswpin, 1u);
    EXPECT_EQ(v.pswpout, 2u);
    EXPECT_EQ(v.pgfault, 3u);  // pgfaultx is another key
    EXPECT_EQ(v.pgmajfault, 4u);
    EXPECT_EQ(v.oom_kill, 0u);
    corvane_ext_vmstat none{};
    // As with meminfo, a text without one wanted key is refused, however well formed it is.
    EXPECT_FALSE(parse_vmstat("nr_free_pages 5\n", none));
}

// A kernel of 3.2 has no MemAvailable and no Zswap, and no oom_kill in
// vmstat: their bits are clear, while its measured zeros (swap off) are
// present.
TEST(MemoryFamily, KernelsWithAndWithoutTheLaterKeys) {
    // Expected sizes are written as the file's kilobytes shifted by 10, so 2048000 << 10 is
    // 2097152000 bytes. huge_pages_free and pgfault are counts and stand unshifted. A 0 for a key
    // the kernel lacks is the value its field must hold while its bit is clear.
    struct case_ {
        const char *fixture;
        uint64_t memory_present, vmstat_present;
        uint64_t total, available, swap_total, huge_pages_free, zswapped, pgfault, anon_huge_pages, hugetlb;
    } cases[] = {
        {"ext-memory-kernel-6.1", k_every_meminfo_key & ~k_keys_after_6_1 & ~k_cma_keys, k_every_vmstat_key,
         16303428ull << 10, 9876540ull << 10, 8388604ull << 10, 60, 45678ull << 10, 1234567890, 262144ull << 10,
         131072ull << 10},
        {"ext-memory-kernel-3.2",
         (k_first_layout_keys & ~(CORVANE_EXT_MEMORY_AVAILABLE | CORVANE_EXT_MEMORY_ZSWAP | CORVANE_EXT_MEMORY_ZSWAPPED)) |
             CORVANE_EXT_MEMORY_UNEVICTABLE | CORVANE_EXT_MEMORY_MLOCKED | CORVANE_EXT_MEMORY_SLAB |
             CORVANE_EXT_MEMORY_KERNEL_STACK | CORVANE_EXT_MEMORY_PAGE_TABLES | CORVANE_EXT_MEMORY_NFS_UNSTABLE |
             CORVANE_EXT_MEMORY_BOUNCE | CORVANE_EXT_MEMORY_WRITEBACK_TMP | CORVANE_EXT_MEMORY_VMALLOC_TOTAL |
             CORVANE_EXT_MEMORY_HARDWARE_CORRUPTED | CORVANE_EXT_MEMORY_ANON_HUGE_PAGES |
             CORVANE_EXT_MEMORY_DIRECT_MAP_4K,
         k_every_vmstat_key & ~CORVANE_EXT_VMSTAT_OOM_KILL, 2048000ull << 10, 0, 0, 0, 0, 5550000, 0, 0},
    };
    for (const auto &c : cases) {
        const fixture_tree tree(c.fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_MEMORY);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_MEMORY), CORVANE_EXT_READ) << c.fixture;
        corvane_ext_memory m{};
        corvane_ext_vmstat v{};
        ASSERT_EQ(corvane_ext_get_memory(handle.get(), &m, sizeof m), 0);
        ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &v, sizeof v), 0);
        // Equality catches both directions: a key of the file that was not read, and a bit set for
        // a key that the file does not have.
        EXPECT_EQ(m.present, c.memory_present) << c.fixture;
        EXPECT_EQ(v.present, c.vmstat_present) << c.fixture;
        EXPECT_EQ(m.total, c.total) << c.fixture;
        EXPECT_EQ(m.available, c.available) << c.fixture;
        EXPECT_EQ(m.swap_total, c.swap_total) << c.fixture;
        EXPECT_EQ(m.huge_pages_free, c.huge_pages_free) << c.fixture;
        EXPECT_EQ(m.zswapped, c.zswapped) << c.fixture;
        EXPECT_EQ(v.pgfault, c.pgfault) << c.fixture;
        EXPECT_EQ(m.hugetlb, c.hugetlb) << c.fixture;
        // A 0 in this column means that the value is not compared. The 3.2 row expects the bit of
        // AnonHugePages to be set, so only the mask speaks for that key there.
        if (c.anon_huge_pages != 0) {
            EXPECT_EQ(m.anon_huge_pages, c.anon_huge_pages) << c.fixture;
        }
    }
}

// A caller built against the first layout gets its fields and nothing
// past them; one built against a larger layout gets zeros past this one.
TEST(MemoryFamily, CopiesAtTheCallersSize) {
    const fixture_tree tree("ext-memory-kernel-6.1");
    auto handle = open_ext(tree.root(), CORVANE_EXT_MEMORY);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    // The reference: the same sample copied at this layout's full size. Both shorter and longer
    // copies below are compared with it, with no new sample between them.
    corvane_ext_memory full{};
    ASSERT_EQ(corvane_ext_get_memory(handle.get(), &full, sizeof full), 0);
    // zswapped is the last field of the first layout, so its end is the size that a caller built
    // against that layout passes. Fields may only be appended after it; one inserted before it
    // would move this boundary.
    constexpr size_t first_layout = offsetof(corvane_ext_memory, zswapped) + sizeof(uint64_t);
    // Stands for the struct of a caller built against a later layout: the known record followed
    // directly by one field that this library has no knowledge of.
    struct larger {
        corvane_ext_memory memory;
        uint64_t later_field;
    };
    larger out{};
    // The pattern differs from zero, so bytes that were left alone can be told from bytes that
    // were cleared. The two calls below need opposite outcomes past their record.
    memset(&out, 0xA5, sizeof out);
    ASSERT_EQ(corvane_ext_get_memory(handle.get(), &out.memory, first_layout), 0);
    EXPECT_EQ(memcmp(&out.memory, &full, first_layout), 0);
    EXPECT_EQ(out.memory.unevictable, 0xA5A5A5A5A5A5A5A5u);  // past the caller's struct: untouched
    // Filled again so that the second call is judged on its own; otherwise the fields copied by
    // the first one would still be there.
    memset(&out, 0xA5, sizeof out);
    // The size covers later_field as well, though the pointer is to the inner record. The library
    // must fill what it knows and clear the rest up to that size, so that the caller finds 0 and
    // not its own leftover bytes.
    ASSERT_EQ(corvane_ext_get_memory(handle.get(), &out.memory, sizeof out), 0);
    EXPECT_EQ(memcmp(&out.memory, &full, sizeof full), 0);
    EXPECT_EQ(out.later_field, 0u);
}

// Either file can make the whole family unreadable, and the reason names the one at fault. A
// missing vmstat is not among the cases because it counts as not available, which the next test
// covers.
TEST(MemoryFamily, DamagedFilesAreUnreadableNotZero) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        const char *file, *reason;
    } cases[] = {
        {"no meminfo", [](const fixture_tree &t) { t.remove("proc/meminfo"); }, "meminfo", strerror(ENOENT)},
        {"meminfo a directory", [](const fixture_tree &t) { t.remove("proc/meminfo"); t.mkdir("proc/meminfo"); },
         "meminfo", strerror(EISDIR)},
        {"meminfo empty", [](const fixture_tree &t) { t.write("proc/meminfo", ""); }, "meminfo",
         "no key of meminfo in it"},
        {"meminfo binary", [](const fixture_tree &t) { t.write("proc/meminfo", std::string("\0\xff\x01", 3)); },
         "meminfo", "no key of meminfo in it"},
        {"vmstat a directory", [](const fixture_tree &t) { t.remove("proc/vmstat"); t.mkdir("proc/vmstat"); },
         "vmstat", strerror(EISDIR)},
        {"vmstat empty", [](const fixture_tree &t) { t.write("proc/vmstat", ""); }, "vmstat", "no key of vmstat in it"},
    };
    for (const auto &c : cases) {
        // Every case gets its own tree, so damage from one does not reach the next.
        const fixture_tree tree("ext-memory-kernel-6.1");
        auto handle = open_ext(tree.root(), CORVANE_EXT_MEMORY);
        ASSERT_TRUE(handle);
        c.damage(tree);
        // The return value stays 0 although the family failed; status and error text carry the
        // failure.
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_MEMORY), CORVANE_EXT_UNREADABLE)
            << c.what;
        // The reason starts with the full path under the tree's root, for example root +
        // "/proc/vmstat: no key of vmstat in it".
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_MEMORY)),
                  tree.root() + "/proc/" + c.file + ": " + c.reason);
        corvane_ext_memory m{};
        // Refused also in the vmstat cases, where meminfo itself is whole: the family gives out no
        // half of its record.
        EXPECT_EQ(corvane_ext_get_memory(handle.get(), &m, sizeof m), -ENODATA) << c.what;
        EXPECT_EQ(m.present, 0u);
    }
}

// A kernel without /proc/vmstat: meminfo is read, vmstat has no bit set.
TEST(MemoryFamily, NoVmstatIsNotAvailable) {
    const fixture_tree tree("ext-memory-kernel-6.1");
    tree.remove("proc/vmstat");
    auto handle = open_ext(tree.root(), CORVANE_EXT_MEMORY);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_MEMORY), CORVANE_EXT_READ);
    corvane_ext_vmstat v;
    // Filled with ones so that the zeros checked below must have been written by the call. It
    // returns 0 here, not -ENODATA, because the family was read and only this record has nothing
    // in it.
    memset(&v, 0xFF, sizeof v);
    ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &v, sizeof v), 0);
    EXPECT_EQ(v.present, 0u);
    EXPECT_EQ(v.pgfault, 0u);
}

// Left out, /proc/vmstat is never opened: its record has no bit set though
// the file is there, and a vmstat that would be unreadable does not matter.
TEST(MemoryFamily, SkipsVmstatWhenAsked) {
    // The damaged round puts a directory in place of vmstat, which makes the family unreadable in
    // an ordinary sample. That it is READ here shows that the file was left alone, while the
    // undamaged round shows that its figures are not reported either.
    for (const bool damaged : {false, true}) {
        const fixture_tree tree("ext-memory-kernel-6.1");
        if (damaged) {
            tree.remove("proc/vmstat");
            tree.mkdir("proc/vmstat");
        }
        corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_MEMORY);
        options.memory = CORVANE_EXT_MEMORY_SKIP_VMSTAT;
        auto handle = corvane::test::open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_MEMORY), CORVANE_EXT_READ) << damaged;
        corvane_ext_memory m{};
        corvane_ext_vmstat v{};
        ASSERT_EQ(corvane_ext_get_memory(handle.get(), &m, sizeof m), 0);
        ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &v, sizeof v), 0);
        // meminfo must still be read in full when vmstat is left out.
        EXPECT_EQ(m.total, 16303428ull << 10);
        EXPECT_EQ(v.present, 0u) << damaged;
        EXPECT_EQ(v.pgfault, 0u);
    }
    const fixture_tree tree("ext-memory-kernel-6.1");
    corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_MEMORY);
    // The bit next to the known one stands for an option this library does not have. It must be
    // refused when opening, not ignored. If a later option takes this bit, the test has to move to
    // a free one.
    options.memory = CORVANE_EXT_MEMORY_SKIP_VMSTAT << 1;
    int rc = 0;
    EXPECT_FALSE(corvane::test::open_ext(options, &rc));
    EXPECT_EQ(rc, -EINVAL);
}

// ------------------------------------------------------------- real host

std::map<std::string, uint64_t> key_values(const std::string &path) {
    // A second, simpler reader, kept apart from the library's parsers so that a mistake in them is
    // not repeated in the expected values.
    std::map<std::string, uint64_t> values;
    std::istringstream in(corvane::test::read_text(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, unit;
        uint64_t value = 0;
        // Lines of vmstat have no third word, so unit stays empty and the value is taken as a
        // plain count.
        words >> key >> value >> unit;
        // meminfo writes "MemTotal:" and vmstat "pgfault"; without the colon both files can be
        // looked up by bare key.
        if (!key.empty() && key.back() == ':') key.pop_back();
        // "2048 kB" becomes 2097152, to match the library's bytes, while HugePages_Total has no
        // unit and stays as it is.
        values[key] = unit == "kB" ? value * 1024 : value;
    }
    return values;
}

// Every key of the file, and only those, is present; the figures that do
// not move (sizes) are equal, the rest lie between two reads close around
// the sample or, for figures that go both ways, near them.
TEST(MemoryFamily, AgreesWithThisHostsFiles) {
    auto handle = open_ext("/", CORVANE_EXT_MEMORY);
    ASSERT_TRUE(handle);
    // One read of meminfo is enough, since its figures are compared either as fixed or with a wide
    // margin. The counters of vmstat grow all the time, so they are read on both sides of the
    // sample.
    const auto meminfo = key_values("/proc/meminfo");
    const auto vmstat_before = key_values("/proc/vmstat");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto vmstat_after = key_values("/proc/vmstat");
    corvane_ext_memory m{};
    corvane_ext_vmstat v{};
    ASSERT_EQ(corvane_ext_get_memory(handle.get(), &m, sizeof m), 0);
    ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &v, sizeof v), 0);
    const std::pair<const char *, uint64_t> exact[] = {
        {"MemTotal", CORVANE_EXT_MEMORY_TOTAL},          {"SwapTotal", CORVANE_EXT_MEMORY_SWAP_TOTAL},
        {"Hugepagesize", CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE}, {"CommitLimit", CORVANE_EXT_MEMORY_COMMIT_LIMIT},
        {"HugePages_Total", CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL},
    };
    // Runs parallel to exact: entry i here is the field for key i there, so the two lists must be
    // changed together and in the same order.
    const uint64_t values[] = {m.total, m.swap_total, m.huge_page_size, m.commit_limit, m.huge_pages_total};
    for (size_t i = 0; i < sizeof exact / sizeof exact[0]; i++) {
        // Checked first because at() below throws for a key that is not in the map.
        ASSERT_EQ(meminfo.count(exact[i].first), 1u) << exact[i].first;
        EXPECT_NE(m.present & exact[i].second, 0u) << exact[i].first;
        EXPECT_EQ(values[i], meminfo.at(exact[i].first)) << exact[i].first;
    }
    // Which of these keys exist depends on the kernel and its configuration, so none is demanded.
    // The file decides for each whether its bit must be set or clear.
    const std::pair<const char *, uint64_t> optional[] = {{"MemAvailable", CORVANE_EXT_MEMORY_AVAILABLE},
                                                          {"Zswap", CORVANE_EXT_MEMORY_ZSWAP},
                                                          {"Zswapped", CORVANE_EXT_MEMORY_ZSWAPPED},
                                                          {"Unevictable", CORVANE_EXT_MEMORY_UNEVICTABLE},
                                                          {"Mlocked", CORVANE_EXT_MEMORY_MLOCKED},
                                                          {"KReclaimable", CORVANE_EXT_MEMORY_KRECLAIMABLE},
                                                          {"Slab", CORVANE_EXT_MEMORY_SLAB},
                                                          {"KernelStack", CORVANE_EXT_MEMORY_KERNEL_STACK},
                                                          {"PageTables", CORVANE_EXT_MEMORY_PAGE_TABLES},
                                                          {"SecPageTables", CORVANE_EXT_MEMORY_SEC_PAGE_TABLES},
                                                          {"NFS_Unstable", CORVANE_EXT_MEMORY_NFS_UNSTABLE},
                                                          {"Bounce", CORVANE_EXT_MEMORY_BOUNCE},
                                                          {"WritebackTmp", CORVANE_EXT_MEMORY_WRITEBACK_TMP},
                                                          {"VmallocTotal", CORVANE_EXT_MEMORY_VMALLOC_TOTAL},
                                                          {"VmallocUsed", CORVANE_EXT_MEMORY_VMALLOC_USED},
                                                          {"VmallocChunk", CORVANE_EXT_MEMORY_VMALLOC_CHUNK},
                                                          {"Percpu", CORVANE_EXT_MEMORY_PERCPU},
                                                          {"HardwareCorrupted", CORVANE_EXT_MEMORY_HARDWARE_CORRUPTED},
                                                          {"AnonHugePages", CORVANE_EXT_MEMORY_ANON_HUGE_PAGES},
                                                          {"ShmemHugePages", CORVANE_EXT_MEMORY_SHMEM_HUGE_PAGES},
                                                          {"ShmemPmdMapped", CORVANE_EXT_MEMORY_SHMEM_PMD_MAPPED},
                                                          {"FileHugePages", CORVANE_EXT_MEMORY_FILE_HUGE_PAGES},
                                                          {"FilePmdMapped", CORVANE_EXT_MEMORY_FILE_PMD_MAPPED},
                                                          {"CmaTotal", CORVANE_EXT_MEMORY_CMA_TOTAL},
                                                          {"CmaFree", CORVANE_EXT_MEMORY_CMA_FREE},
                                                          {"Unaccepted", CORVANE_EXT_MEMORY_UNACCEPTED},
                                                          {"Hugetlb", CORVANE_EXT_MEMORY_HUGETLB},
                                                          {"DirectMap4k", CORVANE_EXT_MEMORY_DIRECT_MAP_4K},
                                                          {"DirectMap2M", CORVANE_EXT_MEMORY_DIRECT_MAP_2M},
                                                          {"DirectMap1G", CORVANE_EXT_MEMORY_DIRECT_MAP_1G},
                                                          {"Balloon", CORVANE_EXT_MEMORY_BALLOON},
                                                          {"GPUActive", CORVANE_EXT_MEMORY_GPU_ACTIVE},
                                                          {"GPUReclaim", CORVANE_EXT_MEMORY_GPU_RECLAIM}};
    // A map holds a key once or not at all, so count is 1 or 0 and the comparison works in both
    // directions.
    for (const auto &[key, bit] : optional) EXPECT_EQ((m.present & bit) != 0, meminfo.count(key) == 1) << key;
    // The size of an address range, which does not move between two reads, so it is compared
    // exactly where the kernel reports it.
    if (meminfo.count("VmallocTotal") == 1) {
        EXPECT_EQ(m.vmalloc_total, meminfo.at("VmallocTotal"));
    }
    // moving figures: within a tenth of the total of what the file says
    EXPECT_NEAR(static_cast<double>(m.free), static_cast<double>(meminfo.at("MemFree")), static_cast<double>(m.total) / 10);
    // EXPECT_NEAR works on doubles, hence the casts. On a host with 16 GiB the margin is about 1.6
    // GiB, wide enough for what other programs allocate between the two reads.
    EXPECT_NEAR(static_cast<double>(m.cached), static_cast<double>(meminfo.at("Cached")), static_cast<double>(m.total) / 10);

    const std::pair<const char *, uint64_t> counters[] = {
        {"pswpin", v.pswpin}, {"pswpout", v.pswpout}, {"pgfault", v.pgfault}, {"pgmajfault", v.pgmajfault},
        {"oom_kill", v.oom_kill}};
    for (const auto &[key, value] : counters) {
        // A counter this kernel does not have is passed over here; for oom_kill the check after
        // the loop makes sure that its bit is then clear.
        if (vmstat_before.count(key) == 0) continue;
        // These counters only grow while the host runs, so a value read between the two copies of
        // the file must lie between them, ends included.
        EXPECT_GE(value, vmstat_before.at(key)) << key;
        EXPECT_LE(value, vmstat_after.at(key)) << key;
    }
    // The bit must follow the file: set where the kernel lists oom_kill, and clear where it does
    // not, even though the field is 0 in both situations on a quiet host.
    EXPECT_EQ((v.present & CORVANE_EXT_VMSTAT_OOM_KILL) != 0, vmstat_before.count("oom_kill") == 1);
}

TEST(MemoryFamily, AgreesWithPsutil) {
    std::vector<std::string> lines;
    // The order of the printed figures fixes the indexes used below: 0 is the total, 1 available,
    // 5 shared, 6 and 7 swap total and free, 8 and 9 swapped in and out.
    const std::string code =
        "import psutil\n"
        "v = psutil.virtual_memory(); s = psutil.swap_memory()\n"
        "print(v.total, v.available, v.free, v.buffers, v.cached, v.shared, s.total, s.free, s.sin, s.sout)\n";
    auto handle = open_ext("/", CORVANE_EXT_MEMORY);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(corvane::test::python_lines(code, lines)) << "psutil of /usr/bin/python3";
    // Taken between two runs of the script, so that the swap counters have a lower and an upper
    // bound.
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    std::vector<std::string> after;
    ASSERT_TRUE(corvane::test::python_lines(code, after));
    // at(0) throws if the script printed nothing, so empty output cannot pass as figures.
    std::istringstream in(lines.at(0)), in_after(after.at(0));
    uint64_t p[10], q[10];
    for (auto &x : p) in >> x;
    for (auto &x : q) in_after >> x;
    corvane_ext_memory m{};
    corvane_ext_vmstat v{};
    ASSERT_EQ(corvane_ext_get_memory(handle.get(), &m, sizeof m), 0);
    ASSERT_EQ(corvane_ext_get_vmstat(handle.get(), &v, sizeof v), 0);
    const double slack = static_cast<double>(m.total) / 20;  // what moves while psutil starts
    // Totals do not move and must be equal; the others get the slack. psutil's cached, p[4], is
    // not compared because it adds reclaimable slab to the file's Cached.
    EXPECT_EQ(m.total, p[0]);
    EXPECT_NEAR(static_cast<double>(m.available), static_cast<double>(p[1]), slack);
    EXPECT_NEAR(static_cast<double>(m.free), static_cast<double>(p[2]), slack);
    EXPECT_NEAR(static_cast<double>(m.buffers), static_cast<double>(p[3]), slack);
    // What psutil calls shared is the Shmem line of meminfo.
    EXPECT_NEAR(static_cast<double>(m.shmem), static_cast<double>(p[5]), slack);
    EXPECT_EQ(m.swap_total, p[6]);
    EXPECT_NEAR(static_cast<double>(m.swap_free), static_cast<double>(p[7]), slack);
    // vmstat counts swapped pages while psutil reports bytes: 10 pages of 4096 bytes are 40960.
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // p was printed before the sample and q after it, so the counter has to lie between them.
    EXPECT_GE(v.pswpin * page, p[8]);
    EXPECT_LE(v.pswpin * page, q[8]);
    EXPECT_GE(v.pswpout * page, p[9]);
    EXPECT_LE(v.pswpout * page, q[9]);
}

}  // namespace
