// The host family: file-nr on texts, the family over fixture trees (names
// from files, with and without arch, threads by listing), damaged files,
// and the real host against uname, its files, a listing of /proc, psutil,
// by each way the threads are counted.
#include "ext/handle.h"
#include "ext/host.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::ext::host_family;
using corvane::ext::parse_file_nr;
using corvane::ext::thread_source;
using corvane::test::fixture_tree;
using corvane::test::open_ext;

constexpr uint64_t k_names =
    CORVANE_EXT_HOST_HOSTNAME | CORVANE_EXT_HOST_RELEASE | CORVANE_EXT_HOST_VERSION | CORVANE_EXT_HOST_MACHINE;
constexpr uint64_t k_counts = CORVANE_EXT_HOST_FILE_HANDLES | CORVANE_EXT_HOST_PROCESSES | CORVANE_EXT_HOST_THREADS;

thread_source threads_from(const corvane_ext *handle) {
    return static_cast<const host_family *>(handle->slots[CORVANE_EXT_FAMILY_HOST].state)->threads_from;
}

TEST(ParseFileNr, Texts) {
    struct case_ {
        const char *text;
        bool parsed;
        uint64_t handles, max;
    } cases[] = {
        {"1070\t0\t9223372036854775807\n", true, 1070, 9223372036854775807ull},
        {"5 3 100", true, 5, 100},
        {"5 3", false, 0, 0},
        {"", false, 0, 0},
        {"-5 0 100\n", false, 0, 0},
        {"x 0 100\n", false, 0, 0},
    };
    for (const auto &c : cases) {
        corvane_ext_host host{};
        EXPECT_EQ(parse_file_nr(c.text, host), c.parsed) << c.text;
        EXPECT_EQ(host.present, c.parsed ? CORVANE_EXT_HOST_FILE_HANDLES : 0) << c.text;
        EXPECT_EQ(host.file_handles, c.handles) << c.text;
        EXPECT_EQ(host.file_handles_max, c.max) << c.text;
    }
}

// Under a root other than "/" the names come from its files; a kernel
// before 6.1 has no arch file and so no machine. A copy of /proc is no
// procfs: threads come from listing the task folders (7 in four processes;
// loadavg's 999 is not used).
TEST(HostFamily, ReadsTheFixtures) {
    struct case_ {
        const char *fixture;
        uint64_t present;
        const char *machine;
    } cases[] = {
        {"ext-host-kernel-6.1", k_names | k_counts, "x86_64"},
        {"ext-host-without-arch", (k_names & ~CORVANE_EXT_HOST_MACHINE) | k_counts, nullptr},
    };
    for (const auto &c : cases) {
        const fixture_tree tree(c.fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_HOST);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_HOST), CORVANE_EXT_READ)
            << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_HOST);
        corvane_ext_host host{};
        ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
        EXPECT_EQ(host.present, c.present) << c.fixture;
        EXPECT_STREQ(host.hostname, "build-host-7");
        EXPECT_STREQ(host.release, "6.1.0-18-amd64");
        EXPECT_STREQ(host.version, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)");
        if (c.machine != nullptr) {
            EXPECT_STREQ(host.machine, c.machine);
        } else {
            EXPECT_EQ(host.machine, nullptr);
        }
        EXPECT_EQ(host.file_handles, 1070u);
        EXPECT_EQ(host.file_handles_max, 9223372036854775807ull);
        EXPECT_EQ(host.processes, 4u);
        EXPECT_EQ(host.threads, 7u);
        EXPECT_EQ(threads_from(handle.get()), thread_source::listing);
    }
}

// Left out, the counts are absent (never zeros), and a proc/ without a
// process folder does not make the family unreadable: it is not walked.
TEST(HostFamily, SkipsTheProcessCount) {
    const fixture_tree tree("ext-host-kernel-6.1");
    for (const bool processes_removed : {false, true}) {
        if (processes_removed)
            for (const char *pid : {"1", "42", "1000", "31337"}) tree.remove(std::string("proc/") + pid);
        corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_HOST);
        options.host = CORVANE_EXT_HOST_SKIP_PROCESS_COUNT;
        auto handle = open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_HOST), CORVANE_EXT_READ)
            << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_HOST);
        corvane_ext_host host{};
        ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
        EXPECT_EQ(host.present, k_names | CORVANE_EXT_HOST_FILE_HANDLES) << processes_removed;
        EXPECT_EQ(host.processes, 0u);
        EXPECT_EQ(host.threads, 0u);
        EXPECT_EQ(host.file_handles, 1070u);
        EXPECT_EQ(threads_from(handle.get()), thread_source::none);
    }
}

