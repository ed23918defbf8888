// The cgroup family: its parsers on texts, the family over fixture trees of
// v2, v1, hybrid, LXCFS and no cgroup mount, damaged files, and the real
// host against its own cgroup files.
#include "ext/cgroup_derived.h"
#include "ext/cgroup_files.h"
#include "ext/cgroup_locate.h"
#include "ext/cgroup_v1.h"
#include "ext/cgroup_v2.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "kernel/cpu_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvane::test::fixture_tree;
using corvane::test::needed_output;
using corvane::test::open_ext;
using corvane::test::read_text;
using record = corvane_ext_cgroup;

// Runs parse_limit over a table of texts and compares both the kind and the value. A limit of 0 is
// a real limit and has to stay apart from "max" and from broken text, which also leave 0 in value;
// the kind is what tells the three apart.
TEST(CgroupTexts, Limits) {
    using corvane::ext::limit_text;
    // One row of the table. The large numbers sit at a boundary: 2^63 - 4096 = 9223372036854771712
    // and 2^63 - 65536 = 9223372036854710272 both count as unlimited, while 9223372036854710271,
    // one less than the second, is still a limit and comes back unchanged.
    struct case_ {
        const char *text;
        limit_text kind;
        // Expected output, 0 unless the kind is limited.
        uint64_t value;
    } cases[] = {
        {"max\n", limit_text::unlimited, 0},
        {"536870912\n", limit_text::limited, 536870912},
        {"0\n", limit_text::limited, 0},
        {"9223372036854771712\n", limit_text::unlimited, 0},  // v1, 4 KiB pages
        {"9223372036854710272\n", limit_text::unlimited, 0},  // v1, 64 KiB pages
        {"9223372036854710271\n", limit_text::limited, 9223372036854710271u},
        {"18446744073709551615", limit_text::unlimited, 0},
        {"-1\n", limit_text::unlimited, 0},  // cpu.cfs_quota_us
        {"", limit_text::invalid, 0},
        {"maximum", limit_text::invalid, 0},
        {"12 34", limit_text::invalid, 0},
        {"banana", limit_text::invalid, 0},
    };
    for (const auto &c : cases) {
        // Starts at 1, a value no row expects, so a parser that returned the right kind without
        // writing value would fail on the rows that expect 0.
        uint64_t value = 1;
        EXPECT_EQ(corvane::ext::parse_limit(c.text, value), c.kind) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// Checks the "quota period" pair of cpu.max. "max 100000" is valid: it has no quota but still
// gives its period. One number alone, a third number, a negative quota or a period of 0 makes the
// whole text invalid.
TEST(CgroupTexts, CpuMax) {
    struct case_ {
        const char *text;
        // parsed is the return value and limited is an output. A text can be parsed and not
        // limited, as "max 100000" is.
        bool parsed, limited;
        uint64_t quota, period;
    } cases[] = {
        {"max 100000\n", true, false, 0, 100000},
        {"50000 100000\n", true, true, 50000, 100000},
        {"200000 250000", true, true, 200000, 250000},
        {"max", false, false, 0, 0},
        {"50000", false, false, 0, 0},
        {"50000 0", false, false, 0, 0},
        {"-1 100000", false, false, 0, 0},
        {"50000 100000 7", false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const auto &c : cases) {
        // The three outputs start at values a rejected text must not leave behind. The loop
        // compares them for rejected rows too, so parse_cpu_max has to clear quota, period and
        // limited when it returns false.
        uint64_t quota = 1, period = 1;
        bool limited = true;
        EXPECT_EQ(corvane::ext::parse_cpu_max(c.text, quota, limited, period), c.parsed) << c.text;
        EXPECT_EQ(limited, c.limited) << c.text;
        EXPECT_EQ(quota, c.quota) << c.text;
        EXPECT_EQ(period, c.period) << c.text;
    }
}

// Checks the counting of CPUs in a kernel list, with ranges inclusive at both ends: "0-3,8,10-11"
// is 4 + 1 + 2 = 7. An empty list is valid and counts 0, whereas a reversed range such as "3-1",
// an open end or a trailing comma is refused.
TEST(CgroupTexts, CpuLists) {
    struct case_ {
        const char *text;
        bool parsed;
        // The full range 0 to 2^64 - 1 holds 2^64 CPUs, one more than uint64_t can carry, so the
        // expected count is UINT64_MAX and not a wrapped 0.
        uint64_t count;
    } cases[] = {
        {"0-14\n", true, 15}, {"0", true, 1},          {"0-3,8,10-11", true, 7}, {"", true, 0},
        {"\n", true, 0},      {"3-1", false, 0},       {"0-", false, 0},         {"0,", false, 0},
        {"-1", false, 0},     {"0--3", false, 0},      {"0-3 x", false, 0},      {"a", false, 0},
        {"0-18446744073709551615", true, UINT64_MAX},  // saturates
        {"0-3,8,101-1\n", false, 0},                  // nothing of a list that breaks late
    };
    for (const auto &c : cases) {
        // Starts at 99 so that the valid empty list has to write its 0.
        uint64_t count = 99;
        EXPECT_EQ(corvane::kernel::count_cpu_list(c.text, count), c.parsed) << c.text;
        // The count is compared for accepted texts; in a rejected row the table's 0 just fills the
        // column.
        if (c.parsed) {
            EXPECT_EQ(count, c.count) << c.text;
        }
    }
}

// Checks one io.stat line, a "major:minor" followed by key=value pairs. The present bits depend on
// which keys the line has, and unknown keys are passed over even when their value is not a number,
// as with rlat=x.
TEST(CgroupTexts, IoStatLines) {
    corvane_ext_cgroup_io row{};
    ASSERT_TRUE(corvane::ext::parse_io_stat_line("8:16 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n", row));
    EXPECT_EQ(row.major, 8u);
    EXPECT_EQ(row.minor, 16u);
    EXPECT_EQ(row.present, CORVANE_EXT_CGROUP_IO_BYTES | CORVANE_EXT_CGROUP_IO_OPERATIONS | CORVANE_EXT_CGROUP_IO_DISCARDS);
    // The four figures 1, 2, 3 and 4 add up to 10, so a missing one changes the sum.
    EXPECT_EQ(row.read_bytes + row.write_bytes + row.read_operations + row.write_operations, 10u);
    // Weighted so that order counts: 5 * 10 + 6 = 56, while swapped bytes and operations would
    // give 6 * 10 + 5 = 65.
    EXPECT_EQ(row.discard_bytes * 10 + row.discard_operations, 56u);

    // Emptied first, so the discard bit and figures of the line before cannot pass for a result of
    // this one.
    row = {};  // before discards (Linux < 5.0) and with keys of later kernels
    ASSERT_TRUE(corvane::ext::parse_io_stat_line("259:0 rbytes=10 wbytes=20 rios=1 wios=2 cost.usage=5 rlat=x\n", row));
    EXPECT_EQ(row.present, CORVANE_EXT_CGROUP_IO_BYTES | CORVANE_EXT_CGROUP_IO_OPERATIONS);
    EXPECT_EQ(row.write_bytes, 20u);
    // Texts whose device number cannot be read: empty, missing, without a minor, with a minor that
    // is no number, and with major 4294967296, which is one more than uint32_t holds and must be
    // refused rather than cut to 0.
    for (const char *bad : {"", "rbytes=1", "8 rbytes=1", "8:x rbytes=1", "4294967296:0 rbytes=1"}) {
        row = {};
        EXPECT_FALSE(corvane::ext::parse_io_stat_line(bad, row)) << bad;
    }
}

// Checks one line of a v1 blkio file, "major:minor Operation value". An operation without a kind
// of its own, such as Flush, is still parsed and reported as other. The closing "Total" line has
// no device and is refused, so it cannot be taken for a device's row.
TEST(CgroupTexts, BlkioLines) {
    using corvane::ext::blkio_operation;
    struct case_ {
        const char *text;
        bool parsed;
        blkio_operation operation;
        uint64_t value;
    } cases[] = {
        {"254:0 Read 4096\n", true, blkio_operation::read, 4096},
        {"254:0 Write 8192", true, blkio_operation::write, 8192},
        {"8:0 Discard 1", true, blkio_operation::discard, 1},
        {"8:0 Total 5", true, blkio_operation::total, 5},
        {"8:0 Flush 5", true, blkio_operation::other, 5},
        {"Total 12582912", false, blkio_operation::other, 0},
        {"8:0 Read", false, blkio_operation::other, 0},
        {"8:0 Read -1", false, blkio_operation::other, 0},
    };
    for (const auto &c : cases) {
        uint32_t major = 0, minor = 0;
        // Starts as read and value as 9, so that rows expecting another operation or number show
        // that the parser wrote its outputs.
        blkio_operation operation = blkio_operation::read;
        uint64_t value = 9;
        EXPECT_EQ(corvane::ext::parse_blkio_line(c.text, major, minor, operation, value), c.parsed) << c.text;
        // For a rejected line the return value is the whole check; its outputs are not compared.
        if (!c.parsed) continue;
        EXPECT_EQ(operation, c.operation) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// Checks the splitting of a mountinfo line. The number of optional fields before the lone "-"
// varies, none in the first row and two (master:16 shared:3) in the second, so type and options
// have to be found from that separator and not by a fixed position.
TEST(CgroupTexts, MountinfoLines) {
    struct case_ {
        const char *text;
        bool parsed;
        // Expected texts after unescaping. The kernel writes special characters as a backslash and
        // three octal digits: \040 is a space, \134 a backslash and \011 a tab, so /a\040b becomes
        // "/a b". A line without super options is still valid and gives an empty text.
        const char *root, *mount_point, *fstype, *super_options;
    } cases[] = {
        {"37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", true, "/", "/sys/fs/cgroup/cpu",
         "cgroup", "rw,cpu"},
        {"32 30 0:28 /docker/ab /sys/fs/cgroup/cpu,cpuacct ro master:16 shared:3 - cgroup cgroup rw,cpu,cpuacct", true,
         "/docker/ab", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct"},
        {"25 24 0:23 /a\\040b /mnt/cg\\134x\\011y rw - cgroup2 cgroup2 rw\n", true, "/a b", "/mnt/cg\\x\ty", "cgroup2",
         "rw"},
        {"25 24 0:23 / /x rw - cgroup2 none\n", true, "/", "/x", "cgroup2", ""},
        {"25 24 0:23 / /x rw cgroup2 none rw\n", false, "", "", "", ""},  // no separator
        {"25 24 0:23 / /x rw -\n", false, "", "", "", ""},
        {"25 24 0:23 /\n", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto &c : cases) {
        // The parser takes a writable char pointer, so it gets a copy of the table's literal. The
        // copy belongs to the loop body and outlives the comparisons below.
        std::string line = c.text;
        corvane::ext::mountinfo_line got{};
        // An assertion and not an expectation: with the wrong return value the texts in got would
        // mean nothing, so the test stops here.
        ASSERT_EQ(corvane::ext::parse_mountinfo_line(line.data(), got), c.parsed) << c.text;
        if (!c.parsed) continue;
        EXPECT_STREQ(got.fs_root.text, c.root) << c.text;
        EXPECT_STREQ(got.mount_point.text, c.mount_point) << c.text;
        EXPECT_STREQ(got.type.text, c.fstype) << c.text;
        EXPECT_STREQ(got.super_options.text, c.super_options) << c.text;
    }
}

// Checks the splitting of "hierarchy:controllers:path". Only the first two colons separate, so the
// path "/docker/a:b" keeps its own. The path has to begin with "/" and the hierarchy has to be a
// number. Empty controllers are valid and mark the v2 line "0::/".
TEST(CgroupTexts, ProcCgroupLines) {
    struct case_ {
        const char *text;
        bool parsed;
        uint64_t hierarchy;
        const char *controllers, *path;
    } cases[] = {
        {"0::/\n", true, 0, "", "/"},
        {"4:memory:/process_api/e69\n", true, 4, "memory", "/process_api/e69"},
        {"8:cpu,cpuacct:/docker/a:b\n", true, 8, "cpu,cpuacct", "/docker/a:b"},
        {"1:name=systemd:/user.slice", true, 1, "name=systemd", "/user.slice"},
        {"0::relative\n", false, 0, "", ""},
        {"x::/\n", false, 0, "", ""},
        {"4:memory\n", false, 0, "", ""},
    };
    for (const auto &c : cases) {
        std::string line = c.text;
        corvane::ext::proc_cgroup_line got{};
        ASSERT_EQ(corvane::ext::parse_proc_cgroup_line(line.data(), got), c.parsed) << c.text;
        if (!c.parsed) continue;
        EXPECT_EQ(got.hierarchy, c.hierarchy) << c.text;
        EXPECT_STREQ(got.controllers, c.controllers) << c.text;
        EXPECT_STREQ(got.path, c.path) << c.text;
    }
    // in_list compares whole items between commas. "cpu" is therefore not found in "rw,cpuacct",
    // although that text contains its letters; otherwise a cpuacct mount could be taken for the
    // cpu controller's.
    EXPECT_TRUE(corvane::ext::in_list("cpu,cpuacct", "cpuacct"));
    EXPECT_TRUE(corvane::ext::in_list("rw,cpu", "cpu"));
    EXPECT_FALSE(corvane::ext::in_list("rw,cpuacct", "cpu"));
    EXPECT_FALSE(corvane::ext::in_list("", "cpu"));
}

// The folder of a cgroup path in a mount: the part below the mount's root
// goes after the mount point, never the root again.
TEST(CgroupTexts, FolderOfAPathInAMount) {
    // Each row gives a mount and a cgroup path, and expects a folder without its leading slash,
    // because it is opened relative to the handle's root. For mount root /docker/ab and path
    // /docker/ab/sub the remainder is "sub", which goes after the mount point and makes one
    // ancestor.
    struct case_ {
        const char *mount_point, *mount_root, *path;
        bool joined;
        const char *folder;
        // The number of path parts below the mount's root, so how many levels can be climbed
        // before the mount point is reached: 3 for /kubepods/pod1/ctr in a mount of "/", and 0
        // where the path is the mount's root itself.
        size_t ancestors;
    } cases[] = {
        {"/sys/fs/cgroup", "/", "/kubepods/pod1/ctr", true, "sys/fs/cgroup/kubepods/pod1/ctr", 3},
        {"/sys/fs/cgroup", "/", "/", true, "sys/fs/cgroup", 0},  // a private namespace
        {"/sys/fs/cgroup/memory", "/docker/ab", "/docker/ab", true, "sys/fs/cgroup/memory", 0},  // --cgroupns host, v1
        {"/sys/fs/cgroup/memory", "/docker/ab", "/docker/ab/sub", true, "sys/fs/cgroup/memory/sub", 1},
        {"/sys/fs/cgroup/memory/", "/docker/ab/", "/docker/ab//sub/", true, "sys/fs/cgroup/memory/sub", 1},
        {"/", "/", "/a/b", true, "a/b", 2},
        {"/", "/", "/", true, ".", 0},
        {"/sys/fs/cgroup/memory", "/docker/ab", "/docker/abc", false, "", 0},  // not below the root
        {"/sys/fs/cgroup/memory", "/docker/ab", "/", false, "", 0},
        {"/sys/fs/cgroup", "/..", "/", false, "", 0},  // a namespace made below this mount
        {"/sys/fs/cgroup", "/", "/../sibling", false, "", 0},
        {"/sys/fs/cgrou/../p/unified", "/", "/a", false, "", 0},  // no kernel writes such a mount point
    };
    for (const auto &c : cases) {
        char out[256];
        // Starts at 99 so that a result of 0 must have been written. The rows cover doubled and
        // trailing slashes, which are dropped, and a root that is only a textual prefix:
        // /docker/abc is not below /docker/ab. A ".." part in the mount point, the mount root or
        // the path makes the join fail.
        size_t ancestors = 99;
        EXPECT_EQ(corvane::ext::join_cgroup_folder(c.mount_point, c.mount_root, c.path, out, sizeof out, ancestors),
                  c.joined)
            << c.mount_point << " " << c.mount_root << " " << c.path;
        // For a refused join neither the folder nor the ancestor count is compared.
        if (!c.joined) continue;
        EXPECT_STREQ(out, c.folder) << c.path;
        EXPECT_EQ(ancestors, c.ancestors) << c.path;
    }
    // "sys/fs/cgroup" needs 13 characters and a terminator, more than these 8 bytes. The join has
    // to fail, since a shortened folder would name another place.
    char small[8];
    size_t ancestors = 0;
    EXPECT_FALSE(corvane::ext::join_cgroup_folder("/sys/fs/cgroup", "/", "/", small, sizeof small, ancestors));
}

// ------------------------------------------------------------- fixtures

struct field {
    // The presence bit that has to be set for the member that follows.
    uint64_t bit;
    // A pointer to a uint64_t member of the record, which lets one loop compare different members
    // by table. The record's doubles and strings cannot go in here and have columns of their own
    // in fixture_case.
    uint64_t record::*value;
    uint64_t expected;
};

// What one fixture tree must give after one sample. The present mask is compared as a whole, while
// fields lists chosen figures. A new presence bit in the family therefore means changing the masks
// here, even where no figure is listed for it.
struct fixture_case {
    const char *fixture;
    uint32_t version;
    const char *path, *memory_folder, *cpu_folder;
    uint64_t present;  // exactly these bits
    std::vector<field> fields;
    // The CPUs the process can really use, followed by the bound that decided this. Both are
    // compared, since two bounds could give the same number for different reasons.
    double effective_cpus;
    corvane_ext_cgroup_bound cpus_bound;
    // In bytes, with the deciding bound after it; the host's whole memory where no cgroup limit
    // applies.
    uint64_t effective_memory;
    corvane_ext_cgroup_bound memory_bound;
    // Mask of the /proc and /sys files that are expected to be recognised as served by LXCFS; 0
    // for an ordinary host.
    uint32_t lxcfs;
    const char *cpuset;
};

constexpr uint64_t MIB = 1024 * 1024;
// MemTotal is given in units of 1024 bytes, so 16384000 kB is 16777216000 bytes.
constexpr uint64_t k_memtotal = 16384000ull * 1024;

// Pastes name onto CORVANE_EXT_CGROUP_ for the bit and takes the address of member, so F(PIDS_MAX,
// pids_max, 100) checks one bit and one figure. Several members may share a bit, as the three
// CPU_THROTTLING figures do. Undefined again after the table.
#define F(name, member, value) field{CORVANE_EXT_CGROUP_##name, &record::member, value}

// The table is a function's static, built at the first call and then handed out by reference. A
// mask written as ~0 >> 32 means the lowest 32 bits, all of them set, from which the bits a
// fixture lacks are removed: v2 has no failcnt, and v1 memory has no high limit nor the matching
// events.
const std::vector<fixture_case> &fixture_cases() {
    // The derived figures follow from the listed ones. In the nested fixture the working set is
    // 200 - 60 = 140 MiB, and the quota of 200000 / 100000 gives 2.0 CPUs, below the 4 of the
    // cpuset and the 8 online. In the hybrid one it is 150 - 40 = 110 MiB and 50000 / 100000 =
    // 0.5. Without a quota, the list "0-3,6-7" leaves 6 CPUs, bound by the host.
    static const std::vector<fixture_case> cases = {
        {"ext-cgroup-v2-nested", CORVANE_EXT_CGROUP_V2, "/kubepods/pod1/ctr", "sys/fs/cgroup/kubepods/pod1/ctr",
         "sys/fs/cgroup/kubepods/pod1/ctr", ~uint64_t{0} >> 32 & ~CORVANE_EXT_CGROUP_MEMORY_FAILCNT,
         {F(MEMORY_USAGE, memory_usage_bytes, 200 * MIB), F(MEMORY_LIMIT, memory_limit_bytes, 512 * MIB),
          F(MEMORY_HIGH, memory_high_bytes, 384 * MIB), F(SWAP_USAGE, swap_usage_bytes, 4096),
          F(SWAP_LIMIT, swap_limit_bytes, 0), F(MEMORY_ANON, memory_anon_bytes, 100 * MIB),
          F(MEMORY_FILE, memory_file_bytes, 90 * MIB), F(MEMORY_ACTIVE_FILE, memory_active_file_bytes, 30 * MIB),
          F(MEMORY_INACTIVE_FILE, memory_inactive_file_bytes, 60 * MIB),
          F(MEMORY_SHMEM, memory_shmem_bytes, MIB), F(MEMORY_KERNEL, memory_kernel_bytes, 8 * MIB),
          F(MEMORY_SOCK, memory_sock_bytes, 4096), F(EVENTS_HIGH, memory_events_high, 17),
          F(EVENTS_MAX, memory_events_max, 3), F(EVENTS_OOM, memory_events_oom, 1),
          F(EVENTS_OOM_KILL, memory_events_oom_kill, 1),
          // the quota of kubepods, two levels up, is the lowest
          F(CPU_QUOTA, cpu_quota_us, 200000), F(CPU_PERIOD, cpu_period_us, 100000),
          F(CPUSET, cpuset_cpu_count, 4), F(CPU_USAGE, cpu_usage_ns, 123456789000),
          F(CPU_USER, cpu_user_ns, 100000000000), F(CPU_SYSTEM, cpu_system_ns, 23456789000),
          F(CPU_THROTTLING, cpu_periods, 5000), F(CPU_THROTTLING, cpu_throttled_periods, 600),
          F(CPU_THROTTLING, cpu_throttled_ns, 7654321000), F(PIDS_CURRENT, pids_current, 42),
          F(PIDS_MAX, pids_max, 1000), F(ONLINE_CPUS, online_cpu_count, 8), F(MEMTOTAL, memtotal_bytes, k_memtotal),
          F(WORKING_SET, working_set_bytes, 140 * MIB)},
         2.0, CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA, 512 * MIB, CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT, 0, "0-3"},
        {"ext-cgroup-v2-private-namespace", CORVANE_EXT_CGROUP_V2, "/", "sys/fs/cgroup", "sys/fs/cgroup",
         CORVANE_EXT_CGROUP_MEMORY_USAGE | CORVANE_EXT_CGROUP_MEMORY_LIMIT | CORVANE_EXT_CGROUP_MEMORY_ANON |
             CORVANE_EXT_CGROUP_MEMORY_FILE | CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE |
             CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE | CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD |
             CORVANE_EXT_CGROUP_CPUSET | CORVANE_EXT_CGROUP_CPU_USAGE | CORVANE_EXT_CGROUP_CPU_USER |
             CORVANE_EXT_CGROUP_CPU_SYSTEM | CORVANE_EXT_CGROUP_CPU_THROTTLING | CORVANE_EXT_CGROUP_ONLINE_CPUS |
             CORVANE_EXT_CGROUP_MEMTOTAL | CORVANE_EXT_CGROUP_EFFECTIVE_CPUS | CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY |
             CORVANE_EXT_CGROUP_WORKING_SET | CORVANE_EXT_CGROUP_THROTTLED_SHARE,
         {F(MEMORY_LIMIT, memory_limit_bytes, 256 * MIB), F(CPU_QUOTA, cpu_quota_us, 50000),
          F(CPU_THROTTLING, cpu_throttled_ns, 2500000000), F(WORKING_SET, working_set_bytes, 50 * MIB)},
         0.5, CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA, 256 * MIB, CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT, 0, "0-7"},
        // No cpu.stat, no memory.current at the root: not 0, not measured.
        {"ext-cgroup-v2-root-without-cpu-stat", CORVANE_EXT_CGROUP_V2, "/", "sys/fs/cgroup", "sys/fs/cgroup",
         CORVANE_EXT_CGROUP_MEMORY_ANON | CORVANE_EXT_CGROUP_MEMORY_FILE | CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE |
             CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE | CORVANE_EXT_CGROUP_CPUSET | CORVANE_EXT_CGROUP_ONLINE_CPUS |
             CORVANE_EXT_CGROUP_MEMTOTAL | CORVANE_EXT_CGROUP_EFFECTIVE_CPUS | CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY,
         {F(ONLINE_CPUS, online_cpu_count, 6)},
         6.0, CORVANE_EXT_CGROUP_BOUND_HOST, k_memtotal, CORVANE_EXT_CGROUP_BOUND_HOST, 0, "0-3,6-7"},
        {"ext-cgroup-hybrid", CORVANE_EXT_CGROUP_HYBRID, "/docker/0123abcd", "sys/fs/cgroup/memory",
         "sys/fs/cgroup/cpu,cpuacct",
         (~uint64_t{0} >> 32) & ~(CORVANE_EXT_CGROUP_MEMORY_HIGH | CORVANE_EXT_CGROUP_EVENTS_HIGH |
                                   CORVANE_EXT_CGROUP_EVENTS_MAX | CORVANE_EXT_CGROUP_EVENTS_OOM),
         {F(MEMORY_USAGE, memory_usage_bytes, 150 * MIB), F(MEMORY_LIMIT, memory_limit_bytes, 300 * MIB),
          F(SWAP_USAGE, swap_usage_bytes, 10 * MIB), F(SWAP_LIMIT, swap_limit_bytes, 300 * MIB),
          F(MEMORY_ANON, memory_anon_bytes, 60 * MIB), F(MEMORY_FILE, memory_file_bytes, 70 * MIB),
          F(MEMORY_SHMEM, memory_shmem_bytes, MIB), F(MEMORY_INACTIVE_FILE, memory_inactive_file_bytes, 40 * MIB),
          F(MEMORY_KERNEL, memory_kernel_bytes, 3 * MIB), F(MEMORY_SOCK, memory_sock_bytes, 0),
          F(MEMORY_FAILCNT, memory_failcnt, 12), F(EVENTS_OOM_KILL, memory_events_oom_kill, 2),
          F(CPU_QUOTA, cpu_quota_us, 50000), F(CPU_PERIOD, cpu_period_us, 100000), F(CPUSET, cpuset_cpu_count, 2),
          F(CPU_USAGE, cpu_usage_ns, 98765432100), F(CPU_USER, cpu_user_ns, 88765432100),
          F(CPU_SYSTEM, cpu_system_ns, 10000000000), F(CPU_THROTTLING, cpu_throttled_periods, 500),
          F(CPU_THROTTLING, cpu_throttled_ns, 12500000000), F(PIDS_CURRENT, pids_current, 7),
          F(PIDS_MAX, pids_max, 100), F(WORKING_SET, working_set_bytes, 110 * MIB)},
         0.5, CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA, 300 * MIB, CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT, 0, "2-3"},
        // The leaf's unlimited value; the limit is user-1000.slice's.
        {"ext-cgroup-v1", CORVANE_EXT_CGROUP_V1, "/user.slice/user-1000.slice/session-4.scope",
         "sys/fs/cgroup/memory/user.slice/user-1000.slice/session-4.scope", "sys/fs/cgroup/cpu/user.slice",
         CORVANE_EXT_CGROUP_MEMORY_USAGE | CORVANE_EXT_CGROUP_MEMORY_LIMIT | CORVANE_EXT_CGROUP_SWAP_USAGE |
             CORVANE_EXT_CGROUP_MEMORY_ANON | CORVANE_EXT_CGROUP_MEMORY_FILE | CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE |
             CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE | CORVANE_EXT_CGROUP_MEMORY_SHMEM |
             CORVANE_EXT_CGROUP_MEMORY_FAILCNT | CORVANE_EXT_CGROUP_CPU_PERIOD | CORVANE_EXT_CGROUP_CPUSET |
             CORVANE_EXT_CGROUP_CPU_USAGE | CORVANE_EXT_CGROUP_CPU_THROTTLING | CORVANE_EXT_CGROUP_PIDS_CURRENT |
             CORVANE_EXT_CGROUP_PIDS_MAX | CORVANE_EXT_CGROUP_ONLINE_CPUS | CORVANE_EXT_CGROUP_MEMTOTAL |
             CORVANE_EXT_CGROUP_EFFECTIVE_CPUS | CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY | CORVANE_EXT_CGROUP_WORKING_SET,
         {F(MEMORY_LIMIT, memory_limit_bytes, 1024 * MIB), F(SWAP_USAGE, swap_usage_bytes, 0),
          F(CPU_PERIOD, cpu_period_us, 100000), F(CPU_USAGE, cpu_usage_ns, 5000000000),
          F(CPU_THROTTLING, cpu_periods, 0), F(PIDS_MAX, pids_max, 10813),
          F(WORKING_SET, working_set_bytes, 0)},  // inactive file above usage: floored
         8.0, CORVANE_EXT_CGROUP_BOUND_HOST, 1024 * MIB, CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT, 0, "0-7"},
        // /proc shows 2 CPUs and 512 MiB already: not cut again by the quota.
        {"ext-cgroup-lxcfs", CORVANE_EXT_CGROUP_V2, "/", "sys/fs/cgroup", "sys/fs/cgroup",
         CORVANE_EXT_CGROUP_MEMORY_USAGE | CORVANE_EXT_CGROUP_MEMORY_LIMIT | CORVANE_EXT_CGROUP_CPU_QUOTA |
             CORVANE_EXT_CGROUP_CPU_PERIOD | CORVANE_EXT_CGROUP_CPUSET | CORVANE_EXT_CGROUP_ONLINE_CPUS |
             CORVANE_EXT_CGROUP_MEMTOTAL | CORVANE_EXT_CGROUP_EFFECTIVE_CPUS | CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY,
         {F(MEMTOTAL, memtotal_bytes, 512 * MIB), F(CPU_QUOTA, cpu_quota_us, 150000)},
         2.0, CORVANE_EXT_CGROUP_BOUND_LXCFS, 512 * MIB, CORVANE_EXT_CGROUP_BOUND_LXCFS,
         CORVANE_EXT_CGROUP_LXCFS_MEMINFO | CORVANE_EXT_CGROUP_LXCFS_CPUINFO | CORVANE_EXT_CGROUP_LXCFS_STAT |
             CORVANE_EXT_CGROUP_LXCFS_UPTIME | CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE,
         "4-5"},
    };
    return cases;
}

#undef F

// Takes each fixture through open, sample, status and get, then compares the record with its row.
// The status is asserted before the record is fetched, so a family that could not be read fails
// with its own error text and not with a series of wrong figures.
TEST(CgroupFamily, ReadsTheFixtures) {
    for (const fixture_case &c : fixture_cases()) {
        SCOPED_TRACE(c.fixture);
        const fixture_tree tree(c.fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CGROUP), CORVANE_EXT_READ)
            << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_CGROUP);
        record got{};
        ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);
        EXPECT_EQ(got.version, c.version);
        EXPECT_STREQ(got.path, c.path);
        EXPECT_STREQ(got.memory_folder, c.memory_folder);
        EXPECT_STREQ(got.cpu_folder, c.cpu_folder);
        // On a mismatch the exclusive or prints just the bits that differ, in hexadecimal.
        EXPECT_EQ(got.present, c.present) << std::hex << (got.present ^ c.present);
        for (const field &f : c.fields) {
            EXPECT_NE(got.present & f.bit, 0u) << std::hex << f.bit;
            // f.value is a pointer to member, so this reads whichever member of got the row names.
            EXPECT_EQ(got.*f.value, f.expected) << std::hex << f.bit;
        }
        // Compared exactly: the expected values, such as 0.5 and 2.0, have no rounding in a
        // double.
        EXPECT_EQ(got.effective_cpus, c.effective_cpus);
        EXPECT_EQ(got.effective_cpus_bound, static_cast<uint32_t>(c.cpus_bound));
        EXPECT_EQ(got.effective_memory_bytes, c.effective_memory);
        EXPECT_EQ(got.effective_memory_bound, static_cast<uint32_t>(c.memory_bound));
        EXPECT_EQ(got.lxcfs, c.lxcfs);
        EXPECT_STREQ(got.cpuset_cpus, c.cpuset);
        // A field whose bit is clear holds 0.
        struct bit_field {
            uint64_t bit;
            uint64_t record::*value;
        };
        // Callers may read a figure without looking at its bit, so an unmeasured one has to be 0
        // and not left over. The v1 fixture, for example, has a period but no quota: its quota bit
        // is clear and cpu_quota_us has to be 0.
        for (const bit_field &b : {bit_field{CORVANE_EXT_CGROUP_MEMORY_HIGH, &record::memory_high_bytes},
                                   bit_field{CORVANE_EXT_CGROUP_CPU_QUOTA, &record::cpu_quota_us},
                                   bit_field{CORVANE_EXT_CGROUP_MEMORY_LIMIT, &record::memory_limit_bytes},
                                   bit_field{CORVANE_EXT_CGROUP_CPU_USAGE, &record::cpu_usage_ns},
                                   bit_field{CORVANE_EXT_CGROUP_PIDS_MAX, &record::pids_max}})
            if ((got.present & b.bit) == 0) {
                EXPECT_EQ(got.*b.value, 0u) << std::hex << b.bit;
            }
        // The share is throttled periods over all periods, 600 / 5000 = 0.12 in the nested
        // fixture. The v1 fixture has 0 periods and its mask lacks this bit, which also keeps the
        // division below from being 0 / 0.
        if ((got.present & CORVANE_EXT_CGROUP_THROTTLED_SHARE) != 0) {
            EXPECT_DOUBLE_EQ(got.throttled_share,
                             static_cast<double>(got.cpu_throttled_periods) / static_cast<double>(got.cpu_periods));
        }
    }
}

// Checks the per-device rows, which are fetched one by one and are not part of the main record.
// They are compared by index, so their order counts as well as their content.
TEST(CgroupFamily, IoRowsNameTheirDevices) {
    struct row {
        // One expected row. It holds one figure of each group (bytes, operations, discards), and
        // the present mask stands for the rest.
        uint32_t major, minor;
        const char *device;  // nullptr: neither sys/dev/block nor proc/partitions knows it
        uint64_t present, read_bytes, write_operations, discard_bytes;
    };
    // The mask of a row with every group measured and its device named. The row for 253:0 lacks
    // two of these bits: it has no discard figures, and no name was found for it.
    constexpr uint64_t all = CORVANE_EXT_CGROUP_IO_BYTES | CORVANE_EXT_CGROUP_IO_OPERATIONS |
                             CORVANE_EXT_CGROUP_IO_DISCARDS | CORVANE_EXT_CGROUP_IO_DEVICE;
    const struct {
        const char *fixture;
        std::vector<row> rows;
    } cases[] = {
        {"ext-cgroup-v2-nested",
         {{8, 0, "sda", all, 1048576, 512, 4096},
          {8, 16, "sdb", all, 4096, 0, 0},  // from proc/partitions
          {253, 0, nullptr, CORVANE_EXT_CGROUP_IO_BYTES | CORVANE_EXT_CGROUP_IO_OPERATIONS, 8192, 4, 0}}},
        {"ext-cgroup-hybrid", {{254, 0, "vda", all, 4194304, 200, 0}}},
        {"ext-cgroup-v1", {}},  // "Total 0" only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        const fixture_tree tree(c.fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        // Asserted, because the loop below asks for as many rows as the table has.
        ASSERT_EQ(corvane_ext_cgroup_io_count(handle.get()), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); i++) {
            corvane_ext_cgroup_io got{};
            ASSERT_EQ(corvane_ext_get_cgroup_io_row(handle.get(), i, &got, sizeof got), 0);
            const row &want = c.rows[i];
            EXPECT_EQ(got.major, want.major);
            EXPECT_EQ(got.minor, want.minor);
            if (want.device != nullptr) {
                EXPECT_STREQ(got.device, want.device);
            } else {
                // An unknown device gives a null pointer and not an empty string, so callers have
                // to test it before printing.
                EXPECT_EQ(got.device, nullptr);
            }
            EXPECT_EQ(got.present, want.present);
            EXPECT_EQ(got.read_bytes, want.read_bytes);
            EXPECT_EQ(got.write_operations, want.write_operations);
            EXPECT_EQ(got.discard_bytes, want.discard_bytes);
        }
        // The index equal to the count is the first one past the end. For the v1 fixture, which
        // has no rows, that is index 0, so even the first request has to give -ERANGE.
        corvane_ext_cgroup_io past{};
        EXPECT_EQ(corvane_ext_get_cgroup_io_row(handle.get(), c.rows.size(), &past, sizeof past), -ERANGE);
    }
}

// Checks the pressure figures of the cgroup itself, fetched by resource. Three results have to
// stay apart: figures, a known resource without a file (-ENODATA and a message naming the file),
// and a number that is no resource (-EINVAL).
TEST(CgroupFamily, OwnPressure) {
    const fixture_tree tree("ext-cgroup-v2-nested");
    auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    corvane_ext_pressure cpu{}, memory{}, io{}, none{};
    ASSERT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), CORVANE_EXT_PRESSURE_CPU, &cpu, sizeof cpu), 0);
    ASSERT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), CORVANE_EXT_PRESSURE_MEMORY, &memory, sizeof memory), 0);
    ASSERT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), CORVANE_EXT_PRESSURE_IO, &io, sizeof io), 0);
    EXPECT_EQ(cpu.some_avg10, 12.0);
    // Totals are in seconds, while the kernel's pressure files count microseconds: 65432 becomes
    // 0.065432, and 42 becomes 42e-6 below.
    EXPECT_EQ(memory.full_total, 0.065432);
    // This file has a "some" line and no "full" one, so exactly one bit is set.
    EXPECT_EQ(io.present, CORVANE_EXT_PRESSURE_SOME);
    EXPECT_EQ(io.some_total, 42e-6);
    EXPECT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), CORVANE_EXT_PRESSURE_IRQ, &none, sizeof none), -ENODATA);
    EXPECT_STREQ(corvane_ext_error(handle.get()), "the cgroup has no irq.pressure");
    // One number above the known resources and one below them, since the argument is a signed int.
    for (const int unknown : {4, -1})
        EXPECT_EQ(corvane_ext_get_cgroup_pressure(handle.get(), unknown, &none, sizeof none), -EINVAL) << unknown;

    const fixture_tree v1("ext-cgroup-v1");  // no v2 hierarchy: no pressure
    auto old = open_ext(v1.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(old.get()), 0);
    // Filled with ones first, so that present reading 0 afterwards shows that the failing call
    // cleared the caller's struct and did not leave it as it was.
    memset(&none, 0xff, sizeof none);
    EXPECT_EQ(corvane_ext_get_cgroup_pressure(old.get(), CORVANE_EXT_PRESSURE_CPU, &none, sizeof none), -ENODATA);
    EXPECT_EQ(none.present, 0u);
    EXPECT_STREQ(corvane_ext_error(old.get()), "the cgroup has no cpu.pressure");
}

