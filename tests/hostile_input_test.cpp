// Text no kernel writes: every kernel file missing, empty, a directory,
// binary, one huge line, numbers beyond 64 bits or negative, cut short; and
// tables far larger than the records hold. No case may crash or trip a
// sanitizer, the records keep their invariants, and a file that cannot be
// read leaves the fields that depend on it as they were.
#include "corvane.h"
#include "corvane_backend.h"
#include "fake_clock.h"
#include "invariants.h"
#include "kernel_tree.h"
#include "records_copy.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace corvane::test;

namespace {

void expect_invariants(const char *when) {
    EXPECT_EQ(broken_record_invariant(), "") << when;
    EXPECT_EQ(broken_snapshot_invariant(corvane_get_snapshot_json()), "") << when;
}

// Cycles through the public interface (the snapshot of an initialised
// library samples nothing), one fake second apart.
class hostile_test : public ::testing::Test {
protected:
    void SetUp() override { fake_clock::start(); }
    void TearDown() override {
        corvane_cleanup();
        fake_clock::stop();
    }
    static void first_cycle() { ASSERT_EQ(corvane_init(), 0); }
    static void cycle(double seconds) {
        fake_clock::advance(seconds);
        ASSERT_EQ(corvane_collect(), 0);
    }
};

// A small host with every record filled, plus the block devices the disk
// reader consults: vda, its partition vda1 and an md array over vda.
void add_block_devices(const kernel_tree &tree) {
    tree.mkdir("sys/class/block/vda");
    tree.write("sys/class/block/vda1/partition", "1\n");
    tree.mkdir("sys/class/block/md0/slaves/vda");
}

// ---------------------------------------------------------------------------
// Every kernel file, every way of being wrong

struct kernel_file {
    const char *name;  // for the test name
    const char *rel;
    // What a file that cannot be read must leave as it was (the records
    // before and after the cycle that found it so).
    std::function<void(const records &before, const records &after)> kept;
};

const kernel_file k_files[] = {
    {"Stat", "proc/stat",
     [](const records &before, const records &after) {
         EXPECT_TRUE(same_bytes(before.cpu, after.cpu)) << "the CPU record changed";
         EXPECT_EQ(before.sys.context_switches_sec, after.sys.context_switches_sec);
     }},
    {"Meminfo", "proc/meminfo",
     [](const records &before, const records &after) {
         EXPECT_TRUE(same_bytes(before.mem, after.mem)) << "the memory record changed";
     }},
    {"Mounts", "proc/mounts",
     [](const records &, const records &after) {
         // No mount rows: the fallback row of the root file system.
         ASSERT_EQ(after.disk_count, 1);
         EXPECT_STREQ(after.disks[0].name, "/");
     }},
    {"Diskstats", "proc/diskstats",
     [](const records &, const records &after) {
         for (int i = 0; i < after.disk_count; i++) {
             EXPECT_EQ(after.disks[i].read_bytes_sec, 0u) << after.disks[i].name;
             EXPECT_EQ(after.disks[i].read_iops, 0u) << after.disks[i].name;
         }
     }},
    {"NetDev", "proc/net/dev",
     [](const records &before, const records &after) {
         ASSERT_EQ(before.net_count, after.net_count);
         for (int i = 0; i < after.net_count; i++)
             EXPECT_TRUE(same_bytes(before.nets[i], after.nets[i])) << after.nets[i].name;
     }},
    {"Uptime", "proc/uptime",
     [](const records &before, const records &after) {
         EXPECT_EQ(before.sys.uptime_seconds, after.sys.uptime_seconds);
     }},
    {"FileNr", "proc/sys/fs/file-nr",
     [](const records &before, const records &after) {
         EXPECT_EQ(before.sys.handle_count, after.sys.handle_count);
     }},
    {"Cpufreq", "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
     [](const records &before, const records &after) {
         EXPECT_EQ(before.cpu.cores[0].frequency_mhz, after.cpu.cores[0].frequency_mhz);
     }},
    {"Operstate", "sys/class/net/eth0/operstate",
     [](const records &, const records &after) {
         ASSERT_GE(after.net_count, 2);
         EXPECT_STREQ(after.nets[1].name, "eth0");
         EXPECT_EQ(after.nets[1].is_up, 1);
     }},
};

// Every run of digits replaced by `f(run)`.
std::string map_numbers(const std::string &text, const std::function<std::string(const std::string &)> &f) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (isdigit(static_cast<unsigned char>(text[i])) == 0) {
            out += text[i++];
            continue;
        }
        const size_t start = i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) != 0) i++;
        out += f(text.substr(start, i - start));
    }
    return out;
}

