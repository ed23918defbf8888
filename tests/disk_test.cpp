// Logical disks: the mount walk (filter, the last entry of a mount point
// decides, cut names, the 64-row cap, the fallback row "/") and the host-wide I/O figures from
// /proc/diskstats (each I/O counted once, rates, failure rules).
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace corvane::test;

// ---------------------------------------------------------------------------
// statvfs as the library sees it in this executable: every call is recorded
// with its answer, and a test can make a path fail (as on a dead server) or
// give it a made-up answer. Everything else goes to the C library.

namespace {

struct measurement {
    std::string path;
    int result;
    struct statvfs answer;
};

std::vector<measurement> s_measured;
std::map<std::string, int> s_failing;  // path -> errno
std::map<std::string, struct statvfs> s_answers;

}  // namespace

extern "C" int statvfs(const char *__restrict path, struct statvfs *__restrict buf) noexcept {
    using real_statvfs = int (*)(const char *, struct statvfs *);
    static const auto real = reinterpret_cast<real_statvfs>(dlsym(RTLD_NEXT, "statvfs"));
    int rc;
    if (const auto failing = s_failing.find(path); failing != s_failing.end()) {
        errno = failing->second;
        rc = -1;
    } else if (const auto made_up = s_answers.find(path); made_up != s_answers.end()) {
        *buf = made_up->second;
        rc = 0;
    } else {
        rc = real(path, buf);
    }
    struct statvfs seen {};
    if (rc == 0) seen = *buf;
    s_measured.push_back({path, rc, seen});
    return rc;
}

namespace {

// The last answer statvfs gave for path; fails the test when it was not asked.
struct statvfs answer_for(const std::string &path) {
    for (auto it = s_measured.rbegin(); it != s_measured.rend(); ++it)
        if (it->path == path && it->result == 0) return it->answer;
    ADD_FAILURE() << "statvfs never answered for " << path;
    return {};
}

bool was_measured(const std::string &path) {
    for (const measurement &m : s_measured)
        if (m.path == path) return true;
    return false;
}

std::vector<std::string> disk_names() {
    std::vector<std::string> names;
    for (int i = 0; i < g_disk_count; i++) names.emplace_back(g_disks[i].name);
    return names;
}

// ---------------------------------------------------------------------------
// /proc/diskstats text

struct device {
    std::string name;
    uint64_t reads = 0;
    uint64_t sectors_read = 0;
    uint64_t writes = 0;
    uint64_t sectors_written = 0;
    unsigned in_progress = 0;
};

// One line with `stats` statistics after the name: 11 up to kernel 4.17, 15
// with the discard columns of 4.18, 17 with the flush columns of 5.5. The
// columns the library does not keep hold values of their own, so that a
// shifted column shows.
std::string diskstats_line(const device &d, int stats = 17) {
    const uint64_t column[17] = {d.reads, 901, d.sectors_read, 902, d.writes, 903,
                                 d.sectors_written, 904, d.in_progress, 905, 906, 907,
                                 908, 909, 910, 911, 912};
    std::string line = "   8       0 " + d.name;
    for (int i = 0; i < stats; i++) {
        line += ' ';
        line += std::to_string(column[i]);
    }
    return line + "\n";
}

std::string diskstats(const std::vector<device> &devices) {
    std::string text;
    for (const device &d : devices) text += diskstats_line(d);
    return text;
}

// Rewrites the tree's /proc/diskstats with `sectors` more sectors read by
// each of the named devices, or by every device when none is named.
void read_more_sectors(const kernel_tree &tree, uint64_t sectors,
                       const std::set<std::string> &devices = {}) {
    std::istringstream lines(read_text(tree.path("proc/diskstats")));
    std::string out, line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 5 && (devices.empty() || devices.count(f[2]) != 0))
            f[5] = std::to_string(std::stoull(f[5]) + sectors);
        char start[64];
        snprintf(start, sizeof start, "%4s %7s", f.at(0).c_str(), f.at(1).c_str());
        out += start;
        for (size_t i = 2; i < f.size(); i++) out += " " + f[i];
        out += "\n";
    }
    tree.write("proc/diskstats", out);
}

struct io_figures {
    uint64_t read_bytes_sec;
    uint64_t write_bytes_sec;
    uint32_t read_iops;
    uint32_t write_iops;
    double queue_length;
};