// Without a cgroup mount the sample itself still succeeds, and the lack shows in the family's
// status. The getters then have to agree with that status: -ENODATA for the record and a count of
// 0 for the rows.
TEST(CgroupFamily, NoCgroupMountIsUnsupported) {
    const fixture_tree tree("ext-cgroup-no-mount");
    auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CGROUP), CORVANE_EXT_UNSUPPORTED);
    EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_CGROUP)),
              tree.root() + "/proc/self/mountinfo: no cgroup file system is mounted");
    record got{};
    EXPECT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), -ENODATA);
    EXPECT_EQ(corvane_ext_cgroup_io_count(handle.get()), 0u);
}

// A mount point under an absolute link of the tree resolves inside it, not
// at the real /.
TEST(CgroupFamily, AbsoluteLinksStayInTheRoot) {
    // Makes sys/fs/cgroup/cpu a link to an absolute path and rewrites mountinfo to name the link
    // as the mount point. The target exists inside the fixture tree, so the expected figures can
    // be reached only if the leading "/" is taken as the tree's root.
    const fixture_tree tree("ext-cgroup-hybrid");
    tree.symlink("sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct");
    std::string mountinfo = read_text(tree.path("proc/self/mountinfo"));
    // The space at the end ties the match to the mount point field, which a space follows. If the
    // text were not found, replace would get npos and throw, so a changed fixture cannot pass
    // unnoticed.
    const std::string from = "/sys/fs/cgroup/cpu,cpuacct ";
    mountinfo.replace(mountinfo.find(from), from.size(), "/sys/fs/cgroup/cpu ");
    tree.write("proc/self/mountinfo", mountinfo);
    auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    record got{};
    ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);
    // The folder is reported under the name from mountinfo, not under the link's target.
    EXPECT_STREQ(got.cpu_folder, "sys/fs/cgroup/cpu");
    // Quota and usage are those expected of the hybrid fixture in the table above, now read
    // through the link.
    EXPECT_EQ(got.cpu_quota_us, 50000u);
    EXPECT_EQ(got.cpu_usage_ns, 98765432100u);
}