enum class damage { missing, directory, empty, binary, huge_line, beyond_64_bits, negative, cut_short };

struct damage_case {
    const char *name;
    damage kind;
};

const damage_case k_damages[] = {
    {"Missing", damage::missing},       {"Directory", damage::directory},
    {"Empty", damage::empty},           {"BinaryWithNuls", damage::binary},
    {"OneLineOf1MB", damage::huge_line}, {"NumbersBeyond64Bits", damage::beyond_64_bits},
    {"NegativeNumbers", damage::negative}, {"LastLineCutShort", damage::cut_short},
};

// Applies the damage to the file rel, whose good text is `good`.
void spoil(const kernel_tree &tree, const char *rel, const std::string &good, damage kind) {
    switch (kind) {
        case damage::missing:
            tree.remove(rel);
            return;
        case damage::directory:
            tree.remove(rel);
            tree.mkdir(std::string(rel) + "/entry");
            return;
        case damage::empty:
            tree.write(rel, "");
            return;
        case damage::binary: {
            std::string text = good;
            for (size_t i = 0; i < text.size(); i += 5) text[i] = '\0';
            tree.write(rel, text + std::string("\xff\xfe\x00\x01\x80", 5) + good);
            return;
        }
        case damage::huge_line: {
            // The first line's own start, grown to 1 MiB, then the rest.
            const size_t eol = good.find('\n');
            const std::string first = good.substr(0, eol);
            tree.write(rel, first + std::string(1 << 20, '7') + "\n" +
                                (eol == std::string::npos ? "" : good.substr(eol + 1)));
            return;
        }
        case damage::beyond_64_bits:
            tree.write(rel, map_numbers(good, [](const std::string &) {
                           return std::string("340282366920938463463374607431768211457");
                       }));
            return;
        case damage::negative:
            tree.write(rel, map_numbers(good, [](const std::string &n) { return "-" + n; }));
            return;
        case damage::cut_short: {
            std::string text = good;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            const size_t last = text.rfind('\n');
            const size_t start = last == std::string::npos ? 0 : last + 1;
            tree.write(rel, text.substr(0, start + (text.size() - start) / 2));
            return;
        }
    }
}

using hostile_param = std::tuple<kernel_file, damage_case>;

class HostileFile : public hostile_test, public ::testing::WithParamInterface<hostile_param> {};

TEST_P(HostileFile, KeepsInvariantsAndTheFailureRules) {
    const auto &[file, damaged] = GetParam();
    kernel_tree tree("small-host-every-record-filled");
    add_block_devices(tree);
    const std::string good = read_text(tree.path(file.rel));
    ASSERT_FALSE(good.empty());

    first_cycle();
    cycle(1.0);
    expect_invariants("on the good tree");
    const records before = copy_records();

    spoil(tree, file.rel, good, damaged.kind);
    cycle(1.0);
    expect_invariants("on the spoilt file");
    if (damaged.kind == damage::missing || damaged.kind == damage::directory)
        file.kept(before, copy_records());
    cycle(1.0);
    expect_invariants("on the spoilt file again");

    // Back to the good text: rates against a spoilt previous sample.
    tree.remove(file.rel);
    tree.write(file.rel, good);
    cycle(1.0);
    expect_invariants("on the good file again");
}

std::string hostile_name(const ::testing::TestParamInfo<hostile_param> &info) {
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileFile,
                         ::testing::Combine(::testing::ValuesIn(k_files), ::testing::ValuesIn(k_damages)),
                         hostile_name);

// The fast path (short reads end files of one record) and the plain path
// (every file read to its end) give the same records through the same
// cycles: good, spoilt twice, good again.
class HostileFileBothPaths : public hostile_test,
                             public ::testing::WithParamInterface<hostile_param> {};

