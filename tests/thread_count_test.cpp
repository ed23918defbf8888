// Where the thread total comes from: /proc/loadavg only where that procfs
// belongs to the initial PID namespace and hides no process, the walk of
// the task directories everywhere else. Each case runs this executable as
// a probe inside real namespaces and mounts made with unshare, and compares
// the cycle's counts with a walk made there.
#include "command_output.h"
#include "corvane.h"
#include "corvane_backend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using corvane::backend::set_thread_count_method;
using corvane::backend::thread_count_method;
using corvane::backend::thread_count_source;

namespace {

const char *const k_probe_variable = "CORVANE_THREAD_COUNT_PROBE";

struct counts {
    long processes = -1;
    long threads = -1;
};

counts collect_with(thread_count_method method) {
    set_thread_count_method(method);
    corvane_collect();
    return {static_cast<long>(g_sys_info.process_count), static_cast<long>(g_sys_info.thread_count)};
}

// "source processes threads": one cycle as the library runs it, between
// two walks that list every task directory ("before" and "after").
struct probe_result {
    int source = -1;
    counts fast, before, after;
};

probe_result probe() {
    probe_result r;
    if (corvane_init() != 0) return r;
    r.before = collect_with(thread_count_method::listing);
    r.fast = collect_with(thread_count_method::automatic);
    r.source = static_cast<int>(corvane::backend::last_thread_count_source());
    r.after = collect_with(thread_count_method::listing);
    corvane_cleanup();
    return r;
}

std::string describe(const probe_result &r) {
    std::ostringstream s;
    s << r.source << " " << r.fast.processes << " " << r.fast.threads << " " << r.before.processes
      << " " << r.before.threads << " " << r.after.processes << " " << r.after.threads;
    return s.str();
}

// Run as a probe (the variable set), this executable prints one result and
// ends before any test runs.
const bool s_probed = [] {
    if (getenv(k_probe_variable) == nullptr) return false;
    printf("probe %s\n", describe(probe()).c_str());
    fflush(stdout);
    _exit(0);
}();

// This executable run as a probe through a shell command that ends in the
// probe's path ("$PROBE"); the result, or none (source -1).
probe_result run_probe(const std::string &command) {
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    EXPECT_GT(n, 0);
    const std::string full = "export " + std::string(k_probe_variable) + "=1 PROBE='" +
                             self.data() + "'; " + command + " 2>&1";
    probe_result r;
    std::string text;
    EXPECT_TRUE(corvane::test::command_output(full, text)) << full << "\n" << text;
    std::istringstream in(text.substr(std::min(text.find("probe "), text.size())));
    std::string word;
    in >> word >> r.source >> r.fast.processes >> r.fast.threads >> r.before.processes >>
        r.before.threads >> r.after.processes >> r.after.threads;
    EXPECT_EQ(word, "probe") << full << "\n" << text;
    return r;
}

bool between(long value, long a, long b) { return value >= std::min(a, b) && value <= std::max(a, b); }

class ThreadCount : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces and mounts need root";
    }
    void TearDown() override { set_thread_count_method(thread_count_method::automatic); }

    // A namespace holding only the probe and what the command starts: the
    // counts equal the walk's exactly.
    static void expect_walk(const std::string &command) {
        const probe_result r = run_probe(command);
        EXPECT_EQ(r.source, static_cast<int>(thread_count_source::link_count)) << describe(r);
        EXPECT_EQ(r.fast.processes, r.before.processes) << describe(r);
        EXPECT_EQ(r.fast.threads, r.before.threads) << describe(r);
        EXPECT_EQ(r.before.threads, r.after.threads) << describe(r);
    }
};

// This host: the initial namespace's procfs without hidepid, read by root.
// The counts lie between two walks made just before and after, in one of
// at most 20 rounds (other work starts and ends processes meanwhile).
TEST_F(ThreadCount, ThisHostFromLoadavgBetweenTwoWalks) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, options;
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        if (point == "/proc") options = line;
    }
    std::array<char, 64> ns{};
    ASSERT_GT(readlink("/proc/self/ns/pid", ns.data(), ns.size() - 1), 0);
    if (std::string(ns.data()) != "pid:[4026531836]" || options.find("hidepid=") != std::string::npos ||
        options.find("subset=") != std::string::npos)
        GTEST_SKIP() << "this test does not run in the initial PID namespace on an open /proc: "
                     << ns.data() << "; " << options;
    std::string rounds;
    bool inside = false;
    for (int round = 0; round < 20 && !inside; round++) {
        const probe_result r = probe();
        ASSERT_EQ(r.source, static_cast<int>(thread_count_source::loadavg)) << describe(r);
        inside = between(r.fast.processes, r.before.processes, r.after.processes) &&
                 between(r.fast.threads, r.before.threads, r.after.threads);
        rounds += "\n  " + describe(r);
    }
    EXPECT_TRUE(inside) << "source, counts, walk before, walk after:" << rounds;
}

TEST_F(ThreadCount, ChildPidNamespaceWithItsOwnProcWalks) {
    expect_walk("unshare --pid --fork --mount-proc \"$PROBE\"");
}

// The host's procfs seen from a child PID namespace shows every process,
// but /proc/self names the caller's namespace: the walk stays (the cheap
// check errs on the side of the walk).
TEST_F(ThreadCount, ChildPidNamespaceOnTheHostsProcWalks) {
    const probe_result r = run_probe("unshare --pid --fork \"$PROBE\"");
    EXPECT_EQ(r.source, static_cast<int>(thread_count_source::link_count)) << describe(r);
    EXPECT_GT(r.fast.processes, 1) << describe(r);
}

// hidepid=invisible in a private mount namespace, read by an unprivileged
// user: it sees its own processes only, and counts only their threads.
TEST_F(ThreadCount, HiddenProcessesOfOtherUsersWalk) {
    const std::string mount = "unshare --mount sh -ec 'mount -t proc -o hidepid=invisible proc /proc; ";
    expect_walk(mount + "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$PROBE\"'");
    // Root sees every process there, but any hidepid= keeps the walk.
    const probe_result r = run_probe(mount + "exec \"$PROBE\"'");
    EXPECT_EQ(r.source, static_cast<int>(thread_count_source::link_count)) << describe(r);
    EXPECT_GT(r.fast.processes, 1) << describe(r);
}

// A /proc/loadavg of another file system over procfs's own, as LXCFS
// mounts one of a container's counts (FUSE): its total is no count of this
// /proc's threads, and the walk stays.
TEST_F(ThreadCount, LoadavgOfAnotherFileSystemOverProcWalks) {
    const probe_result r = run_probe(
        "unshare --mount sh -ec 'f=$(mktemp); echo \"0.00 0.00 0.00 1/3 1\" >\"$f\"; "
        "mount --bind \"$f\" /proc/loadavg; rm -f \"$f\"; exec \"$PROBE\"'");
    EXPECT_EQ(r.source, static_cast<int>(thread_count_source::link_count)) << describe(r);
    EXPECT_GT(r.fast.threads, 3) << describe(r);
}

// subset=pid: no /proc/loadavg and no /proc/mounts, only the processes.
TEST_F(ThreadCount, ProcWithOnlyProcessesWalks) {
    const probe_result r =
        run_probe("unshare --mount sh -ec 'mount -t proc -o subset=pid proc /proc; exec \"$PROBE\"'");
    EXPECT_EQ(r.source, static_cast<int>(thread_count_source::link_count)) << describe(r);
    EXPECT_GT(r.fast.processes, 1) << describe(r);
}

}  // namespace
