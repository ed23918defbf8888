// Directories that allow search but not reading (mode 0111, or a security
// profile that allows the files but not the directory): the files inside
// are read as a direct open of each would read them. The process runs as
// root in CI, so the capabilities that pass over file modes are set aside
// for the length of each test.
#include "corvane.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace corvane::test;

namespace {

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective set and
// puts back what was there. An unprivileged process has neither already.
class file_modes_apply {
public:
    file_modes_apply() {
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            ADD_FAILURE() << "capget: " << strerror(errno);
            return;
        }
        __user_cap_data_struct lowered[2];
        memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header_, lowered) != 0)
            ADD_FAILURE() << "capset: " << strerror(errno);
        else
            lowered_ = true;
    }
    ~file_modes_apply() {
        if (lowered_ && syscall(SYS_capset, &header_, saved_) != 0)
            ADD_FAILURE() << "capset: " << strerror(errno);
    }
    file_modes_apply(const file_modes_apply &) = delete;
    file_modes_apply &operator=(const file_modes_apply &) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// Makes a directory of the tree search-only for the life of the object.
class search_only {
public:
    search_only(const kernel_tree &tree, const std::string &rel) : path_(tree.path(rel)) {
        if (chmod(path_.c_str(), 0111) != 0) ADD_FAILURE() << "chmod " << path_;
    }
    ~search_only() { chmod(path_.c_str(), 0755); }  // so that the tree can be removed
    search_only(const search_only &) = delete;
    search_only &operator=(const search_only &) = delete;

    // The fault the test shows needs a directory that really cannot be read.
    bool unreadable() const {
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        return fd < 0 && errno == EACCES;
    }

private:
    std::string path_;
};

using SearchOnlyDirectories = sampling_test;

TEST_F(SearchOnlyDirectories, CpufreqOperstateAndPartitionsStillRead) {
    kernel_tree tree("disk-md-array-of-two-disks");
    tree.write("proc/stat", "cpu  900 0 100 9000 0 0 0 0\ncpu0 900 0 100 9000 0 0 0 0\n");
    tree.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
    tree.write("proc/net/dev",
               "Inter-|   Receive\n face |bytes\n  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    tree.write("sys/class/net/eth0/operstate", "down\n");
    const auto reads = [&tree](uint64_t n) {
        std::string text;
        for (const char *dev : {"sda", "sda1", "sdb", "md0"})
            text += "   8 0 " + std::string(dev) + " " + std::to_string(n) + " 0 0 0 0 0 0 0 0 0 0\n";
        tree.write("proc/diskstats", text);
    };

    const file_modes_apply modes;
    const search_only cpu(tree, "sys/devices/system/cpu");
    const search_only net(tree, "sys/class/net");
    const search_only block(tree, "sys/class/block");
    ASSERT_TRUE(cpu.unreadable() && net.unreadable() && block.unreadable());

    reads(1000);
    cycle();
    reads(1100);
    cycle();
    EXPECT_EQ(g_cpu_info.cores[0].frequency_mhz, 1800u);
    ASSERT_EQ(g_net_count, 1);
    EXPECT_EQ(g_nets[0].is_up, 0);
    ASSERT_EQ(g_disk_count, 1);
    EXPECT_EQ(g_disks[0].read_iops, 200u) << "sda and sdb; not sda1 nor md0 on them";
}

}  // namespace
