// The library on the machine it runs on, compared with what the machine's own
// files and tools say at the same moment. No kernel root is set here.
#include "command_output.h"
#include "corvane.h"
#include "corvane_backend.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::command_lines;

// A file that cannot be opened gives an empty vector, not an error, so callers have to check that
// they found what they looked for. A last line without a newline still counts.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives an empty string when the file is missing, cannot be read or holds only blanks; the
// interface test relies on that to treat a silent operstate as up.
std::string first_word(const std::string &path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// The shell's own lookup decides: its exit status is 0 only when the name resolves. The name goes
// into the command line unquoted, so pass a plain command word.
bool have_tool(const char *name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Looks at the first character alone, which is enough to tell the numeric entries of /proc and of
// a task directory from ".", ".." and names such as "self".
bool is_pid(const char *name) { return name[0] >= '1' && name[0] <= '9'; }

struct task_count {
    long processes = 0;
    long threads = 0;
};

// Takes the slow but direct way, listing every task directory, so that the library's figures have
// an independent count to be held against. Both counts stay 0 when /proc cannot be opened.
task_count count_tasks() {
    task_count count;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return count;
    while (const dirent *entry = readdir(proc)) {
        if (!is_pid(entry->d_name)) continue;
        count.processes++;
        DIR *task = opendir(("/proc/" + std::string(entry->d_name) + "/task").c_str());
        // The process may have ended since readdir returned its entry. It is already counted as a
        // process, so it adds one thread, which keeps the thread count from falling below the
        // process count here.
        if (task == nullptr) {
            count.threads++;
            continue;
        }
        while (const dirent *t = readdir(task))
            if (is_pid(t->d_name)) count.threads++;
        closedir(task);
    }
    closedir(proc);
    return count;
}

double uptime_seconds() {
    std::ifstream in("/proc/uptime");
    // This value survives when the file cannot be opened, because extraction from a failed stream
    // leaves its target alone; the caller's check for at least 0 then fails.
    double seconds = -1;
    in >> seconds;
    return seconds;
}

// The cast matters where char is signed: isxdigit is undefined for negative values, which bytes
// above 0x7F would become.
bool hex_digit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// findmnt writes unusual bytes of its raw output as \xHH.
std::string unescape_findmnt(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The length test comes first, so an escape cut off by the end of the string is copied as
        // it stands. In "/b\x20c" the backslash is at 2, "20" becomes a blank, and i moves to 5
        // before the loop steps on to the "c" at 6.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_digit(s[i + 2]) &&
            hex_digit(s[i + 3])) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A mount point as a row names it: at most 63 bytes, not ending inside a
// UTF-8 character.
std::string row_name(const std::string &mount_point) {
    const size_t cap = sizeof g_disks[0].name - 1;
    if (mount_point.size() <= cap) return mount_point;
    // The name is longer than cap, so the byte at the cut exists. If it is a continuation byte
    // (10xxxxxx), the cut moves back to the start of that character: a two-byte character at 62
    // and 63 gives a name of 62 bytes.
    size_t len = cap;
    while (len > 0 && (static_cast<unsigned char>(mount_point[len]) & 0xC0) == 0x80) len--;
    return mount_point.substr(0, len);
}

// A path that statvfs cannot query and a file system with no blocks both give false, and
// total_bytes is then left untouched.
bool has_blocks(const std::string &path, uint64_t *total_bytes = nullptr) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0 || fs.f_blocks == 0) return false;
    // f_blocks counts units of f_frsize, not f_bsize: 1,000 blocks of 4,096 bytes are 4,096,000.
    // Widening before the multiplication keeps large disks from overflowing where the fields are
    // narrower.
    if (total_bytes != nullptr) *total_bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return true;
}

// The records are globals shared by all tests of the process, so cleanup runs on both sides of
// each test.
class Host : public ::testing::Test {
protected:
    void SetUp() override { corvane_cleanup(); }
    void TearDown() override { corvane_cleanup(); }
};

TEST_F(Host, CoreCountFollowsTheCpuLinesOfProcStat) {
    unsigned highest = 0;
    for (const std::string &line : read_lines("/proc/stat")) {
        // The length test guards line[3]. The total line "cpu " has a blank there and is passed
        // over, as are lines with other prefixes.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        const unsigned n = static_cast<unsigned>(std::stoul(line.substr(3)));
        // The highest number plus one, not the number of lines: cpu0, cpu1 and cpu3 give 4.
        if (n < CORVANE_MAX_CORES) highest = std::max(highest, n + 1);
    }
    ASSERT_GT(highest, 0u) << "no cpuN line in /proc/stat";
    ASSERT_EQ(corvane_collect(), 0);
    EXPECT_EQ(g_cpu_info.core_count, highest);
}

