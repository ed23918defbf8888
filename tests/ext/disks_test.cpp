// The block-device family: diskstats lines of three kernel generations,
// what sysfs says of each device, damaged files, and the real host against
// /proc/diskstats, /sys/class/block and psutil.
#include "ext/disks.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::test::fixture_tree;
using corvane::test::needed_output;
using corvane::test::open_ext;
using corvane::test::sampled_ext;
using corvane::test::read_text;

// The first six masks here, k_io to k_number, are tested against a row's present field, which says
// what figures the row holds. k_partition and k_stacked are tested against flags, so the two
// groups must not be mixed in one expectation.
constexpr uint64_t k_io = CORVANE_EXT_DISK_IO;
constexpr uint64_t k_discards = CORVANE_EXT_DISK_DISCARDS;
constexpr uint64_t k_flushes = CORVANE_EXT_DISK_FLUSHES;
constexpr uint64_t k_kind = CORVANE_EXT_DISK_KIND;
constexpr uint64_t k_size = CORVANE_EXT_DISK_SIZE;
constexpr uint64_t k_number = CORVANE_EXT_DISK_DEVICE_NUMBER;
constexpr uint64_t k_partition = CORVANE_EXT_DISK_IS_PARTITION;
constexpr uint64_t k_stacked = CORVANE_EXT_DISK_IS_STACKED;

std::vector<corvane_ext_disk> disks_of(corvane_ext *handle) {
    return corvane::test::rows_of(handle, corvane_ext_disk_count, corvane_ext_get_disk_row);
}

// The counters of a row in the order of the file's columns.
std::vector<uint64_t> columns_of(const corvane_ext_disk &d) {
    // Byte fields are divided by 512 to give sectors again, so a test can state the numbers as
    // they stand in the file: 1536 bytes read compare as 3. The 17 positions matter to callers:
    // index 2 is sectors read and index 8 is in_progress, and both are picked out by number below.
    return {d.reads_completed, d.reads_merged,       d.read_bytes / 512,     d.read_time_ms,
            d.writes_completed, d.writes_merged,     d.written_bytes / 512,  d.write_time_ms,
            d.in_progress,     d.io_time_ms,         d.weighted_io_time_ms,  d.discards_completed,
            d.discards_merged, d.discarded_bytes / 512, d.discard_time_ms,   d.flushes_completed,
            d.flush_time_ms};
}

// Gives 1 to n followed by zeros up to 17 values, the length columns_of returns: one_to(4) is 1,
// 2, 3, 4 and thirteen zeros, one_to(0) all zeros. The writes are unchecked, so n must not exceed
// 17.
std::vector<uint64_t> one_to(size_t n) {
    std::vector<uint64_t> v(17, 0);
    for (size_t i = 0; i < n; i++) v[i] = i + 1;
    return v;
}

TEST(ParseDiskstats, Lines) {
    struct case_ {
        const char *line;
        bool parsed;
        const char *name;
        // How many counters the parser should report having found after the name. It stops at 17,
        // so the line with 19 numbers still expects 17, and a line that ends at the name expects 0
        // and yet parses.
        size_t counters;
    } cases[] = {
        {"   8       0 sda 1 2 3 4 5 6 7 8 9 10 11", true, "sda", 11},
        {" 259 0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", true, "nvme0n1", 15},
        {" 254 0 vda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", true, "vda", 17},  // later columns unread
        {"   8 1 sda1 1 2 3 4", true, "sda1", 4},  // the partition lines of 2.6 kernels
        {"   8 1 sda1", true, "sda1", 0},
        {"   8 1", false, "", 0},
        {"sda 1 2 3", false, "", 0},
        {"   8 99999999999 sda 1", false, "", 0},  // no minor number of 32 bits
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        corvane::ext::diskstats_line got;
        ASSERT_EQ(corvane::ext::parse_diskstats_line(c.line, got), c.parsed) << c.line;
        // A rejected line is judged by the return value alone; what the parser left in got is not
        // looked at.
        if (!c.parsed) continue;
        // The name comes with its own length, so the string is built from both rather than read up
        // to a terminator.
        EXPECT_EQ(std::string(got.name, got.name_len), c.name) << c.line;
        EXPECT_EQ(got.counter_count, c.counters) << c.line;
    }
}

