// The cgroup family inside real cgroups this test makes: a memory group of
// 300 MiB and a CPU group of quota 50000 / period 100000, a probe program
// moved into both, its record against the groups' own files; the same in a
// private cgroup namespace from unshare(1). The groups are removed at the
// end of each test, also when it fails.
#include "command_output.h"
#include "ext/cgroup.h"
#include "ext_support.h"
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
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <memory>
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


// ------------------------------------------- kept descriptors in real groups

using corvane::test::ext_handle;
using corvane::test::open_kept;

bool move_self(const std::string &folder) { return write_text(folder + "/cgroup.procs", std::to_string(getpid())); }

struct kept_pair {
    ext_handle plain = open_kept("/", CORVANE_EXT_CGROUP, 0, false);
    ext_handle kept = open_kept("/", CORVANE_EXT_CGROUP, 4096, false);

    // A sample of each; the kept one's record, which must be the plain one's
    // (the settled fields: use and counters move between the two).
    corvane_ext_cgroup sample(const std::string &what) {
        SCOPED_TRACE(what);
        corvane_ext_cgroup record{};
        EXPECT_EQ(corvane_ext_sample(kept.get()), 0);
        EXPECT_EQ(corvane_ext_sample(plain.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_CGROUP), CORVANE_EXT_READ);
        EXPECT_EQ(corvane::test::cgroup_settled_text(kept.get()), corvane::test::cgroup_settled_text(plain.get()));
        EXPECT_EQ(corvane_ext_get_cgroup(kept.get(), &record, sizeof record), 0);
        return record;
    }
    bool location_kept() const {
        const auto *family = corvane::ext::read_family<corvane::ext::cgroup_family>(kept.get(), CORVANE_EXT_FAMILY_CGROUP);
        return family != nullptr && family->location_kept();
    }
    size_t kept_files() const {
        const auto *family = corvane::ext::read_family<corvane::ext::cgroup_family>(kept.get(), CORVANE_EXT_FAMILY_CGROUP);
        return family != nullptr ? family->kept_file_count() : 0;
    }
};