TEST_F(Host, TotalMemoryIsMemTotal) {
    unsigned long long kib = 0;
    for (const std::string &line : read_lines("/proc/meminfo"))
        if (line.compare(0, 9, "MemTotal:") == 0) kib = std::stoull(line.substr(9));
    ASSERT_GT(kib, 0u);
    ASSERT_EQ(corvane_collect(), 0);
    EXPECT_EQ(g_mem_info.total_physical_bytes, kib * 1024);
    EXPECT_LE(g_mem_info.available_physical_bytes, g_mem_info.total_physical_bytes);
}

TEST_F(Host, EveryUsageLiesBetween0And100) {
    ASSERT_EQ(corvane_init(), 0);
    for (int cycle = 0; cycle < 3; cycle++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let ticks pass
        ASSERT_EQ(corvane_collect(), 0);
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const double total = g_cpu_info.total_usage_percent;
        // Written as two comparisons that must both hold, so a NaN fails as well.
        EXPECT_TRUE(total >= 0.0 && total <= 100.0) << total;
        for (uint32_t i = 0; i < g_cpu_info.core_count; i++) {
            const double usage = g_cpu_info.cores[i].usage_percent;
            EXPECT_TRUE(usage >= 0.0 && usage <= 100.0) << "core " << i << ": " << usage;
        }
        const double load = g_mem_info.memory_load_percent;
        EXPECT_TRUE(load >= 0.0 && load <= 100.0) << load;
    }
}

TEST_F(Host, ProcessAndThreadCountsMatchAWalkOfProc) {
    const task_count before = count_tasks();
    ASSERT_EQ(corvane_collect(), 0);
    const task_count after = count_tasks();
    // Processes come and go while the walks run.
    const auto near = [](long value, long a, long b) {
        // The slack is 5 plus a twentieth of the larger walk: walks of 200 and 210 give 15, so 185
        // to 225 pass.
        const long tolerance = 5 + std::max(a, b) / 20;
        return value >= std::min(a, b) - tolerance && value <= std::max(a, b) + tolerance;
    };
    EXPECT_PRED3(near, static_cast<long>(g_sys_info.process_count), before.processes,
                 after.processes);
    EXPECT_PRED3(near, static_cast<long>(g_sys_info.thread_count), before.threads,
                 after.threads);
    EXPECT_GE(g_sys_info.thread_count, g_sys_info.process_count);
}

// The walk counts a process's threads from the link count of its task
// directory where /proc is procfs. Here both ways walk this host back to back,
// listing, link count, listing, until the link count lies between the two
// listings (threads come and go between walks), at most 20 rounds.
TEST_F(Host, ThreadCountByLinkCountMatchesListingTheTaskDirectories) {
    using corvane::backend::thread_count_method;
    using corvane::backend::set_thread_count_method;
    // The chosen method stays in force after the call, so the test has to set it back itself.
    const auto threads_by = [](thread_count_method method) {
        set_thread_count_method(method);
        corvane::backend::run_system_reader();
        return static_cast<long>(g_sys_info.thread_count);
    };
    long closest = -1;
    std::string rounds;
    for (int round = 0; round < 20 && closest != 0; round++) {
        const long before = threads_by(thread_count_method::listing);
        const long link_count = threads_by(thread_count_method::link_count);
        const long after = threads_by(thread_count_method::listing);
        // Zero when the link count lies between the two listings, else the gap to the nearer one:
        // 510/507/512 gives 3.
        const long distance = link_count < std::min(before, after)   ? std::min(before, after) - link_count
                              : link_count > std::max(before, after) ? link_count - std::max(before, after)
                                                                     : 0;
        if (closest < 0 || distance < closest) closest = distance;
        rounds += ' ';
        rounds += std::to_string(before) + '/' + std::to_string(link_count) + '/' +
                  std::to_string(after);
    }
    // Restored before the checks, so that later tests in this process do not inherit a forced
    // method.
    set_thread_count_method(thread_count_method::automatic);
    EXPECT_EQ(closest, 0) << "listing/link count/listing:" << rounds;
    EXPECT_GT(threads_by(thread_count_method::automatic), 0);
}