// One expected row. columns must hold all 17 values, since it is compared whole with the result of
// columns_of; present then tells a counter that was read as zero from one the kernel does not
// write.
struct expected_disk {
    const char *name;
    uint32_t major, minor;
    uint64_t present, flags;
    std::vector<uint64_t> columns;
    uint64_t size_bytes;
};

// A tree per kernel generation: the columns it writes arrive, each in its
// field (sectors as bytes), those it does not write stay absent.
TEST(DisksFamily, KernelGenerations) {
    struct case_ {
        const char *fixture;
        std::vector<expected_disk> disks;
    } cases[] = {
        {"ext-disks-kernel-4.14",
         {{"sda", 8, 0, k_number | k_io | k_kind | k_size, 0, one_to(11), 500118192ull * 512},
          {"sda1", 8, 1, k_number | k_io | k_kind | k_size, k_partition,
           {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 0, 0, 0, 0, 0, 0}, 1048576ull * 512},
          {"sda2", 8, 2, k_number | k_io | k_kind | k_size, k_partition,
           {201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 0, 0, 0, 0, 0, 0}, 499067904ull * 512},
          {"dm-0", 253, 0, k_number | k_io | k_kind | k_size, k_stacked,
           {301, 0, 303, 304, 305, 0, 307, 308, 0, 310, 311, 0, 0, 0, 0, 0, 0}, 499064832ull * 512},
          {"sr0", 11, 0, k_number | k_io, 0, one_to(0), 0}}},  // not in sysfs
        {"ext-disks-kernel-4.18",
         {{"nvme0n1", 259, 0, k_number | k_io | k_discards | k_kind | k_size, 0, one_to(15), 1000215216ull * 512},
          {"nvme0n1p1", 259, 1, k_number | k_io | k_discards | k_kind | k_size, k_partition,
           {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0, 0}, 1000212480ull * 512},
          {"md0", 9, 0, k_number | k_io | k_discards | k_kind | k_size, k_stacked,
           {31, 0, 33, 34, 35, 0, 37, 38, 0, 40, 41, 0, 0, 0, 0, 0, 0}, 2000000ull * 512}}},
        {"ext-disks-kernel-5.5",
         {{"vda", 254, 0, k_number | k_io | k_discards | k_flushes | k_kind | k_size, 0, one_to(17),
           536870912ull * 512},
          {"vda1", 254, 1, k_number | k_io | k_discards | k_flushes | k_kind | k_size, k_partition,
           {UINT64_MAX, 2, 36028797018963968ull, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
           536868864ull * 512},
          {"loop0", 7, 0, k_number | k_io | k_discards | k_flushes | k_kind | k_size, 0, one_to(0), 0},
          {"cciss/c0d0", 104, 0, k_number | k_io | k_discards | k_flushes | k_kind | k_size, 0, one_to(17),
           286749488ull * 512}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        const fixture_tree tree(c.fixture);
        auto handle = sampled_ext(tree.root(), CORVANE_EXT_DISKS);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_READ);
        const auto rows = disks_of(handle.get());
        // Stops the test on a wrong row count, because the loop indexes c.disks by the row's
        // position. The expected disks therefore have to be listed in the order of the file's
        // lines.
        ASSERT_EQ(rows.size(), c.disks.size());
        for (size_t i = 0; i < rows.size(); i++) {
            const corvane_ext_disk &got = rows[i];
            const expected_disk &e = c.disks[i];
            SCOPED_TRACE(e.name);
            EXPECT_STREQ(got.name, e.name);
            EXPECT_EQ(got.major, e.major);
            EXPECT_EQ(got.minor, e.minor);
            // Compared for equality, not masked, so a bit too many fails just as a missing one
            // does. sr0 has to come without kind and size, and the 4.14 rows without discards and
            // flushes.
            EXPECT_EQ(got.present, e.present);
            EXPECT_EQ(got.flags, e.flags);
            EXPECT_EQ(got.size_bytes, e.size_bytes);
            // Picks out the vda1 row of the 5.5 tree. 2^55 sectors times 512 is 2^64, one more
            // than 64 bits hold, so the field stops at UINT64_MAX. Dividing that by 512 gives 2^55
            // - 1, which would not match the expected column, so the row is checked here and
            // leaves the general comparison out.
            if (e.columns[2] == 36028797018963968ull) {
                EXPECT_EQ(got.read_bytes, UINT64_MAX);  // 2^55 sectors: bytes stop at the largest value
                EXPECT_EQ(got.reads_completed, UINT64_MAX);
                continue;
            }
            EXPECT_EQ(columns_of(got), e.columns);
        }
    }
}

// Names of any length arrive whole; a name that cannot be an entry of
// /sys/class/block gets no sysfs figure rather than another entry's.
TEST(DisksFamily, NamesOfAnyKind) {
    const fixture_tree tree("ext-disks-kernel-4.14");
    // Longer than the 255 bytes Linux allows for one directory entry, so no entry of sysfs can
    // bear this name.
    const std::string long_name(300, 'n');
    tree.write("proc/diskstats", "8 0 " + long_name + " 1 2 3 4 5 6 7 8 9 10 11\n8 1 .. 1 2 3 4 5 6 7 8 9 10 11\n" +
                                     "8 2 . 1 2 3 4 5 6 7 8 9 10 11\n8 3 sda1 1 2 3 4 5 6 7 8 9 10 11\n");
    // Baits for the two dot names: joined to /sys/class/block, the device ".." would lead to this
    // size file and "." to the one written next. Were either followed, the row would gain a size
    // bit and fail the check on present.
    tree.write("sys/class/size", "999\n");
    tree.write("sys/class/block/size", "999\n");
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_DISKS);
    ASSERT_TRUE(handle);
    const auto rows = disks_of(handle.get());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(std::string(rows[0].name), long_name);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(rows[i].present, k_number | k_io) << rows[i].name;
    // The ordinary partition after the three odd names still gets its sysfs figures, which shows
    // that they were refused for their names and not because sysfs reading had stopped.
    EXPECT_EQ(rows[3].present, k_number | k_io | k_kind | k_size);
}

// Devices come and go between samples; each sample gives what the file holds.
TEST(DisksFamily, TableGrowsAndShrinks) {
    // Opened without a sample, since one handle has to live through both versions of the file: the
    // growth to 1000 rows and the fall to none.
    const fixture_tree tree("ext-disks-kernel-4.14");
    auto handle = open_ext(tree.root(), CORVANE_EXT_DISKS);
    ASSERT_TRUE(handle);
    std::string many;
    for (int i = 0; i < 1000; i++) many += "7 " + std::to_string(i) + " loop" + std::to_string(i) + " 1 2 3 4 5 6 7 8 9 10 11\n";
    tree.write("proc/diskstats", many);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_disk_count(handle.get()), 1000u);
    corvane_ext_disk last{};
    // 999 is the last valid index of 1000 rows, so this also shows that the end of a long file was
    // read.
    ASSERT_EQ(corvane_ext_get_disk_row(handle.get(), 999, &last, sizeof last), 0);
    EXPECT_STREQ(last.name, "loop999");
    tree.write("proc/diskstats", "");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    // An empty file counts as read, with no rows. It is not the unreadable state that a missing
    // file gives.
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_READ);
    EXPECT_EQ(corvane_ext_disk_count(handle.get()), 0u);  // a host without block devices
    // With the family read, an index past the end gives -ERANGE; index 0 is already past the end
    // of an empty table. An unreadable family answers -ENODATA instead, as the damaged file test
    // expects.
    EXPECT_EQ(corvane_ext_get_disk_row(handle.get(), 0, &last, sizeof last), -ERANGE);
}

