// The cgroup family inside real cgroups this test makes: a memory group of
// 300 MiB and a CPU group of quota 50000 / period 100000, a probe program
// moved into both, its record against the groups' own files; the same in a
// private cgroup namespace from unshare(1). The groups are removed at the
// end of each test, also when it fails.
#include "command_output.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::needed_output;
using corvane::test::read_text;

constexpr uint64_t k_limit = 300ull * 1024 * 1024;
constexpr uint64_t MIB = 1024 * 1024;

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

uint64_t number_in(const std::string &path) { return std::stoull(read_text(path)); }

// The value of key in a "key value" file.
uint64_t keyed(const std::string &path, const std::string &key) {
    std::istringstream in(read_text(path));
    std::string k;
    uint64_t v = 0;
    while (in >> k >> v)
        if (k == key) return v;
    ADD_FAILURE() << "no " << key << " in " << path;
    return 0;
}

// Where this process's cgroup of a v1 controller lives: its mount point
// (findmnt) and its path (/proc/self/cgroup). Empty when not mounted.
std::string own_v1_folder(const std::string &controller) {
    std::string mount;
    std::istringstream mounts(needed_output("findmnt -n -r -o TARGET,OPTIONS -t cgroup"));
    for (std::string target, options; mounts >> target >> options;)
        if (("," + options + ",").find("," + controller + ",") != std::string::npos) mount = target;
    if (mount.empty()) return "";
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (("," + controllers + ",").find("," + controller + ",") == std::string::npos) continue;
        const std::string path = line.substr(second + 1);
        return path == "/" ? mount : mount + path;
    }
    return "";
}