TEST_P(HostileFileBothPaths, GiveTheSameRecords) {
    using corvane::backend::cycle_path;
    const auto &[file, damaged] = GetParam();
    kernel_tree tree("small-host-every-record-filled");
    add_block_devices(tree);
    const std::string good = read_text(tree.path(file.rel));
    std::vector<records> seen[2];
    for (const cycle_path path : {cycle_path::fast, cycle_path::plain}) {
        corvane::backend::set_cycle_path(path);
        std::vector<records> &out = seen[path == cycle_path::plain];
        tree.remove(file.rel);
        tree.write(file.rel, good);
        fake_clock::start();
        first_cycle();
        out.push_back(copy_records());
        spoil(tree, file.rel, good, damaged.kind);
        for (int i = 0; i < 2; i++) {
            cycle(1.0);
            out.push_back(copy_records());
        }
        tree.remove(file.rel);
        tree.write(file.rel, good);
        cycle(1.0);
        out.push_back(copy_records());
        corvane_cleanup();
    }
    corvane::backend::set_cycle_path(cycle_path::fast);
    ASSERT_EQ(seen[0].size(), seen[1].size());
    for (size_t i = 0; i < seen[0].size(); i++)
        EXPECT_EQ(differing_records(without_free_space(seen[0][i]), without_free_space(seen[1][i])), "")
            << "cycle " << i;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileFileBothPaths,
                         ::testing::Combine(::testing::ValuesIn(k_files), ::testing::ValuesIn(k_damages)),
                         hostile_name);

// ---------------------------------------------------------------------------
// Tables far larger than the records

using Oversized = hostile_test;

TEST_F(Oversized, TenThousandMountsGiveTheFirst64UsableOnes) {
    kernel_tree tree("small-host-every-record-filled");
    std::string mounts;
    for (int i = 0; i < 9900; i++) mounts += "/dev/vdb /gone" + std::to_string(i) + " ext4 rw 0 0\n";
    for (int i = 0; i < 100; i++) {
        std::string folder = "m";
        folder += std::to_string(i);
        tree.mkdir(folder);
        mounts += "/dev/vdc /" + folder + " ext4 rw 0 0\n";
    }
    tree.write("proc/mounts", mounts);
    first_cycle();
    expect_invariants("with 10,000 mounts");
    ASSERT_EQ(g_disk_count, CORVANE_MAX_DISKS);
    EXPECT_STREQ(g_disks[0].name, "/m0");
    EXPECT_STREQ(g_disks[63].name, "/m63");
}

TEST_F(Oversized, LongMountPointsAndMalformedEscapesStayInTheirRows) {
    kernel_tree tree("small-host-every-record-filled");
    tree.mkdir("boot");
    tree.mkdir("b c");
    tree.write("proc/mounts", "/dev/vda1 / ext4 rw 0 0\n"
                              "/dev/vda2 /" + std::string(5000, 'a') + " ext4 rw 0 0\n"
                              "/dev/vda3 /" + std::string(5000, 'b') + "\n"
                              "/dev/vda4 /boot ext4 rw 0 0\n"
                              "/dev/vda5 /b\\040c ext4 rw 0 0\n"
                              "/dev/vda6 /x\\ ext4 rw 0 0\n"
                              "/dev/vda7 /x\\0 ext4 rw 0 0\n"
                              "/dev/vda8 /x\\08 ext4 rw 0 0\n"
                              "/dev/vda9 /x\\777\\ ext4 rw 0 0\n"
                              "/dev/vda10 \\ ext4 rw 0 0\n");
    first_cycle();
    expect_invariants("with long and malformed mount points");
    ASSERT_EQ(g_disk_count, 3);
    EXPECT_STREQ(g_disks[0].name, "/");
    EXPECT_STREQ(g_disks[1].name, "/boot");
    EXPECT_STREQ(g_disks[2].name, "/b c");
}

TEST_F(Oversized, ThousandDevicesCountTheFirst64) {
    kernel_tree tree("small-host-every-record-filled");
    const auto diskstats = [](int reads) {
        std::string text;
        for (int i = 0; i < 1000; i++)
            text += "8 " + std::to_string(i) + " sd" + std::to_string(i) + " " + std::to_string(reads) +
                    " 0 0 0 0 0 0 0 0 0 0\n";
        return text;
    };
    tree.write("proc/diskstats", diskstats(10));
    first_cycle();
    tree.write("proc/diskstats", diskstats(12));
    cycle(1.0);
    expect_invariants("with 1,000 devices");
    ASSERT_GE(g_disk_count, 1);
    EXPECT_EQ(g_disks[0].read_iops, 2u * CORVANE_MAX_DISKS);
}