// Whether a device is a partition is learnt once for its name and number,
// yet a device removed and added again, or back under another number, is
// looked up anew; its size and the devices beneath it are read each time.
TEST(DisksFamily, KindFollowsADeviceAddedAgain) {
    const fixture_tree tree("ext-disks-kernel-4.14");
    auto handle = open_ext(tree.root(), CORVANE_EXT_DISKS);
    ASSERT_TRUE(handle);
    // The steps share one tree and one handle, and each starts from what the earlier ones left
    // behind, on disk and in the handle. Their order is part of the test.
    struct step {
        const char *what;
        void (*change)(const fixture_tree &);
        const char *number;  // "" when the device is not in the file
        uint64_t flags;
        uint64_t size_bytes;
    };
    const step steps[] = {
        {"a whole disk",
         [](const fixture_tree &t) {
             // An empty slaves directory makes a whole disk that is not stacked; the next step
             // puts an entry into it.
             t.mkdir("sys/class/block/vdb/slaves");
             t.write("sys/class/block/vdb/size", "8\n");
         },
         "252 16", 0, 8 * 512},
        {"stacked now, and grown",
         [](const fixture_tree &t) {
             // Name and number stay the same here, so whatever the handle remembers about the
             // device must not hide the new entry in slaves or the size going from 4096 to 8192
             // bytes.
             t.mkdir("sys/class/block/vdb/slaves/sda2");
             t.write("sys/class/block/vdb/size", "16\n");
         },
         "252 16", k_stacked, 16 * 512},
        {"removed", [](const fixture_tree &t) { t.remove("sys/class/block/vdb"); }, "", 0, 0},
        {"added again as a partition",
         [](const fixture_tree &t) {
             // The device returns under the number it had before, 252 16. What tells the handle to
             // look again is the sample of the step before, in which vdb was not listed.
             t.write("sys/class/block/vdb/partition", "1\n");
             t.write("sys/class/block/vdb/size", "4\n");
         },
         "252 16", k_partition, 4 * 512},
        {"a whole disk under another number, with no sample between",
         [](const fixture_tree &t) {
             // The size file is left alone, so 4 sectors are still expected. As vdb was listed in
             // the sample before, the change of minor number from 16 to 32 is the sign that the
             // remembered partition answer no longer holds.
             t.remove("sys/class/block/vdb/partition");
             t.mkdir("sys/class/block/vdb/slaves");
         },
         "252 32", 0, 4 * 512},
    };
    for (const step &st : steps) {
        // The sysfs side is changed first and diskstats rewritten after it, both before the
        // sample, so that the sample sees the two in agreement.
        st.change(tree);
        const bool listed = *st.number != '\0';
        // sda is written first in every step, which keeps it at row 0 and vdb, when listed, at row
        // 1. Its flags are checked each time to show that changes to vdb do not spill over.
        tree.write("proc/diskstats", "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n" +
                                         (listed ? std::string(st.number) + " vdb 1 2 3 4 5 6 7 8 9 10 11\n" : ""));
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << st.what;
        const auto rows = disks_of(handle.get());
        ASSERT_EQ(rows.size(), listed ? 2u : 1u) << st.what;
        EXPECT_EQ(rows[0].flags, 0u) << st.what;
        if (!listed) continue;
        EXPECT_STREQ(rows[1].name, "vdb") << st.what;
        // Checked before flags and size, because a flags value of 0 means a plain whole disk only
        // when the kind was really read.
        EXPECT_EQ(rows[1].present & (k_kind | k_size), k_kind | k_size) << st.what;
        EXPECT_EQ(rows[1].flags, st.flags) << st.what;
        EXPECT_EQ(rows[1].size_bytes, st.size_bytes) << st.what;
    }
}