TEST_F(Host, UptimeIsTheWholeSecondsOfProcUptime) {
    const double before = uptime_seconds();
    ASSERT_GE(before, 0.0);
    ASSERT_EQ(corvane_collect(), 0);
    const double after = uptime_seconds();
    // The library reads between the two samples, so its whole seconds must lie between their
    // floors: 100.97 and 101.02 allow 100 or 101.
    EXPECT_GE(g_sys_info.uptime_seconds, static_cast<uint64_t>(std::floor(before)));
    EXPECT_LE(g_sys_info.uptime_seconds, static_cast<uint64_t>(std::floor(after)));
}

// The rows are the file systems mounted from /dev devices, and the root,
// in mount-table order: the first entry of a mount point wins, file systems
// without blocks are left out, at most 64 rows, and "/" alone when nothing
// else is left.
TEST_F(Host, DiskRowsAreTheMountPointsFindmntShowsForDevicesAndTheRoot) {
    ASSERT_TRUE(have_tool("findmnt")) << "findmnt is not installed (scripts/install-deps installs it)";
    ASSERT_EQ(corvane_collect(), 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(command_lines("findmnt --raw --noheadings --output SOURCE,TARGET", lines))
        << "findmnt cannot list the mount table here";

    std::vector<std::string> expected;
    for (const std::string &line : lines) {
        // Raw output escapes blanks inside a field, so the first blank is the column separator.
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string source = unescape_findmnt(line.substr(0, blank));
        const std::string target = unescape_findmnt(line.substr(blank + 1));
        if (source.compare(0, 5, "/dev/") != 0 && target != "/") continue;
        if (!has_blocks(target)) continue;
        const std::string name = row_name(target);
        // Names are compared after shortening, so two long mount points that agree in their kept
        // bytes count as one row. The block check comes first, so an unusable entry does not claim
        // the name.
        if (std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
        if (expected.size() < CORVANE_MAX_DISKS) expected.push_back(name);
    }
    if (expected.empty() && has_blocks("/")) expected.push_back("/");

    std::vector<std::string> rows;
    for (int i = 0; i < g_disk_count; i++) rows.emplace_back(g_disks[i].name);
    EXPECT_EQ(rows, expected);

    for (int i = 0; i < g_disk_count; i++) {
        uint64_t total = 0;
        const std::string name = g_disks[i].name;
        // A name that fills the field may be a shortened path, and asking statvfs about it could
        // reach another file system or none.
        if (name.size() == sizeof g_disks[i].name - 1 || !has_blocks(name, &total)) continue;
        EXPECT_EQ(g_disks[i].total_bytes, total) << name;
        // Free space can change between the two queries, so only its upper bound is checked, while
        // the total is compared exactly.
        EXPECT_LE(g_disks[i].free_bytes, g_disks[i].total_bytes) << name;
    }
}

// Each line of /proc/net/dev is an interface, in file order; a link counts
// as up when its operstate says "up" or "unknown", or says nothing.
TEST_F(Host, InterfacesAreTheLinesOfProcNetDevWithTheirOperstate) {
    const std::vector<std::string> lines = read_lines("/proc/net/dev");
    if (lines.size() < 2) GTEST_SKIP() << "no /proc/net/dev";
    ASSERT_EQ(corvane_collect(), 0);

    std::vector<std::string> expected;
    // The first two lines are column headings.
    for (size_t i = 2; i < lines.size() && expected.size() < CORVANE_MAX_NETS; i++) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        // Names are padded on the left: in "    lo: 123" the name starts at 4 and the colon is at
        // 6, which leaves "lo". The colon found above means the search for a non-blank cannot
        // fail.
        const size_t start = lines[i].find_first_not_of(" \t");
        expected.push_back(lines[i].substr(start, colon - start));
    }

    std::vector<std::string> rows;
    for (int i = 0; i < g_net_count; i++) rows.emplace_back(g_nets[i].name);
    EXPECT_EQ(rows, expected);

    for (int i = 0; i < g_net_count; i++) {
        const std::string state = first_word(std::string("/sys/class/net/") + g_nets[i].name +
                                             "/operstate");
        // The loopback device normally reports "unknown" though it works, so that state counts as
        // up.
        const int up = state.empty() || state == "up" || state == "unknown" ? 1 : 0;
        EXPECT_EQ(g_nets[i].is_up, up) << g_nets[i].name << " is " << state;
    }
}

}  // namespace