// This process moved between real groups, a group removed and made again
// under its name with other limits, limits changed in place, all between
// samples: a handle that keeps its descriptors gives what the plain path
// gives, the group's own limits. The groups are removed at the end (the
// process goes back to where it was first), also on failure.
TEST_F(RealCgroups, KeptDescriptorsFollowTheProcessAndItsGroups) {
    const std::string name = "corvane-test-" + std::to_string(getpid()) + "-other";
    scratch_cgroup other_memory(memory_parent_, name), other_cpu(cpu_parent_, name);
    ASSERT_TRUE(other_memory.made() && other_cpu.made()) << other_memory.why() << other_cpu.why();
    ASSERT_TRUE(other_memory.set("memory.limit_in_bytes", std::to_string(200 * MIB)));
    ASSERT_TRUE(other_cpu.set("cpu.cfs_quota_us", "25000"));
    kept_pair handles;
    ASSERT_TRUE(handles.plain && handles.kept);

    const auto check = [&](const std::string &what, const scratch_cgroup &memory, const scratch_cgroup &cpu,
                           uint64_t limit, uint64_t quota) {
        SCOPED_TRACE(what);
        for (int i = 0; i < 2; i++) {
            const corvane_ext_cgroup r = handles.sample(what);
            EXPECT_EQ(corvane::test::text_or_null(r.memory_folder), below_root(memory.folder()));
            EXPECT_EQ(corvane::test::text_or_null(r.cpu_folder), below_root(cpu.folder()));
            EXPECT_EQ(r.memory_limit_bytes, limit);
            EXPECT_EQ(r.memory_limit_bytes, number_in(memory.file("memory.limit_in_bytes")));
            EXPECT_EQ(r.cpu_quota_us, quota);
            EXPECT_TRUE(handles.location_kept());
            EXPECT_GT(handles.kept_files(), 10u);
        }
    };

    ASSERT_TRUE(move_self(memory_->folder()) && move_self(cpu_->folder()));
    check("in the first groups", *memory_, *cpu_, k_limit, 50000);

    // A child after fork(2), moved to the other groups, samples the handle
    // it inherited: its own groups, not its parent's.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        corvane_ext_cgroup r{};
        const bool ok = move_self(other_memory.folder()) && move_self(other_cpu.folder()) &&
                        corvane_ext_sample(handles.kept.get()) == 0 &&
                        corvane_ext_get_cgroup(handles.kept.get(), &r, sizeof r) == 0;
        const std::string text = ok ? corvane::test::text_or_null(r.memory_folder) + " " +
                                          std::to_string(r.memory_limit_bytes) + " " + std::to_string(r.cpu_quota_us)
                                    : "failed";
        if (write(report[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string said;
    char buf[4096];
    for (ssize_t got; (got = read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(said, below_root(other_memory.folder()) + " " + std::to_string(200 * MIB) + " 25000");
    check("the parent, after its child moved", *memory_, *cpu_, k_limit, 50000);
    ASSERT_TRUE(move_self(other_memory.folder()) && move_self(other_cpu.folder()));
    check("moved to the other groups", other_memory, other_cpu, 200 * MIB, 25000);
    ASSERT_TRUE(move_self(memory_->folder()) && move_self(cpu_->folder()));
    check("moved back", *memory_, *cpu_, k_limit, 50000);

    // Out, removed, made again under the same names with other limits, in
    // again: the same text in /proc/self/cgroup, other folders.
    ASSERT_TRUE(move_self(other_memory.folder()) && move_self(other_cpu.folder()));
    const std::string group = std::filesystem::path(memory_->folder()).filename().string();
    memory_.reset();
    cpu_.reset();
    memory_ = std::make_unique<scratch_cgroup>(memory_parent_, group);
    cpu_ = std::make_unique<scratch_cgroup>(cpu_parent_, group);
    ASSERT_TRUE(memory_->made() && cpu_->made());
    ASSERT_TRUE(memory_->set("memory.limit_in_bytes", std::to_string(100 * MIB)));
    ASSERT_TRUE(cpu_->set("cpu.cfs_period_us", "100000") && cpu_->set("cpu.cfs_quota_us", "75000"));
    ASSERT_TRUE(move_self(memory_->folder()) && move_self(cpu_->folder()));
    check("its groups removed and made again", *memory_, *cpu_, 100 * MIB, 75000);

    ASSERT_TRUE(memory_->set("memory.limit_in_bytes", std::to_string(150 * MIB)));
    ASSERT_TRUE(cpu_->set("cpu.cfs_quota_us", "60000"));
    check("limits changed in place", *memory_, *cpu_, 150 * MIB, 60000);

    // Out, its groups renamed (v1 allows it) and others made under the old
    // names, in again: the same text, folders of the same name, while the
    // renamed ones still answer through their descriptors.
    ASSERT_TRUE(move_self(other_memory.folder()) && move_self(other_cpu.folder()));
    struct removed_at_end {
        std::string path;
        ~removed_at_end() {
            if (!path.empty() && rmdir(path.c_str()) != 0 && errno != ENOENT)
                ADD_FAILURE() << "could not remove " << path << ": " << strerror(errno);
        }
    };
    const removed_at_end renamed_memory{memory_->folder() + "-renamed"}, renamed_cpu{cpu_->folder() + "-renamed"};
    ASSERT_EQ(rename(memory_->folder().c_str(), renamed_memory.path.c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(cpu_->folder().c_str(), renamed_cpu.path.c_str()), 0) << strerror(errno);
    memory_.reset();  // gone already: nothing to remove
    cpu_.reset();
    memory_ = std::make_unique<scratch_cgroup>(memory_parent_, group);
    cpu_ = std::make_unique<scratch_cgroup>(cpu_parent_, group);
    ASSERT_TRUE(memory_->made() && cpu_->made());
    ASSERT_TRUE(memory_->set("memory.limit_in_bytes", std::to_string(120 * MIB)));
    ASSERT_TRUE(cpu_->set("cpu.cfs_period_us", "100000") && cpu_->set("cpu.cfs_quota_us", "40000"));
    ASSERT_TRUE(move_self(memory_->folder()) && move_self(cpu_->folder()));
    check("its groups renamed, others under the old names", *memory_, *cpu_, 120 * MIB, 40000);
    memory_.reset();  // the process back where it was, before the renamed ones go
    cpu_.reset();
}

// The memory hierarchy unmounted, then mounted again, between samples, in
// a mount namespace of the test's own (`unshare --mount`, the test's own
// executable again): the kept mountinfo's poll(2) says the table changed,
// and the kept handle gives what the plain one gives.
void mount_table_changes() {
    const std::string memory = own_v1_folder("memory");
    ASSERT_FALSE(memory.empty());
    std::string mount_point;
    std::istringstream mounts(needed_output("findmnt -n -r -o TARGET,OPTIONS -t cgroup"));
    for (std::string target, options; mounts >> target >> options;)
        if (("," + options + ",").find(",memory,") != std::string::npos) mount_point = target;
    ASSERT_FALSE(mount_point.empty());
    kept_pair handles;
    ASSERT_TRUE(handles.plain && handles.kept);
    const corvane_ext_cgroup first = handles.sample("mounted");
    const std::string folder = corvane::test::text_or_null(first.memory_folder);
    EXPECT_EQ(folder, below_root(memory));
    handles.sample("again");
    EXPECT_TRUE(handles.location_kept());

    ASSERT_EQ(system(("umount -l " + mount_point).c_str()), 0);
    const corvane_ext_cgroup gone = handles.sample("unmounted");
    EXPECT_NE(corvane::test::text_or_null(gone.memory_folder), folder);
    EXPECT_EQ(gone.present & CORVANE_EXT_CGROUP_MEMORY_USAGE, 0u);
    handles.sample("unmounted, again");

    ASSERT_EQ(system(("mount -t cgroup -o memory cgroup " + mount_point).c_str()), 0);
    const corvane_ext_cgroup back = handles.sample("mounted again");
    EXPECT_EQ(corvane::test::text_or_null(back.memory_folder), folder);
    EXPECT_NE(back.present & CORVANE_EXT_CGROUP_MEMORY_USAGE, 0u);
    EXPECT_TRUE(handles.location_kept());
}

TEST(KeptCgroup, MountTableChangedBetweenSamples) {
    if (corvane::test::in_own_namespaces()) {
        mount_table_changes();
        return;
    }
    if (own_v1_folder("memory").empty()) GTEST_SKIP() << "no cgroup v1 memory controller here";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    corvane::test::rerun_current_test("unshare --mount --propagation private");
}

}  // namespace