TEST(DisksFamily, DamagedFileIsUnreadable) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        // The errno whose text must end the error message. A missing file fails with ENOENT; a
        // directory can be opened for reading on Linux, but reading from it fails with EISDIR, so
        // the two cases cover different failing calls.
        int error;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc/diskstats"); }, ENOENT},
        {"a directory", [](const fixture_tree &t) { t.remove("proc/diskstats"); t.mkdir("proc/diskstats"); }, EISDIR},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-disks-kernel-5.5");
        // The damage is done before the handle is opened, so its first sample already meets it.
        c.damage(tree);
        auto handle = sampled_ext(tree.root(), CORVANE_EXT_DISKS);
        ASSERT_TRUE(handle);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_UNREADABLE) << c.what;
        // The message is the full path under the tree's root, a colon and the system's error text,
        // so a reader learns which file failed and why.
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_DISKS)),
                  tree.root() + "/proc/diskstats: " + strerror(c.error));
        corvane_ext_disk row{};
        EXPECT_EQ(corvane_ext_get_disk_row(handle.get(), 0, &row, sizeof row), -ENODATA);
    }
    // Binary bytes: no line names a device, so there are none, and no row of zeros.
    const fixture_tree tree("ext-disks-kernel-5.5");
    // The length 6 is given because the first byte is zero: built from the literal alone, the
    // string would end there and the file would be empty, a case already tested elsewhere. The
    // newline makes two lines of these bytes.
    tree.write("proc/diskstats", std::string("\0\x01\x02\n\xff\xfe", 6));
    auto handle = open_ext(tree.root(), CORVANE_EXT_DISKS);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_disk_count(handle.get()), 0u);
}