void expect_io_on_every_row(const io_figures &want) {
    ASSERT_GT(g_disk_count, 0);
    for (int i = 0; i < g_disk_count; i++) {
        const corvane_disk_info &row = g_disks[i];
        SCOPED_TRACE(std::string("row ") + row.name);
        EXPECT_EQ(row.read_bytes_sec, want.read_bytes_sec);
        EXPECT_EQ(row.write_bytes_sec, want.write_bytes_sec);
        EXPECT_EQ(row.read_iops, want.read_iops);
        EXPECT_EQ(row.write_iops, want.write_iops);
        EXPECT_EQ(row.queue_length, want.queue_length);
    }
}

void expect_read_bytes_on_every_row(uint64_t want) {
    ASSERT_GT(g_disk_count, 0);
    for (int i = 0; i < g_disk_count; i++)
        EXPECT_EQ(g_disks[i].read_bytes_sec, want) << "row " << g_disks[i].name;
}

// Names the cases of a table after the situation each shows.
struct by_situation {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P> &p) const {
        return p.param.situation;
    }
};

class Disks : public sampling_test {
protected:
    void SetUp() override {
        sampling_test::SetUp();
        s_measured.clear();
        s_failing.clear();
        s_answers.clear();
    }
};

// ---------------------------------------------------------------------------
// The mount walk