// A child cgroup, removed with the object: what is still in it goes back to
// the parent first.
class scratch_cgroup {
public:
    scratch_cgroup(const std::string &parent, const std::string &name) : parent_(parent), folder_(parent + "/" + name) {
        made_ = mkdir(folder_.c_str(), 0755) == 0;
        if (!made_) why_ = folder_ + ": " + strerror(errno);
    }
    ~scratch_cgroup() {
        if (!made_) return;
        for (int attempt = 0; attempt < 100; attempt++) {
            std::istringstream procs(read_text(folder_ + "/cgroup.procs"));
            for (std::string pid; procs >> pid;) write_text(parent_ + "/cgroup.procs", pid);
            if (rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "could not remove " << folder_ << ": " << strerror(errno);
    }
    scratch_cgroup(const scratch_cgroup &) = delete;
    scratch_cgroup &operator=(const scratch_cgroup &) = delete;

    bool made() const { return made_; }
    const std::string &why() const { return why_; }
    const std::string &folder() const { return folder_; }
    std::string file(const std::string &name) const { return folder_ + "/" + name; }
    bool set(const std::string &name, const std::string &value) const { return write_text(file(name), value); }

private:
    std::string parent_, folder_, why_;
    bool made_ = false;
};

// /bin/sh -c script with its input a pipe this object holds: the probe
// prints, then waits for that pipe to close. Ended (and reaped) with the
// object.
class inside_process {
public:
    explicit inside_process(const std::string &script) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~inside_process() {
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 250; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    inside_process(const inside_process &) = delete;
    inside_process &operator=(const inside_process &) = delete;

    // The probe's "name value" lines up to "end", within 20 seconds.
    std::map<std::string, std::string> fields() {
        std::map<std::string, std::string> got;
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        if (got.count("end") == 0) ADD_FAILURE() << "the probe did not finish: " << text;
        return got;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

uint64_t u64(std::map<std::string, std::string> &f, const char *name) {
    if (f.count(name) == 0) {
        ADD_FAILURE() << "no " << name;
        return 0;
    }
    return std::stoull(f[name]);
}

std::string below_root(const std::string &folder) { return folder.substr(1); }

class RealCgroups : public ::testing::Test {
protected:
    void SetUp() override {
        memory_parent_ = own_v1_folder("memory");
        cpu_parent_ = own_v1_folder("cpu");
        if (memory_parent_.empty() || cpu_parent_.empty())
            GTEST_SKIP() << "no cgroup v1 memory and cpu controllers here (this test makes v1 groups)";
        if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
        const std::string name = "corvane-test-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        memory_ = std::make_unique<scratch_cgroup>(memory_parent_, name);
        cpu_ = std::make_unique<scratch_cgroup>(cpu_parent_, name);
        ASSERT_TRUE(memory_->made()) << memory_->why();
        ASSERT_TRUE(cpu_->made()) << cpu_->why();
        ASSERT_TRUE(memory_->set("memory.limit_in_bytes", std::to_string(k_limit)));
        ASSERT_TRUE(cpu_->set("cpu.cfs_period_us", "100000"));
        ASSERT_TRUE(cpu_->set("cpu.cfs_quota_us", "50000"));
    }
    void TearDown() override {
        // The process first (its object is the test's), then the groups.
        const std::string memory = memory_ ? memory_->folder() : "", cpu = cpu_ ? cpu_->folder() : "";
        memory_.reset();
        cpu_.reset();
        struct stat st;
        for (const std::string &folder : {memory, cpu}) {
            if (!folder.empty()) {
                EXPECT_NE(stat(folder.c_str(), &st), 0) << folder << " still there";
            }
        }
    }

    // A script that moves its shell into both groups, then runs rest.
    std::string inside(const std::string &rest) const {
        return "echo $$ > " + memory_->file("cgroup.procs") + " && echo $$ > " + cpu_->file("cgroup.procs") +
               " && exec " + rest;
    }

    std::string memory_parent_, cpu_parent_;
    std::unique_ptr<scratch_cgroup> memory_, cpu_;
};

TEST_F(RealCgroups, FiguresAreTheGroupsOwn) {
    inside_process probe(inside(std::string(CORVANE_CGROUP_PROBE) + " 400"));
    auto f = probe.fields();
    ASSERT_EQ(f["status"], "1") << f["error"];
    const std::string memory = memory_->folder(), cpu = cpu_->folder();
    EXPECT_EQ(f["memory_folder"], below_root(memory));
    EXPECT_EQ(f["cpu_folder"], below_root(cpu));

    // Limits, exactly as the groups' files say.
    EXPECT_EQ(u64(f, "memory_limit_bytes"), number_in(memory + "/memory.limit_in_bytes"));
    EXPECT_EQ(u64(f, "memory_limit_bytes"), k_limit);
    EXPECT_EQ(u64(f, "cpu_quota_us"), number_in(cpu + "/cpu.cfs_quota_us"));
    EXPECT_EQ(u64(f, "cpu_period_us"), number_in(cpu + "/cpu.cfs_period_us"));
    EXPECT_EQ(std::stod(f["effective_cpus"]), 0.5);  // 50000 / 100000, below the online CPUs
    EXPECT_EQ(u64(f, "effective_cpus_bound"), 3u);
    EXPECT_EQ(u64(f, "effective_memory_bytes"), k_limit);
    EXPECT_EQ(u64(f, "effective_memory_bound"), 4u);

    // Use, while the probe waits in the groups: the files read just after.
    const uint64_t usage = number_in(memory + "/memory.usage_in_bytes");
    EXPECT_NEAR(static_cast<double>(u64(f, "memory_usage_bytes")), static_cast<double>(usage), 2.0 * MIB);
    EXPECT_LE(u64(f, "memory_usage_bytes"), k_limit);
    const uint64_t inactive = keyed(memory + "/memory.stat", "total_inactive_file");
    EXPECT_NEAR(static_cast<double>(u64(f, "memory_inactive_file_bytes")), static_cast<double>(inactive), 2.0 * MIB);
    EXPECT_NEAR(static_cast<double>(u64(f, "memory_anon_bytes")),
                static_cast<double>(keyed(memory + "/memory.stat", "total_rss")), 2.0 * MIB);
    EXPECT_EQ(u64(f, "working_set_bytes"),
              u64(f, "memory_usage_bytes") > u64(f, "memory_inactive_file_bytes")
                  ? u64(f, "memory_usage_bytes") - u64(f, "memory_inactive_file_bytes")
                  : 0);
    EXPECT_EQ(u64(f, "memory_failcnt"), number_in(memory + "/memory.failcnt"));

    // Counters, back to back: the record's not above the file's later value;
    // 400 ms of spinning under a quota ran periods (whether it was throttled
    // depends on what else the machine runs).
    EXPECT_GT(u64(f, "cpu_periods"), 0u);
    EXPECT_LE(u64(f, "cpu_periods"), keyed(cpu + "/cpu.stat", "nr_periods"));
    EXPECT_LE(u64(f, "cpu_throttled_periods"), keyed(cpu + "/cpu.stat", "nr_throttled"));
    EXPECT_LE(u64(f, "cpu_throttled_ns"), keyed(cpu + "/cpu.stat", "throttled_time"));
    EXPECT_NEAR(std::stod(f["throttled_share"]),
                static_cast<double>(u64(f, "cpu_throttled_periods")) / static_cast<double>(u64(f, "cpu_periods")),
                1e-9);
    const std::string cpuacct = own_v1_folder("cpuacct");
    if (!cpuacct.empty()) {
        EXPECT_LE(u64(f, "cpu_usage_ns"), number_in(cpuacct + "/cpuacct.usage"));
    }

    // The host's side.
    EXPECT_EQ(u64(f, "online_cpu_count"), std::stoull(needed_output("nproc --all")));
    EXPECT_EQ(u64(f, "memtotal_bytes"), keyed("/proc/meminfo", "MemTotal:") * 1024);
}

// In a cgroup namespace of its own, with its groups bind-mounted over the
// hierarchies as a container runtime does on v1: the path is "/", the
// folder is the mount point, the limits are the groups'.
TEST_F(RealCgroups, PrivateNamespace) {
    const std::string probe_path = CORVANE_CGROUP_PROBE;
    inside_process probe(inside("unshare --cgroup --mount --propagation private sh -c '"
                                "mount --bind " + memory_->folder() + " /sys/fs/cgroup/memory && "
                                "mount --bind " + cpu_->folder() + " /sys/fs/cgroup/cpu && exec " +
                                probe_path + " 200'"));
    auto f = probe.fields();
    ASSERT_EQ(f["status"], "1") << f["error"];
    EXPECT_EQ(f["path"], "/");
    EXPECT_EQ(f["memory_folder"], "sys/fs/cgroup/memory");
    EXPECT_EQ(f["cpu_folder"], "sys/fs/cgroup/cpu");
    EXPECT_EQ(u64(f, "memory_limit_bytes"), k_limit);
    EXPECT_EQ(u64(f, "cpu_quota_us"), 50000u);
    EXPECT_EQ(std::stod(f["effective_cpus"]), 0.5);
}

// In a namespace of its own but with the host's mounts, whose root the
// namespace shows as "/..": the family names no folder and reports no
// limit, rather than the figures of the hierarchy's root.
TEST_F(RealCgroups, NamespaceWithoutItsOwnMounts) {
    inside_process probe(inside("unshare --cgroup " + std::string(CORVANE_CGROUP_PROBE) + " 0"));
    auto f = probe.fields();
    ASSERT_EQ(f["status"], "1") << f["error"];
    EXPECT_EQ(f["memory_folder"], "-");
    EXPECT_EQ(u64(f, "present") & (uint64_t{1} << 1), 0u) << "a memory limit";  // CORVANE_EXT_CGROUP_MEMORY_LIMIT
    EXPECT_EQ(u64(f, "cpu_quota_us"), 0u);
}

}  // namespace