// A handle over root with the options' disks set, keeping up to kept
// descriptors on any file system; sampled once.
corvane::test::ext_handle disks_handle(const fixture_tree &tree, uint64_t disks, uint64_t kept) {
    corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_DISKS);
    options.disks = disks;
    options.kept_descriptors = kept;
    corvane::test::ext_handle handle = open_ext(options);
    // A null handle goes back as it is, so callers have one check for a failed open and a failed
    // sample.
    if (!handle) return handle;
    // Must come before the sample, which is when files are read. Without it, whether descriptors
    // are kept could depend on the file system the fixture tree lies on.
    handle->kept.keep_on_any_filesystem();
    if (corvane_ext_sample(handle.get()) != 0) handle.reset();
    return handle;
}

// What a row says that /proc/diskstats alone gives.
std::string counters_text(const corvane_ext_disk &d) {
    std::ostringstream out;
    // The kind and size bits are masked out because the two handles compared are meant to differ
    // in them; flags and size_bytes are left out for the same reason. The rest goes into one
    // string, so a mismatch prints both rows whole.
    out << d.name << ' ' << d.major << ':' << d.minor << " present " << (d.present & ~(k_kind | k_size));
    for (const uint64_t v : columns_of(d)) out << ' ' << v;
    return out.str();
}