// A file that is there but cannot be read, or says nothing sensible, makes
// the family unreadable with its reason; a missing optional one only
// leaves its field unmeasured.
TEST(CgroupFamily, DamagedFiles) {
    // Two outcomes are set apart here: UNREADABLE for a file that is there but gives an error or
    // nonsense, and UNSUPPORTED where one of the two /proc/self files is missing. In both cases
    // the reason starts with the full path of the file at fault, which may be an ancestor's.
    const std::string ctr = "sys/fs/cgroup/kubepods/pod1/ctr/";
    // One way to damage one file. Texts with NUL bytes are built with an explicit length, because
    // a string made from a plain literal would end at the first NUL.
    struct case_ {
        const char *what;
        std::string file;
        int kind;  // 0 remove, 1 make a directory, 2 write text
        std::string text;
        corvane_ext_status status;
        std::string reason;  // after root + "/" + file + ": "
    } cases[] = {
        {"limit not a number", ctr + "memory.max", 2, "banana\n", CORVANE_EXT_UNREADABLE,
         "neither a number nor \"max\""},
        {"an ancestor's limit not a number", "sys/fs/cgroup/kubepods/memory.max", 2, "12 kB\n",
         CORVANE_EXT_UNREADABLE, "neither a number nor \"max\""},
        {"usage a directory", ctr + "memory.current", 1, "", CORVANE_EXT_UNREADABLE, strerror(EISDIR)},
        {"usage empty", ctr + "memory.current", 2, "", CORVANE_EXT_UNREADABLE, "not a number"},
        {"cpu.max cut", ctr + "cpu.max", 2, "max", CORVANE_EXT_UNREADABLE, "not a quota and a period"},
        {"cpuset binary", ctr + "cpuset.cpus.effective", 2, std::string("0-\x01\x02", 4), CORVANE_EXT_UNREADABLE,
         "not a list of CPUs"},
        {"pressure binary", ctr + "memory.pressure", 2, std::string("\0\0\0", 3), CORVANE_EXT_UNREADABLE,
         "no pressure figures in it"},
        {"io.stat a directory", ctr + "io.stat", 1, "", CORVANE_EXT_UNREADABLE, strerror(EISDIR)},
        {"memory.stat a long line", ctr + "memory.stat", 2, std::string(5000, 'a') + " 1\n", CORVANE_EXT_UNREADABLE,
         "a line longer than 4095 bytes"},
        {"proc/self/cgroup a directory", "proc/self/cgroup", 1, "", CORVANE_EXT_UNREADABLE, strerror(EISDIR)},
        {"no proc/self/cgroup", "proc/self/cgroup", 0, "", CORVANE_EXT_UNSUPPORTED, "this kernel has no such file"},
        {"no mountinfo", "proc/self/mountinfo", 0, "", CORVANE_EXT_UNSUPPORTED, "this kernel has no such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so the damage of one row does not reach the next.
        const fixture_tree tree("ext-cgroup-v2-nested");
        // Opened while the files are still whole: the damage has to be noticed by the sample, not
        // by the open.
        auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
        // Kind 0 ends here. The other kinds need the name free first, since a directory cannot be
        // made where a file stands. Reading a directory fails with EISDIR for root too, whom file
        // permissions would not stop.
        tree.remove(c.file);
        if (c.kind == 1) tree.mkdir(c.file);
        if (c.kind == 2) tree.write(c.file, c.text);
        // A damaged file does not fail the sample as a whole; the family carries the failure.
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CGROUP), c.status);
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_CGROUP)),
                  tree.root() + "/" + c.file + ": " + c.reason);
        record got{};
        // One bad file withholds the whole record, also the figures that were read well, so a
        // caller does not get a partial record as if it were complete.
        EXPECT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), -ENODATA);
    }

    // Optional files missing: read, their fields unmeasured.
    const fixture_tree tree("ext-cgroup-v2-nested");
    // These four go together with the figures derived from them: the working set needs the usage
    // and the inactive file pages, and the throttled share needs cpu.stat.
    for (const char *file : {"memory.current", "memory.stat", "cpu.stat", "memory.swap.current"})
        tree.remove(ctr + file);
    auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CGROUP), CORVANE_EXT_READ);
    record got{};
    ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);
    // Tested against one combined mask, so a single bit left set fails the check.
    EXPECT_EQ(got.present & (CORVANE_EXT_CGROUP_MEMORY_USAGE | CORVANE_EXT_CGROUP_WORKING_SET |
                             CORVANE_EXT_CGROUP_CPU_USAGE | CORVANE_EXT_CGROUP_THROTTLED_SHARE |
                             CORVANE_EXT_CGROUP_SWAP_USAGE | CORVANE_EXT_CGROUP_MEMORY_ANON),
              0u);
    EXPECT_EQ(got.memory_limit_bytes, 512 * MIB);

    // The host's files damaged: their figures unmeasured, the cgroup's kept.
    tree.write("proc/meminfo", std::string("Mem kB\n\0\0\0B\nMemFree: 1 kB\n", 25));
    // A range without an end, which the list parser refuses, as the "0-" row of CpuLists shows.
    tree.write("sys/devices/system/cpu/online", "0-\n");
    // The same handle again, so figures measured by the sample before must not survive in place of
    // those now lost.
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);
    EXPECT_EQ(got.present & (CORVANE_EXT_CGROUP_MEMTOTAL | CORVANE_EXT_CGROUP_ONLINE_CPUS), 0u);
    // With the host's side unknown, the effective figures rest on the cgroup alone: 512 MiB from
    // its limit and 200000 / 100000 = 2.0 CPUs from the quota.
    EXPECT_EQ(got.effective_memory_bytes, 512 * MIB);
    EXPECT_EQ(got.effective_cpus, 2.0);
}