TEST(HostFamily, DamagedFilesAreUnreadable) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        const char *file, *reason;
    } cases[] = {
        {"no hostname", [](const fixture_tree &t) { t.remove("proc/sys/kernel/hostname"); },
         "proc/sys/kernel/hostname", strerror(ENOENT)},
        {"osrelease a directory",
         [](const fixture_tree &t) { t.remove("proc/sys/kernel/osrelease"); t.mkdir("proc/sys/kernel/osrelease"); },
         "proc/sys/kernel/osrelease", strerror(EISDIR)},
        {"no file-nr", [](const fixture_tree &t) { t.remove("proc/sys/fs/file-nr"); }, "proc/sys/fs/file-nr",
         strerror(ENOENT)},
        {"file-nr garbled", [](const fixture_tree &t) { t.write("proc/sys/fs/file-nr", "many\n"); },
         "proc/sys/fs/file-nr", "no three counts in it"},
        {"no process",
         [](const fixture_tree &t) {
             for (const char *pid : {"1", "42", "1000", "31337"}) t.remove(std::string("proc/") + pid);
         },
         "proc", "no process in it"},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-host-kernel-6.1");
        auto handle = open_ext(tree.root(), CORVANE_EXT_HOST);
        ASSERT_TRUE(handle);
        c.damage(tree);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_HOST), CORVANE_EXT_UNREADABLE) << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_HOST)),
                  tree.root() + "/" + c.file + ": " + c.reason);
        corvane_ext_host host{};
        EXPECT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), -ENODATA) << c.what;
    }
}

// ------------------------------------------------------------- real host

uint64_t listed_processes() {
    uint64_t n = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent *entry = readdir(proc))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') n++;
    closedir(proc);
    return n;
}

uint64_t loadavg_total() {
    const std::string text = corvane::test::read_text("/proc/loadavg");
    const size_t slash = text.find('/');
    return slash == std::string::npos ? 0 : std::stoull(text.substr(slash + 1));
}

uint64_t first_number(const std::string &path) {
    const std::string text = corvane::test::read_text(path);
    return text.empty() ? 0 : std::stoull(text);
}

// Whether the procfs on /proc hides no process (hidepid, subset), and this
// process sits in the initial PID namespace: where the sample takes the
// thread total from /proc/loadavg.
bool loadavg_is_usable() {
    std::istringstream mounts(corvane::test::read_text("/proc/mounts"));
    bool shows = false;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string device, dir, type, options;
        words >> device >> dir >> type >> options;
        if (dir != "/proc") continue;
        shows = type == "proc" && options.find("subset=") == std::string::npos &&
                (options.find("hidepid=") == std::string::npos || options.find("hidepid=0") != std::string::npos ||
                 options.find("hidepid=off") != std::string::npos);
    }
    struct stat ns;
    return shows && stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == 0xEFFFFFFC;
}

void expect_counts_near(const corvane_ext_host &host, uint64_t processes_low, uint64_t processes_high,
                        uint64_t threads_low, uint64_t threads_high) {
    // tasks that start or end between the reads: a few, on a shared host
    EXPECT_GE(host.processes + 20, processes_low);
    EXPECT_LE(host.processes, processes_high + 20);
    EXPECT_GE(host.threads + 50, threads_low);
    EXPECT_LE(host.threads, threads_high + 50);
    EXPECT_GE(host.threads, host.processes);
}