// With sysfs left out, every tree that has /proc/diskstats, as committed
// and without its sys/, gives the same rows and counters as without the
// option (by path and through kept descriptors), and no figure of
// /sys/class/block: kind and size clear, never zeros shown as figures.
TEST(DisksFamily, SkippingSysfsKeepsTheCounters) {
    std::vector<std::string> fixtures;
    for (const std::string &name : corvane::test::fixture_names())
        if (!read_text(std::string(CORVANE_FIXTURES) + "/" + name + "/proc/diskstats").empty())
            fixtures.push_back(name);
    // Guards against a wrong fixture path: with nothing found, the loops below would run zero
    // times and the test would pass without checking a row.
    ASSERT_GE(fixtures.size(), 6u);
    size_t sysfs_rows = 0;  // rows whose kind the full handle read: what the option leaves out
    for (const std::string &fixture : fixtures) {
        // Together with the loop inside it this gives four runs per fixture: sys/ kept or removed,
        // with 0 or up to 4096 descriptors kept.
        for (const bool without_sys : {false, true}) {
            for (const uint64_t kept : {uint64_t{0}, uint64_t{4096}}) {
                SCOPED_TRACE(fixture + (without_sys ? " without sys/" : "") + " kept " + std::to_string(kept));
                const fixture_tree tree(fixture);
                // Removed before either handle is opened, so neither can have read or kept
                // anything from it.
                if (without_sys) tree.remove("sys");
                const auto full = disks_handle(tree, 0, kept);
                const auto skipping = disks_handle(tree, CORVANE_EXT_DISKS_SKIP_SYSFS, kept);
                ASSERT_TRUE(full && skipping);
                ASSERT_EQ(corvane_ext_family_status(skipping.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_READ);
                // Leaving sysfs out is a choice and not a failure, so no error text may appear,
                // even where sys/ is gone.
                EXPECT_STREQ(corvane_ext_family_error(skipping.get(), CORVANE_EXT_FAMILY_DISKS), "");
                ASSERT_EQ(corvane_ext_family_status(full.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_READ);
                const auto want = disks_of(full.get());
                const auto got = disks_of(skipping.get());
                ASSERT_EQ(got.size(), want.size());
                ASSERT_FALSE(got.empty());
                for (size_t i = 0; i < got.size(); i++) {
                    SCOPED_TRACE(want[i].name);
                    EXPECT_EQ(counters_text(got[i]), counters_text(want[i]));
                    // Equal counters alone would not show that the option took effect, as
                    // counters_text hides these two bits. They are therefore tested on their own.
                    EXPECT_EQ(got[i].present & (k_kind | k_size), 0u);
                    EXPECT_EQ(got[i].present & (k_number | k_io), k_number | k_io);
                    // Both flags are learnt from sysfs, so with the option set even a partition or
                    // a stacked device shows 0. A caller has to look at the kind bit before
                    // trusting that.
                    EXPECT_EQ(got[i].flags, 0u);
                    EXPECT_EQ(got[i].size_bytes, 0u);
                    if (want[i].present & k_kind) sysfs_rows++;
                }
            }
        }
    }
    // If the full handle had read no kind anywhere, both handles would agree trivially and the
    // option would have had nothing to leave out.
    EXPECT_GT(sysfs_rows, 0u);
}

// ------------------------------------------------------------- this host

std::map<std::string, std::vector<uint64_t>> host_diskstats() {
    // A second, independent reading of the file, keyed by device name, which does not go through
    // the parser under test.
    std::map<std::string, std::vector<uint64_t>> out;
    std::istringstream lines(read_text("/proc/diskstats"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t major, minor;
        std::string name;
        f >> major >> minor >> name;
        std::vector<uint64_t> v;
        for (uint64_t x; f >> x;) v.push_back(x);
        // Brings a line to the 17 values of columns_of: an older kernel's 11 counters are padded
        // with six zeros, and later columns are cut off.
        v.resize(17);
        out[name] = v;
    }
    return out;
}

// Every counter lies between the file read just before and just after
// (in_progress is a gauge: any value); partitions and sizes as sysfs says.
TEST(DisksFamily, AgreesWithThisHost) {
    auto handle = open_ext("/", CORVANE_EXT_DISKS);
    ASSERT_TRUE(handle);
    // The order of these three reads carries the test. The counters only grow, so with 100 before
    // and 105 after, the sampled value must lie from 100 to 105.
    const auto before = host_diskstats();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto after = host_diskstats();
    const auto rows = disks_of(handle.get());
    ASSERT_EQ(rows.size(), before.size());
    for (const auto &d : rows) {
        SCOPED_TRACE(d.name);
        // Checked first because at() throws for a name it does not hold.
        ASSERT_EQ(before.count(d.name), 1u);
        const auto got = columns_of(d);
        for (size_t i = 0; i < 17; i++) {
            // Index 8 is in_progress, which falls as well as rises, so the two reads around it set
            // no bounds.
            if (i == 8) continue;
            EXPECT_LE(before.at(d.name)[i], got[i]) << "column " << i;
            EXPECT_LE(got[i], after.at(d.name)[i]) << "column " << i;
        }
        // A slash cannot be part of a directory entry, and the kernel writes it as an exclamation
        // mark in sysfs: cciss/c0d0 is found under cciss!c0d0.
        std::string entry = d.name;
        for (char &ch : entry)
            if (ch == '/') ch = '!';
        const std::string sys = "/sys/class/block/" + entry;
        EXPECT_EQ((d.flags & k_partition) != 0, !read_text(sys + "/partition").empty());
        // The size file counts units of 512 bytes whatever the device's own block size, so 8 there
        // means 4096 bytes.
        EXPECT_EQ(d.size_bytes, std::stoull(read_text(sys + "/size")) * 512);
    }
}

// psutil's disk_io_counters(perdisk=True), taken between two samples.
TEST(DisksFamily, AgreesWithPsutilOnThisHost) {
    auto handle = sampled_ext("/", CORVANE_EXT_DISKS);
    ASSERT_TRUE(handle);
    // Copied out before the second sample is taken on the same handle, as these rows are the lower
    // bounds.
    const auto first = disks_of(handle.get());
    // nowrap=False asks psutil for the kernel's figures as they are; by default it adjusts
    // counters that have gone backwards, and those could fall outside our bounds.
    const std::string text = needed_output(
        "/usr/bin/python3 -c 'import psutil\n"
        "for n, d in psutil.disk_io_counters(perdisk=True, nowrap=False).items():\n"
        "    print(n, d.read_count, d.write_count, d.read_bytes, d.write_bytes, d.read_time, d.write_time, "
        "d.read_merged_count, d.write_merged_count, d.busy_time)'");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto second = disks_of(handle.get());
    std::map<std::string, std::pair<corvane_ext_disk, corvane_ext_disk>> ours;
    // Pairs the rows of both samples by position and files them under the name, stopping at the
    // shorter list.
    for (size_t i = 0; i < first.size() && i < second.size(); i++) ours[first[i].name] = {first[i], second[i]};
    std::istringstream lines(text);
    std::string line;
    size_t compared = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name;
        // Nine numbers in the order the script prints them. The lo and hi arrays must keep that
        // same order, or unlike fields would be compared.
        uint64_t v[9];
        f >> name;
        for (uint64_t &x : v) f >> x;
        // A device that psutil lists and our samples do not is passed over, which is why the
        // number compared is checked at the end.
        if (ours.count(name) == 0) continue;
        SCOPED_TRACE(name);
        const auto &[a, b] = ours.at(name);
        const uint64_t lo[9] = {a.reads_completed, a.writes_completed, a.read_bytes, a.written_bytes, a.read_time_ms,
                                a.write_time_ms, a.reads_merged, a.writes_merged, a.io_time_ms};
        const uint64_t hi[9] = {b.reads_completed, b.writes_completed, b.read_bytes, b.written_bytes, b.read_time_ms,
                                b.write_time_ms, b.reads_merged, b.writes_merged, b.io_time_ms};
        for (int i = 0; i < 9; i++) {
            EXPECT_LE(lo[i], v[i]) << "field " << i;
            EXPECT_LE(v[i], hi[i]) << "field " << i;
        }
        compared++;
    }
    // Without this, empty output or names that match none of ours would let the test pass with
    // nothing compared.
    EXPECT_GT(compared, 0u);
}

}  // namespace