TEST_F(Oversized, ThousandInterfacesGiveTheFirst64) {
    kernel_tree tree("small-host-every-record-filled");
    std::string dev = "Inter-|   Receive\n face |bytes\n";
    for (int i = 0; i < 1000; i++)
        dev += "if" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    tree.write("proc/net/dev", dev);
    first_cycle();
    expect_invariants("with 1,000 interfaces");
    ASSERT_EQ(g_net_count, CORVANE_MAX_NETS);
    EXPECT_STREQ(g_nets[63].name, "if63");
}

TEST_F(Oversized, ThousandCoreLinesGiveTheFirst128) {
    kernel_tree tree("small-host-every-record-filled");
    std::string stat = "cpu  100 0 100 800 0 0 0 0\n";
    for (int i = 0; i < 1000; i++) stat += "cpu" + std::to_string(i) + " 1 0 1 8 0 0 0 0\n";
    tree.write("proc/stat", stat + "ctxt 100\n");
    first_cycle();
    expect_invariants("with 1,000 core lines");
    EXPECT_EQ(g_cpu_info.core_count, static_cast<uint32_t>(CORVANE_MAX_CORES));
    EXPECT_DOUBLE_EQ(g_cpu_info.cores[127].usage_percent, 20.0);
}

// A directory in memory (/dev/shm) where the host has one, else under /tmp:
// tens of thousands of entries are made and removed there in a fraction of
// the time a disk takes.
class memory_dir {
public:
    memory_dir() {
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::string tmpl = std::string(base) + "/corvane-procs-XXXXXX";
            if (mkdtemp(tmpl.data()) != nullptr) {
                path_ = tmpl;
                return;
            }
        }
        ADD_FAILURE() << "mkdtemp failed";
    }
    // nftw rather than std::filesystem::remove_all, which takes most of
    // the case's time under valgrind.
    ~memory_dir() {
        if (path_.empty()) return;
        nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 64,
             FTW_DEPTH | FTW_PHYS);
    }
    memory_dir(const memory_dir &) = delete;
    memory_dir &operator=(const memory_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Processes that end during the walk: their task directory is gone, is a
// file, or the entry itself is a file. Each counts as one thread. The tree's
// proc directory lives in memory, reached through a symbolic link.
TEST_F(Oversized, TwentyThousandProcessesWhoseTasksVanish) {
    kernel_tree tree("small-host-every-record-filled");
    const memory_dir procs;
    ASSERT_FALSE(procs.path().empty());
    std::filesystem::copy(tree.path("proc"), procs.path(), std::filesystem::copy_options::recursive);
    tree.remove("proc");
    tree.symlink("proc", procs.path());
    first_cycle();
    const records before = copy_records();
    constexpr int k_each = 5000;
    const std::string proc = tree.path("proc/");
    const auto make = [&proc](int pid, const char *inside, bool file) {
        std::string path = proc + std::to_string(pid);
        if (inside != nullptr && mkdir(path.c_str(), 0755) != 0) return false;
        if (inside != nullptr) path += inside;
        const int rc = file ? close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644))
                            : mkdir(path.c_str(), 0755);
        return rc == 0;
    };
    for (int i = 0; i < k_each; i++) {
        ASSERT_TRUE(make(100000 + i, nullptr, false));  // task directory gone
        ASSERT_TRUE(make(200000 + i, "/task", true));    // task is a file
        ASSERT_TRUE(make(300000 + i, nullptr, true));    // the entry is a file
        ASSERT_TRUE(make(400000 + i, "/task", false));   // no thread listed
    }
    cycle(1.0);
    expect_invariants("with 20,000 processes");
    EXPECT_EQ(g_sys_info.process_count, before.sys.process_count + 4 * k_each);
    EXPECT_EQ(g_sys_info.thread_count, before.sys.thread_count + 3 * k_each);
}

}  // namespace