TEST_F(Disks, BootRunOverlayKeepsDeviceMountAndRoot) {
    kernel_tree tree("disk-boot-run-overlay");
    first_cycle();
    EXPECT_EQ(disk_names(), (std::vector<std::string>{"/boot", "/"}));
    for (int i = 0; i < g_disk_count; i++) {
        const corvane_disk_info &row = g_disks[i];
        SCOPED_TRACE(row.name);
        const struct statvfs fs = answer_for(tree.root() + row.name);
        EXPECT_GT(fs.f_blocks, 0u);
        EXPECT_EQ(row.total_bytes, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
        EXPECT_EQ(row.free_bytes, static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    }
    // tmpfs on /run is turned away before it is measured.
    EXPECT_FALSE(was_measured(tree.root() + "/run"));
    expect_io_on_every_row({0, 0, 0, 0, 0});
}

// Products past 64 bits (a file system reporting absurd counts) stop at the
// largest value, as every sum of the library does.
TEST_F(Disks, SizesSaturateInsteadOfWrapping) {
    kernel_tree tree;
    tree.write("proc/mounts", "/dev/sdb1 /data xfs rw,relatime 0 0\n");
    struct statvfs fs {};
    fs.f_frsize = 4096;
    fs.f_blocks = UINT64_MAX / 1024;
    fs.f_bfree = fs.f_bavail = UINT64_MAX / 2048;
    s_answers[tree.root() + "/data"] = fs;
    first_cycle();
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/data"}));
    EXPECT_EQ(g_disks[0].total_bytes, UINT64_MAX);
    EXPECT_EQ(g_disks[0].free_bytes, UINT64_MAX);
}

TEST_F(Disks, NetworkFileSystemsAreNeverMeasured) {
    // Their mount points exist below the root, so they would show up as rows
    // if they were measured; a hung server would hang the cycle.
    kernel_tree tree("disk-nfs-and-cifs-mounts");
    first_cycle();
    EXPECT_EQ(disk_names(), (std::vector<std::string>{"/"}));
    for (const char *dir : {"/mnt/nfs", "/mnt/smb", "/mnt/ssh"})
        EXPECT_FALSE(was_measured(tree.root() + dir)) << dir;
}

TEST_F(Disks, SizesAreFragmentsTimesBlocksAvailableToUsers) {
    kernel_tree tree;
    tree.write("proc/mounts", "/dev/sdb1 /data xfs rw,relatime 0 0\n");
    struct statvfs fs {};
    fs.f_bsize = 65536;  // preferred I/O size, not the unit of the counts
    fs.f_frsize = 4096;
    fs.f_blocks = 3000000000;  // 12 TB: the products need 64 bits
    fs.f_bfree = 900000000;    // includes the blocks reserved for root
    fs.f_bavail = 750000000;
    s_answers[tree.root() + "/data"] = fs;
    first_cycle();
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/data"}));
    EXPECT_EQ(g_disks[0].total_bytes, 12288000000000u);
    EXPECT_EQ(g_disks[0].free_bytes, 3072000000000u);
}

struct mount_case {
    const char *situation;
    std::string mounts;                  // the text of /proc/mounts
    std::vector<std::string> dirs;       // mount points that exist below the root
    std::vector<std::string> no_blocks;  // mount points on a file system without blocks
    std::vector<std::string> rows;       // the expected rows, in order
};

std::string repeat_to(const std::string &unit, size_t length) {
    std::string s;
    while (s.size() < length) s += unit;
    return s.substr(0, length);
}

// Mount points longer than the 63 bytes a row holds; the comments give the
// bytes of the character that the cut meets.
const std::string k_long = "/" + repeat_to("abcdefghij", 69);  // 70 characters
const std::string k_long_twin = k_long.substr(0, 63) + "-second-mount";  // same first 63
const std::string k_two_byte_at_cut = "/" + repeat_to("x", 61) + "\xc3\xa9tude";  // 62..63
const std::string k_three_byte_at_cut = "/" + repeat_to("x", 60) + "\xe2\x82\xac-euro";  // 61..63
const std::string k_three_byte_before_cut =
    "/" + repeat_to("x", 59) + "\xe2\x82\xac-euro";  // 60..62, whole
const std::string k_four_byte_at_cut =
    "/" + repeat_to("x", 59) + "\xf0\x9f\x98\x80-smile";  // 60..63

std::vector<mount_case> mount_cases() {
    const std::string ext4 = " ext4 rw,relatime 0 0\n";
    const auto on = [&ext4](const std::string &device, const std::string &dir) {
        return device + " " + dir + ext4;
    };
    return {
        {"LoopDeviceUnderDev",
         "/dev/loop3 /snap/app/1 squashfs ro,nodev,relatime,errors=continue 0 0\n",
         {"/snap/app/1"}, {}, {"/snap/app/1"}},
        {"OverMountGivesOneRow", on("/dev/sda1", "/data") + on("/dev/sdb1", "/data"),
         {"/data"}, {}, {"/data"}},
        // The row of an over-mounted mount point is that of the file system on
        // top, in the place of its entry; one the rules turn away leaves none.
        {"OverMountRowTakesThePlaceOfTheLastEntry",
         on("/dev/sda1", "/data") + on("/dev/sda2", "/srv") + on("/dev/sdb1", "/data"),
         {"/data", "/srv"}, {}, {"/srv", "/data"}},
        {"DeviceCoveredByTmpfsGivesNoRow",
         on("/dev/sda2", "/srv") + on("/dev/sda1", "/data") + "tmpfs /data tmpfs rw 0 0\n",
         {"/data", "/srv"}, {}, {"/srv"}},
        {"TmpfsCoveredByDeviceGivesARow",
         "tmpfs /data tmpfs rw 0 0\n" + on("/dev/sdb1", "/data"), {"/data"}, {}, {"/data"}},
        {"RootCoveredByTmpfsStillARow", on("/dev/vda", "/") + "tmpfs / tmpfs rw 0 0\n", {}, {},
         {"/"}},
        {"RootFromAnyDeviceOnce", "rootfs / rootfs rw 0 0\n" + on("/dev/root", "/"),
         {}, {}, {"/"}},
        {"OnlyDevicesUnderDevSlash",
         on("/devices/sda1", "/lookalike") + "udev /dev devtmpfs rw,nosuid,relatime 0 0\n" +
             "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n" + on("/dev/sda2", "/data"),
         {"/lookalike", "/dev", "/sys", "/data"}, {}, {"/data"}},
        {"SeventyCharacterMountPoint", on("/dev/sdb1", k_long),
         {k_long}, {}, {k_long.substr(0, 63)}},
        {"LongMountPointsAlikeInTheirFirst63Bytes",
         on("/dev/sdb1", k_long) + on("/dev/sdc1", k_long_twin),
         {k_long, k_long_twin}, {}, {k_long.substr(0, 63)}},
        {"TwoByteCharacterAcrossTheCut", on("/dev/sdb1", k_two_byte_at_cut),
         {k_two_byte_at_cut}, {}, {k_two_byte_at_cut.substr(0, 62)}},
        {"ThreeByteCharacterAcrossTheCut", on("/dev/sdb1", k_three_byte_at_cut),
         {k_three_byte_at_cut}, {}, {k_three_byte_at_cut.substr(0, 61)}},
        {"ThreeByteCharacterEndingAtTheCut", on("/dev/sdb1", k_three_byte_before_cut),
         {k_three_byte_before_cut}, {}, {k_three_byte_before_cut.substr(0, 63)}},
        {"FourByteCharacterAcrossTheCut", on("/dev/sdb1", k_four_byte_at_cut),
         {k_four_byte_at_cut}, {}, {k_four_byte_at_cut.substr(0, 60)}},
        {"OctalEscapedBlank", "/dev/sdb1 /media/usb\\040stick vfat rw,relatime,fmask=0022 0 0\n",
         {"/media/usb stick"}, {}, {"/media/usb stick"}},
        {"OctalEscapedTabAndBackslash", on("/dev/sdb1", "/media/a\\011b\\134c"),
         {"/media/a\tb\\c"}, {}, {"/media/a\tb\\c"}},
        {"FileSystemWithoutBlocksSkipped", on("/dev/sdc1", "/stale") + on("/dev/sda2", "/data"),
         {"/data"}, {"/stale"}, {"/data"}},
        {"MissingMountPointSkipped", on("/dev/sdd1", "/gone") + on("/dev/sda2", "/data"),
         {"/data"}, {}, {"/data"}},
    };
}

class MountTable : public Disks, public ::testing::WithParamInterface<mount_case> {};

TEST_P(MountTable, Rows) {
    const mount_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/mounts", c.mounts);
    for (const std::string &dir : c.dirs) tree.mkdir(dir.substr(1));
    for (const std::string &dir : c.no_blocks)
        tree.symlink(dir.substr(1), "/proc");  // procfs reports no blocks
    first_cycle();
    EXPECT_EQ(disk_names(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Disks, MountTable, ::testing::ValuesIn(mount_cases()),
                         by_situation());

TEST_F(Disks, SeventyMountsGiveTheFirst64) {
    kernel_tree tree;
    std::string mounts;
    std::vector<std::string> first64;
    for (int i = 0; i < 70; i++) {
        char dir[16];
        snprintf(dir, sizeof dir, "/m%02d", i);
        mounts += "/dev/vd" + std::to_string(i) + " " + dir + " ext4 rw,relatime 0 0\n";
        tree.mkdir(dir + 1);
        if (i < 64) first64.emplace_back(dir);
    }
    tree.write("proc/mounts", mounts);
    first_cycle();
    EXPECT_EQ(disk_names(), first64);
    EXPECT_FALSE(was_measured(tree.root() + "/m64"));  // the walk stops at the cap
}

TEST_F(Disks, OverlayWithLongOptionsDoesNotHideTheNextEntry) {
    // Container roots list every image layer in their options.
    std::string layers;
    for (int i = 0; i < 200; i++)
        layers += (i != 0 ? ":/var/lib/docker/overlay2/l/L" : "/var/lib/docker/overlay2/l/L") +
                  std::to_string(i);
    kernel_tree tree;
    tree.mkdir("boot");
    tree.write("proc/mounts", "overlay / overlay rw,relatime,lowerdir=" + layers +
                                  ",upperdir=/u,workdir=/w 0 0\n/dev/sda1 /boot ext4 rw 0 0\n");
    first_cycle();
    EXPECT_EQ(disk_names(), (std::vector<std::string>{"/", "/boot"}));
}

struct fallback_case {
    const char *situation;
    bool has_mounts;
    std::string mounts;
};

class FallbackRow : public Disks, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(FallbackRow, IsTheRootWithItsSizesAndIo) {
    kernel_tree tree;
    if (GetParam().has_mounts) tree.write("proc/mounts", GetParam().mounts);
    tree.mkdir("run");
    tree.write("proc/diskstats", diskstats({{"sda", 10, 5000, 0, 0, 0}}));
    first_cycle();
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/"}));
    const struct statvfs fs = answer_for(tree.root() + "/");
    EXPECT_EQ(g_disks[0].total_bytes, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    EXPECT_EQ(g_disks[0].free_bytes, static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    expect_io_on_every_row({0, 0, 0, 0, 0});

    tree.write("proc/diskstats", diskstats({{"sda", 10, 6000, 0, 0, 0}}));
    cycle(2.0);
    expect_io_on_every_row({256000, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FallbackRow,
    ::testing::Values(fallback_case{"MountTableMissing", false, ""},
                      fallback_case{"MountTableEmpty", true, ""},
                      fallback_case{"NoEntryKept", true,
                                    "tmpfs /run tmpfs rw,nosuid,nodev 0 0\n"
                                    "/dev/sdz1 /gone ext4 rw,relatime 0 0\n"}),
    by_situation());

TEST_F(Disks, NoRowWhenRootCannotBeMeasuredButCountersAreKept) {
    kernel_tree tree;
    tree.write("proc/mounts", "");
    s_failing[tree.root() + "/"] = EIO;
    tree.write("proc/diskstats", diskstats({{"sda", 0, 1000, 0, 0, 0}}));
    first_cycle();
    EXPECT_EQ(g_disk_count, 0);
    tree.write("proc/diskstats", diskstats({{"sda", 0, 2000, 0, 0, 0}}));
    cycle(1.0);
    EXPECT_EQ(g_disk_count, 0);

    s_failing.clear();
    tree.write("proc/diskstats", diskstats({{"sda", 0, 3000, 0, 0, 0}}));
    cycle(2.0);
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/"}));
    expect_read_bytes_on_every_row(256000);  // against the counters of the empty cycle
}

// ---------------------------------------------------------------------------
// I/O figures

class PartitionsAndSysfs : public Disks, public ::testing::WithParamInterface<bool> {};

TEST_P(PartitionsAndSysfs, ReadOfAPartitionCountedOnce) {
    const bool sysfs = GetParam();
    kernel_tree tree("disk-partitions-with-sysfs");
    if (!sysfs) tree.remove("sys");
    first_cycle();
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/", "/home"}));
    // 1,000 sectors read on sda1, which the disk sda counts as well.
    read_more_sectors(tree, 1000, {"sda", "sda1"});
    cycle(2.0);
    expect_io_on_every_row({sysfs ? 256000u : 512000u, 0, 0, 0, 0});
}

std::string sysfs_situation(const ::testing::TestParamInfo<bool> &p) {
    return p.param ? "SysfsMarksPartitions" : "SysfsSaysNothing";
}

INSTANTIATE_TEST_SUITE_P(Disks, PartitionsAndSysfs, ::testing::Bool(), sysfs_situation);

TEST_F(Disks, LvmAndRaidHostCountsEachIoOnce) {
    // sda carries partitions sda1, sda2 and LVM's dm-0 on sda2; md0 mirrors
    // sdb and sdc. Every device reads 1,000 sectors more.
    kernel_tree tree("disk-lvm-and-raid-host");
    tree.mkdir("sys/class/block/zram0/slaves");  // a device on nothing: empty
    first_cycle();
    ASSERT_EQ(disk_names(), (std::vector<std::string>{"/", "/boot", "/srv"}));
    read_more_sectors(tree, 1000);
    cycle(2.0);
    expect_read_bytes_on_every_row(4 * 256000);  // sda, sdb, sdc, zram0
}

enum class sysfs_entry { none, plain, on_hardware, partition, slaves, empty_slaves };

struct device_case {
    const char *situation;
    const char *device;
    sysfs_entry sysfs;
    bool counted;
};

class DeviceCounting : public Disks, public ::testing::WithParamInterface<device_case> {};

TEST_P(DeviceCounting, OneDeviceReads1000Sectors) {
    const device_case &c = GetParam();
    kernel_tree tree;
    std::string sysfs_name = c.device;
    for (char &ch : sysfs_name)
        if (ch == '/') ch = '!';  // as sysfs spells a '/' of a device name
    const std::string dir = "sys/class/block/" + sysfs_name;
    switch (c.sysfs) {
    case sysfs_entry::none: break;
    case sysfs_entry::plain: tree.write(dir + "/dev", "8:0\n"); break;
    case sysfs_entry::on_hardware: tree.symlink(dir + "/device", "../../../devices/virtio2"); break;
    case sysfs_entry::partition: tree.write(dir + "/partition", "1\n"); break;
    case sysfs_entry::slaves: tree.symlink(dir + "/slaves/sda2", "../../sda2"); break;
    case sysfs_entry::empty_slaves: tree.mkdir(dir + "/slaves"); break;
    }
    tree.write("proc/diskstats", diskstats({{c.device, 100, 5000, 0, 0, 0}}));
    first_cycle();
    tree.write("proc/diskstats", diskstats({{c.device, 104, 6000, 0, 0, 3}}));
    cycle(2.0);
    if (c.counted)
        expect_io_on_every_row({256000, 0, 2, 0, 3});
    else
        expect_io_on_every_row({0, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Disks, DeviceCounting,
    ::testing::Values(
        device_case{"WholeDisk", "sda", sysfs_entry::plain, true},
        device_case{"DiskOnHardware", "vda", sysfs_entry::on_hardware, true},
        device_case{"DiskUnknownToSysfs", "sda", sysfs_entry::none, true},
        device_case{"PartitionUnknownToSysfs", "sda1", sysfs_entry::none, true},
        device_case{"Partition", "sda1", sysfs_entry::partition, false},
        device_case{"NvmePartition", "nvme0n1p2", sysfs_entry::partition, false},
        device_case{"PartitionWithSlashInItsName", "cciss/c0d0p1", sysfs_entry::partition, false},
        device_case{"DeviceMapperOnAPartition", "dm-0", sysfs_entry::slaves, false},
        device_case{"SoftwareRaid", "md0", sysfs_entry::slaves, false},
        device_case{"DeviceMapperWithoutMembers", "dm-1", sysfs_entry::empty_slaves, true},
        device_case{"Loop", "loop0", sysfs_entry::plain, false},
        device_case{"Ramdisk", "ram0", sysfs_entry::plain, false},
        device_case{"Zram", "zram0", sysfs_entry::empty_slaves, true}),
    by_situation());

// md0 mirrors sda and sdb; sda1 is a partition of sda. Members come and go
// while a device stays (an array assembled, a table loaded), so whether md0
// repeats other devices' I/O is looked up in every cycle, and a device that
// could not be looked up at first is looked up again.
enum class block_class { members, no_members, unreadable };

struct stacking_case {
    const char *situation;
    block_class cycles[3];
    uint32_t read_iops[3];  // every device reads 100 times a second
};

class StackingChanges : public Disks, public ::testing::WithParamInterface<stacking_case> {};

TEST_P(StackingChanges, EachIoCountedOnceInEveryCycle) {
    const stacking_case &c = GetParam();
    kernel_tree tree("disk-md-array-of-two-disks");
    const std::string block = tree.path("sys/class/block");
    const std::string hidden = tree.path("sys/class/block-hidden");
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE("cycle " + std::to_string(k + 1));
        if (std::filesystem::exists(hidden)) std::filesystem::rename(hidden, block);
        tree.remove("sys/class/block/md0/slaves");
        tree.mkdir("sys/class/block/md0/slaves");
        switch (c.cycles[k]) {
        case block_class::members:
            tree.symlink("sys/class/block/md0/slaves/sda", "../../sda");
            tree.symlink("sys/class/block/md0/slaves/sdb", "../../sdb");
            break;
        case block_class::no_members: break;
        case block_class::unreadable: std::filesystem::rename(block, hidden); break;
        }
        const uint64_t reads = 1000 + 100 * static_cast<uint64_t>(k);
        tree.write("proc/diskstats", diskstats({{"sda", reads}, {"sda1", reads}, {"sdb", reads},
                                                {"md0", reads}}));
        if (k == 0)
            first_cycle();
        else
            cycle(1.0);
        ASSERT_EQ(disk_names(), (std::vector<std::string>{"/"}));
        EXPECT_EQ(g_disks[0].read_iops, c.read_iops[k]);
    }
}

using bc = block_class;

INSTANTIATE_TEST_SUITE_P(
    Disks, StackingChanges,
    ::testing::Values(
        stacking_case{"MembersAllAlong", {bc::members, bc::members, bc::members}, {0, 200, 200}},
        stacking_case{"MembersAfterTheFirstCycle",
                      {bc::no_members, bc::members, bc::members}, {0, 200, 200}},
        stacking_case{"MembersGoneAfterTheFirstCycle",
                      {bc::members, bc::no_members, bc::no_members}, {0, 300, 300}},
        stacking_case{"MembersForOneCycle",
                      {bc::no_members, bc::members, bc::no_members}, {0, 200, 300}},
        // sda1 is learnt to be a partition, md0 to stand on sda and sdb
        stacking_case{"BlockClassUnreadableInTheFirstCycle",
                      {bc::unreadable, bc::members, bc::members}, {0, 200, 200}},
        stacking_case{"BlockClassUnreadableInTheSecondCycle",
                      {bc::members, bc::unreadable, bc::members}, {0, 200, 200}}),
    by_situation());

TEST_F(Disks, RatesFromEachCounterColumn) {
    kernel_tree tree;
    tree.write("proc/diskstats", diskstats({{"sda", 1000, 50000, 400, 80000, 0}}));
    first_cycle();
    expect_io_on_every_row({0, 0, 0, 0, 0});  // no previous sample yet
    tree.write("proc/diskstats", diskstats({{"sda", 1003, 51000, 410, 84000, 7}}));
    cycle(2.0);
    // 3 reads over 2 s give 1 (1.5 truncated).
    expect_io_on_every_row({256000, 1024000, 1, 5, 7});
}

TEST_F(Disks, EachDeviceRateTruncatedBeforeSumming) {
    kernel_tree tree;
    tree.write("proc/diskstats", diskstats({{"sda", 10, 1, 10, 1, 0}, {"sdb", 10, 1, 10, 1, 0}}));
    first_cycle();
    tree.write("proc/diskstats", diskstats({{"sda", 13, 2, 11, 1, 0}, {"sdb", 13, 2, 11, 1, 0}}));
    cycle(2.0);
    expect_io_on_every_row({512, 0, 2, 0, 0});  // 1.5 + 1.5 reads/s, as 1 + 1
}

struct columns_case {
    const char *situation;
    int stats;
    bool used;
};

class DiskstatsColumns : public Disks, public ::testing::WithParamInterface<columns_case> {};

TEST_P(DiskstatsColumns, LineUsedWhenItReachesIosInProgress) {
    const columns_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/diskstats", diskstats_line({"sda", 10, 5000, 10, 5000, 0}, c.stats));
    first_cycle();
    tree.write("proc/diskstats", diskstats_line({"sda", 12, 6000, 12, 6000, 4}, c.stats));
    cycle(2.0);
    if (c.used)
        expect_io_on_every_row({256000, 256000, 1, 1, 4});
    else
        expect_io_on_every_row({0, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskstatsColumns,
                         ::testing::Values(columns_case{"EightStatisticsOnly", 8, false},
                                           columns_case{"NineStatistics", 9, true},
                                           columns_case{"Kernel4_17", 11, true},
                                           columns_case{"Kernel4_18WithDiscards", 15, true},
                                           columns_case{"Kernel5_5WithFlushes", 17, true}),
                         by_situation());

// Which counter of sda went backwards (a reset); sdb grows normally.
class CounterBackwards : public Disks, public ::testing::WithParamInterface<int> {};

TEST_P(CounterBackwards, CountsZeroForThatCounterOnly) {
    const int dropped = GetParam();
    kernel_tree tree;
    // A busy disk's counters pass 2^32 long before anything resets them.
    const uint64_t base = 5000000000;
    tree.write("proc/diskstats", diskstats({{"sda", base, base, base, base, 0},
                                            {"sdb", 100, 10000, 200, 20000, 0}}));
    first_cycle();
    device sda{"sda", base + 6, base + 2000, base + 8, base + 4000, 0};
    uint64_t *counters[] = {&sda.reads, &sda.sectors_read, &sda.writes, &sda.sectors_written};
    *counters[dropped] = 1;
    tree.write("proc/diskstats", diskstats({sda, {"sdb", 102, 11000, 202, 21000, 0}}));
    cycle(2.0);
    // sda alone would give 3 reads/s, 512,000 B/s read, 4 writes/s, 1,024,000 B/s written.
    io_figures want{512000 + 256000, 1024000 + 256000, 3 + 1, 4 + 1, 0};
    if (dropped == 0) want.read_iops = 1;
    if (dropped == 1) want.read_bytes_sec = 256000;
    if (dropped == 2) want.write_iops = 1;
    if (dropped == 3) want.write_bytes_sec = 256000;
    expect_io_on_every_row(want);
}

std::string counter_name(const ::testing::TestParamInfo<int> &p) {
    const char *const counter[] = {"ReadsCompleted", "SectorsRead", "WritesCompleted",
                                   "SectorsWritten"};
    return counter[p.param];
}

INSTANTIATE_TEST_SUITE_P(Disks, CounterBackwards, ::testing::Range(0, 4), counter_name);

struct queue_case {
    const char *situation;
    std::vector<device> before;
    std::vector<device> now;
    double queue_length;
};

class QueueLength : public Disks, public ::testing::WithParamInterface<queue_case> {};

// Requests in progress, summed over the devices whose I/O the rates count.
TEST_P(QueueLength, IsTheSumOverTheCountedDevicesWithAPreviousSample) {
    const queue_case &c = GetParam();
    kernel_tree tree;
    tree.write("sys/class/block/sda1/partition", "1\n");
    tree.symlink("sys/class/block/dm-0/slaves/sda", "../../sda");
    tree.write("proc/diskstats", diskstats(c.before));
    first_cycle();
    tree.write("proc/diskstats", diskstats(c.now));
    cycle(2.0);
    ASSERT_GT(g_disk_count, 0);
    for (int i = 0; i < g_disk_count; i++) EXPECT_EQ(g_disks[i].queue_length, c.queue_length);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, QueueLength,
    ::testing::Values(
        queue_case{"IdleLastDeviceHidesNothing", {{"vda"}, {"zram0"}},
                   {{"vda", 0, 0, 0, 0, 5}, {"zram0", 0, 0, 0, 0, 0}}, 5},
        queue_case{"TwoDisksAdd", {{"sda"}, {"sdb"}},
                   {{"sda", 0, 0, 0, 0, 5}, {"sdb", 0, 0, 0, 0, 3}}, 8},
        queue_case{"NewDevicePassedOver", {{"sda"}},
                   {{"sda", 0, 0, 0, 0, 5}, {"sdb", 0, 0, 0, 0, 7}}, 5},
        queue_case{"PartitionPassedOver", {{"sda"}, {"sda1"}},
                   {{"sda", 0, 0, 0, 0, 5}, {"sda1", 0, 0, 0, 0, 9}}, 5},
        queue_case{"StackedDevicePassedOver", {{"sda"}, {"dm-0"}},
                   {{"sda", 0, 0, 0, 0, 5}, {"dm-0", 0, 0, 0, 0, 5}}, 5},
        queue_case{"LoopPassedOver", {{"sda"}, {"loop0"}},
                   {{"sda", 0, 0, 0, 0, 5}, {"loop0", 0, 0, 0, 0, 4}}, 5}),
    by_situation());

TEST_F(Disks, IntervalOfOneMillisecondGivesNoFiguresButStoresCounters) {
    kernel_tree tree;
    tree.write("proc/diskstats", diskstats({{"sda", 10, 1000, 10, 1000, 0}}));
    first_cycle();
    tree.write("proc/diskstats", diskstats({{"sda", 20, 2000, 20, 2000, 3}}));
    cycle(0.001);
    expect_io_on_every_row({0, 0, 0, 0, 0});
    tree.write("proc/diskstats", diskstats({{"sda", 22, 3000, 22, 3000, 3}}));
    cycle(2.0);
    expect_io_on_every_row({256000, 256000, 1, 1, 3});  // against the short cycle's counters
}

TEST_F(Disks, MissingDiskstatsGivesZeroFiguresAndKeepsPreviousSample) {
    kernel_tree tree;
    tree.write("proc/diskstats", diskstats({{"sda", 0, 1000, 0, 0, 0}}));
    first_cycle();
    tree.write("proc/diskstats", diskstats({{"sda", 0, 2000, 0, 0, 0}}));
    cycle(2.0);
    expect_read_bytes_on_every_row(256000);
    tree.remove("proc/diskstats");
    cycle(2.0);
    expect_io_on_every_row({0, 0, 0, 0, 0});
    tree.write("proc/diskstats", diskstats({{"sda", 0, 3000, 0, 0, 0}}));
    cycle(2.0);
    expect_read_bytes_on_every_row(256000);
}

TEST_F(Disks, FirstCycleAndFirstAfterCleanupReportNoIo) {
    kernel_tree tree("disk-partitions-with-sysfs");
    first_cycle();
    expect_io_on_every_row({0, 0, 0, 0, 0});
    read_more_sectors(tree, 1000);
    cycle(2.0);
    expect_read_bytes_on_every_row(256000);  // sda; its partitions repeat its I/O

    corvane_cleanup();
    read_more_sectors(tree, 1000);
    first_cycle();
    expect_io_on_every_row({0, 0, 0, 0, 0});
}

TEST_F(Disks, DeviceClassifiedWhenItFirstAppears) {
    kernel_tree tree;
    // Sectors read by sda, sda1 and (from the second cycle on) sdb1.
    const auto sectors_read = [&tree](uint64_t sda, uint64_t sda1, uint64_t sdb1) {
        std::vector<device> devices{{"sda", 0, sda}, {"sda1", 0, sda1}};
        if (sdb1 != 0) devices.push_back({"sdb1", 0, sdb1});
        tree.write("proc/diskstats", diskstats(devices));
    };
    tree.write("sys/class/block/sda1/partition", "1\n");
    sectors_read(1000, 1000, 0);
    first_cycle();
    // sysfs changes after sda1 was seen; sdb1 appears as a partition.
    tree.remove("sys/class/block/sda1");
    tree.write("sys/class/block/sdb1/partition", "1\n");
    sectors_read(2000, 2000, 1000);
    cycle(2.0);
    expect_read_bytes_on_every_row(256000);
    sectors_read(3000, 3000, 2000);
    cycle(2.0);
    expect_read_bytes_on_every_row(256000);

    // Cleanup forgets the devices: sda1 is looked up afresh and now counts.
    corvane_cleanup();
    first_cycle();
    sectors_read(4000, 4000, 3000);
    cycle(2.0);
    expect_read_bytes_on_every_row(512000);
}

TEST_F(Disks, SeventyDevicesGiveTheFirst64) {
    kernel_tree tree;
    std::vector<device> before, now;
    for (unsigned i = 0; i < 70; i++) {
        const std::string name = "vd" + std::string(1, static_cast<char>('a' + i / 26)) +
                                 std::string(1, static_cast<char>('a' + i % 26));
        before.push_back({name, 0, 1000, 0, 0, 0});
        now.push_back({name, 0, 2000, 0, 0, i});
    }
    tree.write("proc/diskstats", diskstats(before));
    first_cycle();
    tree.write("proc/diskstats", diskstats(now));
    cycle(2.0);
    expect_io_on_every_row({64 * 256000, 0, 0, 0, 63 * 64 / 2});  // 0 + 1 + ... + 63 in progress
}

}  // namespace