// A process moved to another cgroup between samples is followed.
TEST(CgroupFamily, FollowsAMoveBetweenSamples) {
    // Rewrites the process's cgroup path between two samples of one handle, which therefore has to
    // look the location up again and not rely on the one it found first.
    const fixture_tree tree("ext-cgroup-v2-nested");
    auto handle = open_ext(tree.root(), CORVANE_EXT_CGROUP);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    tree.write("proc/self/cgroup", "0::/kubepods\n");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    record got{};
    ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);
    EXPECT_STREQ(got.path, "/kubepods");
    // The limit now is 1024 MiB, where the nested group below had 512 MiB, so it cannot be left
    // over from the first sample.
    EXPECT_EQ(got.memory_limit_bytes, 1024 * MIB);
    // The first sample measured a usage of 200 MiB. Its bit has to be clear now, or the old
    // group's figure would be reported for the new one.
    EXPECT_EQ(got.present & CORVANE_EXT_CGROUP_MEMORY_USAGE, 0u);
}

// ------------------------------------------------------------ this host

std::string first_line(const std::string &path) {
    // A file that cannot be opened gives an empty string, and std::stoull at the caller then
    // throws, which fails the test.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// This process's own cgroup: the folders findmnt and /proc/self/cgroup
// name, and the figures of their files.
TEST(CgroupFamily, AgreesWithThisHost) {
    // Works out the expected version and folder separately, from findmnt and /proc/self/cgroup,
    // and compares the library's record with them. Figures that move while the test runs are
    // compared with a margin or as bounds, the settled ones exactly.
    const std::string mounts = needed_output("findmnt -n -r -o TARGET,FSTYPE,OPTIONS -t cgroup,cgroup2");
    if (mounts.empty()) GTEST_SKIP() << "no cgroup file system mounted here";
    auto handle = open_ext("/", CORVANE_EXT_CGROUP);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CGROUP), CORVANE_EXT_READ)
        << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_CGROUP);
    record got{};
    ASSERT_EQ(corvane_ext_get_cgroup(handle.get(), &got, sizeof got), 0);

    // The memory controller's mount point (v1) or the v2 one, from findmnt.
    std::string memory_mount, v2_mount;
    // Set by a v1 mount of whatever controller, not just memory, because the version depends on
    // whether v1 is mounted at all.
    bool v1 = false;
    std::istringstream lines(mounts);
    // Three words per mount, split at white space. The first cgroup2 mount is kept. The options
    // are wrapped in commas so that ",memory," matches a whole option, also at either end of the
    // list.
    for (std::string target, fstype, options; lines >> target >> fstype >> options;) {
        if (fstype == "cgroup2" && v2_mount.empty()) v2_mount = target;
        if (fstype == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) memory_mount = target;
        if (fstype == "cgroup") v1 = true;
    }
    // Both kinds mounted make a hybrid, v1 alone is v1, and what remains is v2, since an empty
    // list of mounts was skipped above.
    EXPECT_EQ(got.version, v1 && !v2_mount.empty() ? CORVANE_EXT_CGROUP_HYBRID
                           : v1                     ? CORVANE_EXT_CGROUP_V1
                                                    : CORVANE_EXT_CGROUP_V2);
    std::string path;
    std::istringstream cgroup(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(cgroup, line);) {
        // For "4:memory:/a" the colons are at 1 and 8, so the controllers are the 6 characters
        // from 2 on, "memory", and the path starts at 9. The search stops at the second colon, so
        // later ones stay in the path.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // With a v1 memory mount the line that lists memory is wanted; without one, the v2 line,
        // whose controllers are empty.
        if (memory_mount.empty() ? controllers.empty() : ("," + controllers + ",").find(",memory,") != std::string::npos)
            path = line.substr(second + 1);
    }
    const std::string mount = memory_mount.empty() ? v2_mount : memory_mount;
    // The record gives folders relative to the handle's root, here "/", so the slash goes back in
    // front before comparing and opening.
    const std::string folder = std::string(1, '/').append(got.memory_folder);
    // The path "/" is left out of the join, as it would add a slash at the end that the library's
    // folder does not have.
    EXPECT_EQ(folder, path == "/" ? mount : mount + path);  // mounts of the whole hierarchy here
    if (!memory_mount.empty()) {
        const uint64_t usage = std::stoull(first_line(folder + "/memory.usage_in_bytes"));
        // The usage changes between the sample and this later read, so the two may differ by up to
        // 64 MiB.
        EXPECT_NEAR(static_cast<double>(got.memory_usage_bytes), static_cast<double>(usage), 64.0 * MIB);
    }
    EXPECT_EQ(got.online_cpu_count, std::stoull(needed_output("nproc --all")));
    // Holds whichever bound decided: a quota, a cpuset or a limit can lower the effective figures,
    // but not raise them above what the host has.
    EXPECT_LE(got.effective_cpus, static_cast<double>(got.online_cpu_count));
    EXPECT_LE(got.effective_memory_bytes, got.memtotal_bytes);
}

}  // namespace