// At "/": the names are uname's, the handles lie between two reads of
// file-nr, the processes near a listing of /proc, the threads near
// loadavg's total (from loadavg itself where that is usable).
TEST(HostFamily, AgreesWithThisHost) {
    auto handle = open_ext("/", CORVANE_EXT_HOST);
    ASSERT_TRUE(handle);
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    const uint64_t processes_before = listed_processes(), threads_before = loadavg_total();
    const uint64_t handles_before = first_number("/proc/sys/fs/file-nr");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const uint64_t handles_after = first_number("/proc/sys/fs/file-nr");
    const uint64_t processes_after = listed_processes(), threads_after = loadavg_total();
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_HOST), CORVANE_EXT_READ);
    corvane_ext_host host{};
    ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
    EXPECT_EQ(host.present, k_names | k_counts);
    EXPECT_STREQ(host.hostname, names.nodename);
    EXPECT_STREQ(host.release, names.release);
    EXPECT_STREQ(host.version, names.version);
    EXPECT_STREQ(host.machine, names.machine);
    EXPECT_EQ(host.file_handles_max, std::stoull(corvane::test::read_text("/proc/sys/fs/file-max")));
    // Between the two reads, give or take what other programs open and
    // close meanwhile (the kernel's count moves up and down).
    EXPECT_GE(host.file_handles + 256, std::min(handles_before, handles_after));
    EXPECT_LE(host.file_handles, std::max(handles_before, handles_after) + 256);
    expect_counts_near(host, std::min(processes_before, processes_after), std::max(processes_before, processes_after),
                       std::min(threads_before, threads_after), std::max(threads_before, threads_after));
    EXPECT_EQ(threads_from(handle.get()), loadavg_is_usable() ? thread_source::loadavg : thread_source::link_count);
}

// A root whose proc/ is a link to the host's /proc: its names come from
// the files and equal uname's, and the threads come from link counts (the
// mount table shows no procfs at that root), near loadavg's total.
TEST(HostFamily, RootLinkingToThisHostsProc) {
    const fixture_tree tree;
    tree.symlink("proc", "/proc");
    auto handle = open_ext(tree.root(), CORVANE_EXT_HOST);
    ASSERT_TRUE(handle);
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    const uint64_t processes_before = listed_processes(), threads_before = loadavg_total();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const uint64_t processes_after = listed_processes(), threads_after = loadavg_total();
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_HOST), CORVANE_EXT_READ)
        << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_HOST);
    corvane_ext_host host{};
    ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
    EXPECT_STREQ(host.hostname, names.nodename);
    EXPECT_STREQ(host.release, names.release);
    EXPECT_STREQ(host.version, names.version);
    struct stat arch;
    if (stat("/proc/sys/kernel/arch", &arch) == 0) {
        EXPECT_STREQ(host.machine, names.machine);
    } else {
        EXPECT_EQ(host.present & CORVANE_EXT_HOST_MACHINE, 0u);
    }
    EXPECT_EQ(threads_from(handle.get()), thread_source::link_count);
    expect_counts_near(host, std::min(processes_before, processes_after), std::max(processes_before, processes_after),
                       std::min(threads_before, threads_after), std::max(threads_before, threads_after));
}

// psutil's pids() and the sum of its num_threads(), around the sample.
TEST(HostFamily, AgreesWithPsutil) {
    const std::string code =
        "import psutil\n"
        "n = 0\n"
        "for p in psutil.process_iter():\n"
        "    try:\n"
        "        n += p.num_threads()\n"
        "    except psutil.Error:\n"
        "        pass\n"
        "print(len(psutil.pids()), n)\n";
    auto handle = open_ext("/", CORVANE_EXT_HOST);
    ASSERT_TRUE(handle);
    std::vector<std::string> before, after;
    ASSERT_TRUE(corvane::test::python_lines(code, before)) << "psutil of /usr/bin/python3";
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    ASSERT_TRUE(corvane::test::python_lines(code, after));
    uint64_t p0 = 0, t0 = 0, p1 = 0, t1 = 0;
    std::istringstream(before.at(0)) >> p0 >> t0;
    std::istringstream(after.at(0)) >> p1 >> t1;
    corvane_ext_host host{};
    ASSERT_EQ(corvane_ext_get_host(handle.get(), &host, sizeof host), 0);
    expect_counts_near(host, std::min(p0, p1), std::max(p0, p1), std::min(t0, t1), std::max(t0, t1));
}

}  // namespace
