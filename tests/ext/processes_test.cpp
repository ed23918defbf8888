// The processes family: the stat-line parser on texts, the family over a
// fixture tree (kernel thread, zombie, a name with ')' and blanks and a
// newline, processes that end while being read, a PID given again), damaged
// trees, and this host against psutil.
#include "ext/processes.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "pid_namespace.h"
#include "signal_storm.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::ext::join_command_line;
using corvane::ext::parse_process_stat;
using corvane::ext::process_stat;
using corvane::ext::process_units;
using corvane::test::fixture_tree;
using corvane::test::open_ext;

constexpr process_units k_units{100, 4096};
constexpr char k_small_host[] = "ext-processes-small-host";

TEST(ParseProcessStat, Texts) {
    struct case_ {
        const char *what;
        const char *text;
        bool parsed;
        const char *name = "";
        uint64_t pid = 0, ppid = 0;
        char state = 0;
        int32_t nice = 0;
        int64_t priority = 0;
        uint64_t threads = 0;
        double user = 0, system = 0;
        uint64_t start = 0, vsize = 0, rss = 0;
        uint32_t kernel_thread = 0;
    } cases[] = {
        {"a user process",
         "1 (systemd) S 0 1 1 0 -1 4194560 48963 125033590 0 2857 240 1203 300349 124376 20 0 1 0 24 172138496 "
         "3251 18446744073709551615 1 1 0 0 0 0\n",
         true, "systemd", 1, 0, 'S', 0, 20, 1, 2.40, 12.03, 24, 172138496, 3251 * 4096ULL, 0},
        {"a kernel thread",
         "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 2 0 0 20 0 1 0 24 0 0 18446744073709551615 0 0\n", true,
         "kthreadd", 2, 0, 'S', 0, 20, 1, 0, 0.02, 24, 0, 0, 1},
        {"parentheses, blanks and a newline in the name",
         "300 (a) (b c\nd)) R 1 300 300 34816 300 4194304 2000 0 3 0 1234 567 0 0 39 19 4 0 123456 1073741824 25600 "
         "0\n",
         true, "a) (b c\nd)", 300, 1, 'R', 19, 39, 4, 12.34, 5.67, 123456, 1073741824, 25600 * 4096ULL, 0},
        {"negative nice and a real-time priority",
         "7 (rt) S 1 7 7 0 -1 64 0 0 0 0 5 5 0 0 -51 -20 2 0 99 100 1", true, "rt", 7, 1, 'S', -20, -51, 2, 0.05,
         0.05, 99, 100, 4096, 0},
        {"an empty name", "8 () I 2 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 30 0 0", true, "", 8, 2, 'I', 0, 20,
         1, 0, 0, 30, 0, 0, 1},
        {"a resident size beyond 64 bits in bytes",
         "9 (big) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 18446744073709551615", true, "big", 9, 1, 'S', 0, 20,
         1, 0, 0, 1, 1, UINT64_MAX, 0},
        {"cut after the start time", "10 (cut) S 1 10 10 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", false},
        {"no closing parenthesis", "11 (open S 1 11 11 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1", false},
        {"no opening parenthesis", "12 name) S 1 12 12 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1", false},
        {"a state of two letters", "13 (x) SS 1 13 13 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1", false},
        {"no state", "14 (x)  1 14 14 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1", false},
        {"no PID", "(x) S 1 14 14 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1 1", false},
        {"a word for a number", "15 (x) S 1 15 15 0 -1 0 0 0 0 0 many 0 0 0 20 0 1 0 1 1 1", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        process_stat got;
        ASSERT_EQ(parse_process_stat(c.text, k_units, got), c.parsed) << c.what;
        if (!c.parsed) continue;
        EXPECT_EQ(std::string(got.name, got.name_len), c.name) << c.what;
        EXPECT_EQ(got.row.pid, c.pid) << c.what;
        EXPECT_EQ(got.row.parent_pid, c.ppid) << c.what;
        EXPECT_EQ(got.row.state, static_cast<uint32_t>(c.state)) << c.what;
        EXPECT_EQ(got.row.nice, c.nice) << c.what;
        EXPECT_EQ(got.row.priority, c.priority) << c.what;
        EXPECT_EQ(got.row.threads, c.threads) << c.what;
        EXPECT_DOUBLE_EQ(got.row.user_seconds, c.user) << c.what;
        EXPECT_DOUBLE_EQ(got.row.system_seconds, c.system) << c.what;
        EXPECT_EQ(got.row.start_ticks, c.start) << c.what;
        EXPECT_DOUBLE_EQ(got.row.start_seconds, static_cast<double>(c.start) / 100) << c.what;
        EXPECT_EQ(got.row.virtual_bytes, c.vsize) << c.what;
        EXPECT_EQ(got.row.resident_bytes, c.rss) << c.what;
        EXPECT_EQ(got.row.kernel_thread, c.kernel_thread) << c.what;
        EXPECT_EQ(got.row.present, 0u) << c.what;  // the other bits are of other files
    }
}

TEST(JoinCommandLine, NulsBecomeBlanksAndTrailingOnesGo) {
    struct case_ {
        std::string raw, joined;
    } cases[] = {
        {std::string("/sbin/init\0splash\0", 18), "/sbin/init splash"},
        {std::string("a\0\0b\0\0\0", 7), "a  b"},
        {std::string("title set by itself", 19), "title set by itself"},
        {"", ""},
        {std::string("\0", 1), ""},
    };
    for (auto &c : cases) {
        std::string text = c.raw;
        const size_t len = join_command_line(text.data(), text.size());
        EXPECT_EQ(text.substr(0, len), c.joined);
    }
}

std::vector<corvane_ext_process> rows_of(corvane_ext *handle) {
    return corvane::test::rows_of(handle, corvane_ext_process_count, corvane_ext_get_process_row);
}

const corvane_ext_process *find(const std::vector<corvane_ext_process> &rows, uint64_t pid) {
    for (const auto &r : rows)
        if (r.pid == pid) return &r;
    return nullptr;
}

// The row of pid, or a zeroed one (and a failure) when there is none.
corvane_ext_process row_of(const std::vector<corvane_ext_process> &rows, uint64_t pid) {
    if (const corvane_ext_process *row = find(rows, pid)) return *row;
    ADD_FAILURE() << "no row of " << pid;
    corvane_ext_process none{};
    none.name = none.command_line = "";
    return none;
}

// 1 and 2 as on every host, a zombie, a name with ") (", blanks and a
// newline; 301 ends before its command line is read and 302 before its
// stat; 400's stat is cut and "3" is a file: no rows of theirs.
TEST(ProcessesFamily, ReadsTheFixture) {
    const fixture_tree tree(k_small_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PROCESSES), CORVANE_EXT_READ);
    const auto rows = rows_of(handle.get());
    std::vector<uint64_t> pids;
    for (const auto &r : rows) pids.push_back(r.pid);
    std::sort(pids.begin(), pids.end());  // a folder lists in no order; procfs by PID
    EXPECT_EQ(pids, (std::vector<uint64_t>{1, 2, 45, 300}));
    const corvane_ext_process *init = find(rows, 1);
    const corvane_ext_process *kthreadd = find(rows, 2);
    const corvane_ext_process *zombie = find(rows, 45);
    const corvane_ext_process *odd = find(rows, 300);
    ASSERT_TRUE(init && kthreadd && zombie && odd);

    EXPECT_STREQ(init->name, "systemd");
    EXPECT_STREQ(init->command_line, "/sbin/init splash");
    EXPECT_EQ(init->present, CORVANE_EXT_PROCESS_UID | CORVANE_EXT_PROCESS_COMMAND_LINE | CORVANE_EXT_PROCESS_STATM);
    EXPECT_EQ(init->uid, static_cast<uint64_t>(geteuid()));  // the fixture's files are the tester's
    EXPECT_EQ(init->kernel_thread, 0u);

    EXPECT_STREQ(kthreadd->command_line, "");
    EXPECT_EQ(kthreadd->kernel_thread, 1u);
    EXPECT_EQ(zombie->state, static_cast<uint32_t>('Z'));
    EXPECT_STREQ(zombie->command_line, "");

    EXPECT_STREQ(odd->name, "a) (b c\nd)");
    EXPECT_STREQ(odd->command_line, "python3 -c import time; time.sleep(1e9)");
    EXPECT_EQ(odd->state, static_cast<uint32_t>('R'));
    EXPECT_EQ(odd->threads, 4u);
    EXPECT_EQ(odd->nice, 19);
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(odd->present, CORVANE_EXT_PROCESS_UID | CORVANE_EXT_PROCESS_COMMAND_LINE | CORVANE_EXT_PROCESS_STATM);
    EXPECT_EQ(odd->resident_bytes, 25700u * page);  // statm's, not stat's 25600
    EXPECT_EQ(odd->virtual_bytes, 262144u * page);
    EXPECT_EQ(odd->shared_bytes, 1200u * page);

    corvane_ext_processes summary{};
    ASSERT_EQ(corvane_ext_get_processes(handle.get(), &summary, sizeof summary), 0);
    EXPECT_EQ(summary.processes, 4u);
    EXPECT_EQ(summary.threads, 7u);
    EXPECT_EQ(summary.kernel_threads, 1u);
    EXPECT_EQ(summary.running, 1u);
    EXPECT_EQ(summary.sleeping, 2u);
    EXPECT_EQ(summary.zombie, 1u);
    EXPECT_EQ(summary.vanished, 2u);    // 301, 302
    EXPECT_EQ(summary.unreadable, 2u);  // 400, "3"

    corvane_ext_process past{};
    EXPECT_EQ(corvane_ext_get_process_row(handle.get(), rows.size(), &past, sizeof past), -ERANGE);
}

// Between two samples 300 ends and the kernel gives its PID to a new
// process (another start time), and 45 is reaped: the rows say so.
TEST(ProcessesFamily, PidGivenAgainIsAnotherStartAndEndedProcessesGo) {
    const fixture_tree tree(k_small_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const corvane_ext_process before = row_of(rows_of(handle.get()), 300);

    tree.write("proc/300/stat",
               "300 (bash) S 1 300 300 0 -1 4194304 10 0 0 0 3 1 0 0 20 0 1 0 999999 8192000 800 0\n");
    tree.write("proc/300/cmdline", std::string("-bash\0", 6));
    tree.remove("proc/45");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto rows = rows_of(handle.get());
    EXPECT_EQ(find(rows, 45), nullptr);
    const corvane_ext_process *after = find(rows, 300);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after->start_ticks, before.start_ticks);
    EXPECT_EQ(after->start_ticks, 999999u);
    EXPECT_LT(after->user_seconds, before.user_seconds);  // cumulative, of the new process
    EXPECT_STREQ(after->name, "bash");
    EXPECT_STREQ(after->command_line, "-bash");
}

// A command line is read once per process: the same PID, start and name
// keep the line of the sample before; an exec (another name) or a new
// process reads it again; threads of the kernel have none to read.
TEST(ProcessesFamily, CommandLinesAreReadOncePerProcess) {
    const fixture_tree tree(k_small_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
    ASSERT_TRUE(handle);
    tree.remove("proc/2/cmdline");
    tree.mkdir("proc/2/cmdline");  // never opened
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(row_of(rows_of(handle.get()), 2).present & CORVANE_EXT_PROCESS_COMMAND_LINE,
              CORVANE_EXT_PROCESS_COMMAND_LINE);

    tree.write("proc/1/cmdline", std::string("rewritten\0", 10));
    tree.write("proc/300/cmdline", std::string("rewritten\0", 10));
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    auto rows = rows_of(handle.get());
    EXPECT_STREQ(row_of(rows, 1).command_line, "/sbin/init splash");  // the same process
    EXPECT_STREQ(row_of(rows, 300).command_line, "python3 -c import time; time.sleep(1e9)");

    tree.write("proc/1/stat", "1 (init) S 0 1 1 0 -1 4194560 0 0 0 0 240 1203 0 0 20 0 1 0 24 1 1\n");  // an exec
    tree.write("proc/300/stat",
               "300 (a) (b c\nd)) R 1 300 300 0 -1 4194304 0 0 0 0 1 1 0 0 20 0 1 0 777777 1 1\n");  // a new one
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    rows = rows_of(handle.get());
    EXPECT_STREQ(row_of(rows, 1).command_line, "rewritten");
    EXPECT_STREQ(row_of(rows, 300).command_line, "rewritten");
    EXPECT_STREQ(row_of(rows, 2).command_line, "");
}

TEST(ProcessesFamily, UidIsTheOwnerOfTheProcessFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const fixture_tree tree(k_small_host);
    ASSERT_EQ(chown(tree.path("proc/300").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chown(tree.path("proc/300/stat").c_str(), 4321, 4321), 0);  // root once not dumpable: not this
    auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(row_of(rows_of(handle.get()), 300).uid, 1234u);
}

// A command line or statm that cannot be read leaves the row with its bit
// clear (the sizes then from stat); a long command line arrives whole.
TEST(ProcessesFamily, CommandLinesAndStatm) {
    const fixture_tree tree(k_small_host);
    tree.remove("proc/1/cmdline");
    tree.mkdir("proc/1/cmdline");
    tree.remove("proc/300/statm");
    tree.mkdir("proc/300/statm");
    std::string longest;
    for (int i = 0; i < 20000; i++) longest += "argument" + std::to_string(i) + '\0';
    tree.write("proc/300/cmdline", longest);
    auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto rows = rows_of(handle.get());
    EXPECT_EQ(row_of(rows, 1).present, CORVANE_EXT_PROCESS_UID | CORVANE_EXT_PROCESS_STATM);
    EXPECT_STREQ(row_of(rows, 1).command_line, "");
    std::string joined = longest.substr(0, longest.size() - 1);
    for (char &c : joined)
        if (c == '\0') c = ' ';
    EXPECT_EQ(std::string(row_of(rows, 300).command_line), joined);
    EXPECT_EQ(row_of(rows, 300).present, CORVANE_EXT_PROCESS_UID | CORVANE_EXT_PROCESS_COMMAND_LINE);
    EXPECT_EQ(row_of(rows, 300).resident_bytes, 25600u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(row_of(rows, 300).shared_bytes, 0u);
}

TEST(ProcessesFamily, DamagedProcIsUnreadable) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        const char *reason;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc"); }, strerror(ENOENT)},
        {"a file", [](const fixture_tree &t) { t.remove("proc"); t.write("proc", "1\n"); }, strerror(ENOTDIR)},
        {"no process",
         [](const fixture_tree &t) {
             t.remove("proc");
             t.mkdir("proc/sys");
         },
         "no process in it"},
    };
    for (const auto &c : cases) {
        const fixture_tree tree(k_small_host);
        c.damage(tree);
        auto handle = open_ext(tree.root(), CORVANE_EXT_PROCESSES);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PROCESSES), CORVANE_EXT_UNREADABLE)
            << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_PROCESSES)),
                  tree.root() + "/proc: " + c.reason)
            << c.what;
        EXPECT_EQ(corvane_ext_process_count(handle.get()), 0u) << c.what;
        corvane_ext_processes summary{};
        EXPECT_EQ(corvane_ext_get_processes(handle.get(), &summary, sizeof summary), -ENODATA) << c.what;
        corvane_ext_process row{};
        EXPECT_EQ(corvane_ext_get_process_row(handle.get(), 0, &row, sizeof row), -ENODATA) << c.what;
    }
}

// What psutil says of every process it lists, and of one in detail.
struct psutil_view {
    std::map<uint64_t, std::pair<uint64_t, double>> parents;  // pid: ppid, start after boot
    uint64_t threads = 0, rss = 0, uid = 0;
    std::string name, command_line;
};

psutil_view ask_psutil(pid_t child) {
    const std::string script =
        "import psutil, sys\n"
        "boot = psutil.boot_time()\n"
        "for p in psutil.process_iter():\n"
        "    try: print('p', p.pid, p.ppid(), repr(p.create_time() - boot))\n"
        "    except psutil.Error: pass\n"
        "c = psutil.Process(" + std::to_string(child) + ")\n"
        "print('c', c.num_threads(), c.memory_info().rss, c.uids().effective)\n"
        "print('n', c.name())\n"
        "print('a', ' '.join(c.cmdline()))\n";
    const std::string command = "/usr/bin/python3 -c \"$CORVANE_PSUTIL_SCRIPT\"";
    setenv("CORVANE_PSUTIL_SCRIPT", script.c_str(), 1);
    psutil_view view;
    std::vector<std::string> lines;
    EXPECT_TRUE(corvane::test::command_lines(command, lines)) << "python3 with psutil failed";
    for (const std::string &text : lines) {
        std::istringstream in(text.substr(2));
        if (text[0] == 'p') {
            uint64_t pid = 0, ppid = 0;
            double start = 0;
            in >> pid >> ppid >> start;
            view.parents[pid] = {ppid, start};
        } else if (text[0] == 'c') {
            in >> view.threads >> view.rss >> view.uid;
        } else if (text[0] == 'n') {
            view.name = text.substr(2);
        } else if (text[0] == 'a') {
            view.command_line = text.substr(2);
        }
    }
    return view;
}

// A child of the test that holds still; psutil asked before and after the
// sample, which must agree with both wherever the two agree.
TEST(ProcessesFamily, AgreesWithPsutilOnThisHost) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 30; : 'two  blanks'", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(200000);  // past its exec
    const psutil_view before = ask_psutil(child);
    auto handle = open_ext("/", CORVANE_EXT_PROCESSES);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const psutil_view after = ask_psutil(child);
    const auto rows = rows_of(handle.get());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    size_t compared = 0;
    for (const auto &[pid, seen] : before.parents) {
        const auto later = after.parents.find(pid);
        if (later == after.parents.end() || later->second != seen) continue;  // ended or replaced meanwhile
        const corvane_ext_process *row = find(rows, pid);
        ASSERT_NE(row, nullptr) << "psutil lists " << pid << " before and after";
        EXPECT_EQ(row->parent_pid, seen.first) << pid;
        EXPECT_NEAR(row->start_seconds, seen.second, 0.011) << pid;
        compared++;
    }
    EXPECT_GT(compared, 1u);
    const corvane_ext_process *mine = find(rows, static_cast<uint64_t>(child));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->parent_pid, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(mine->threads, after.threads);
    EXPECT_GE(mine->resident_bytes, std::min(before.rss, after.rss));
    EXPECT_LE(mine->resident_bytes, std::max(before.rss, after.rss));
    EXPECT_EQ(mine->uid, after.uid);
    EXPECT_STREQ(mine->name, after.name.c_str());
    EXPECT_STREQ(mine->name, "sh");
    EXPECT_EQ(std::string(mine->command_line), after.command_line);
    EXPECT_EQ(std::string(mine->command_line), "sh -c sleep 30; : 'two  blanks'");
}

// ------------------------------------------------ stat kept open between samples

using corvane::test::open_descriptors;

// A handle on root that keeps up to `kept` descriptors, statm left out or not.
corvane::test::ext_handle open_processes(const char *root, uint64_t kept, uint64_t processes = 0) {
    auto options = corvane::test::ext_options(root, CORVANE_EXT_PROCESSES);
    options.kept_descriptors = kept;
    options.processes = processes;
    return corvane::test::open_ext(options);
}

// A budget as large as the open-file limit allows, less room for the test.
// All but 256 of the soft limit of open files, raised to the hard limit
// first: room for two descriptors a process on a host with many of them.
uint64_t large_budget() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur > 512 ? files.rlim_cur - 256 : 0;
}

// The descriptors a kept handle of `rows` rows holds beside `before`: two a
// row (its stat and its folder) when the budget has room for that with
// some to spare; with a budget too small for that, at most the budget.
void expect_kept_descriptors(size_t before, size_t rows, uint64_t budget, const std::string &where) {
    if (budget >= 4 * rows + 1024)
        EXPECT_EQ(open_descriptors(), before + 2 + 2 * rows) << where;
    else
        EXPECT_LE(open_descriptors(), before + 2 + budget) << where << " (" << rows << " rows, budget " << budget
                                                            << ")";
}

// Everything of two rows of the same sample time alike.
void expect_same_row(const corvane_ext_process &a, const corvane_ext_process &b, const std::string &where) {
    EXPECT_EQ(a.present, b.present) << where;
    EXPECT_EQ(a.pid, b.pid) << where;
    EXPECT_EQ(a.parent_pid, b.parent_pid) << where;
    EXPECT_EQ(a.uid, b.uid) << where;
    EXPECT_EQ(a.state, b.state) << where;
    EXPECT_EQ(a.nice, b.nice) << where;
    EXPECT_EQ(a.priority, b.priority) << where;
    EXPECT_EQ(a.threads, b.threads) << where;
    EXPECT_EQ(a.user_seconds, b.user_seconds) << where;
    EXPECT_EQ(a.system_seconds, b.system_seconds) << where;
    EXPECT_EQ(a.resident_bytes, b.resident_bytes) << where;
    EXPECT_EQ(a.virtual_bytes, b.virtual_bytes) << where;
    EXPECT_EQ(a.shared_bytes, b.shared_bytes) << where;
    EXPECT_EQ(a.start_ticks, b.start_ticks) << where;
    EXPECT_STREQ(a.name, b.name) << where;
    EXPECT_STREQ(a.command_line, b.command_line) << where;
    EXPECT_EQ(a.kernel_thread, b.kernel_thread) << where;
}

// Every fixture tree through kept descriptors (allowed there on tmpfs for
// the test) and by path give the same rows, statm read or left out, over a
// sample and the next (a PID given again, processes gone); a handle as a
// caller opens it keeps nothing there, tmpfs being no procfs.
TEST(KeptStat, FixtureTreesGiveThePlainPathsRows) {
    size_t trees = 0;
    for (const std::string &name : corvane::test::fixture_names()) {
        if (name.rfind("ext-processes-", 0) != 0) continue;
        trees++;
        for (const uint64_t processes : {uint64_t{0}, uint64_t{CORVANE_EXT_PROCESSES_WITHOUT_STATM}}) {
            const fixture_tree tree(name);
            const size_t before = open_descriptors();
            auto kept = open_processes(tree.root().c_str(), 4096, processes);
            auto plain = open_processes(tree.root().c_str(), 0, processes);
            auto forced = open_processes(tree.root().c_str(), 4096, processes);
            ASSERT_TRUE(kept && plain && forced);
            forced->kept.keep_on_any_filesystem();
            const size_t roots = open_descriptors();
            EXPECT_EQ(roots, before + 3) << name;
            for (int round = 0; round < 2; round++) {
                ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
                ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
                if (round == 0) {
                    EXPECT_EQ(open_descriptors(), roots) << name << ": nothing kept on tmpfs";
                }
                ASSERT_EQ(corvane_ext_sample(forced.get()), 0);
                EXPECT_GT(open_descriptors(), roots) << name << ": the forced handle keeps descriptors";
                const auto f = rows_of(forced.get()), b = rows_of(plain.get());
                ASSERT_EQ(f.size(), b.size()) << name;
                for (size_t i = 0; i < f.size(); i++)
                    expect_same_row(f[i], b[i], name + " kept, row " + std::to_string(i));
                const auto a = rows_of(kept.get());
                ASSERT_EQ(a.size(), b.size()) << name;
                for (size_t i = 0; i < a.size(); i++) expect_same_row(a[i], b[i], name + " row " + std::to_string(i));
                corvane_ext_processes sa{}, sb{};
                ASSERT_EQ(corvane_ext_get_processes(kept.get(), &sa, sizeof sa), 0);
                ASSERT_EQ(corvane_ext_get_processes(plain.get(), &sb, sizeof sb), 0);
                EXPECT_EQ(memcmp(&sa, &sb, sizeof sa), 0) << name;
                // 300 ends and its PID goes to another process; 45 is reaped.
                tree.write("proc/300/stat", "300 (again) S 1 300 300 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 999999 "
                                            "1000 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
                tree.remove("proc/45");
            }
        }
    }
    EXPECT_GT(trees, 0u);
}

// Rows of the same processes (PID and start alike) in two samples taken one
// after the other, by whichever path: the same process, and the later's CPU
// times not below the earlier's.
size_t compare_samples(const std::vector<corvane_ext_process> &earlier,
                       const std::vector<corvane_ext_process> &later, const char *order) {
    size_t compared = 0;
    for (const auto &a : earlier) {
        const corvane_ext_process *b = find(later, a.pid);
        if (b == nullptr || b->start_ticks != a.start_ticks || strcmp(a.name, b->name) != 0) continue;
        const std::string where = std::string(order) + ", PID " + std::to_string(a.pid) + " " + a.name;
        EXPECT_EQ(a.uid, b->uid) << where;
        EXPECT_EQ(a.present, b->present) << where;
        EXPECT_EQ(a.kernel_thread, b->kernel_thread) << where;
        // (Not the command line: a handle reads it when it first sees the
        // process, and an exec under the same name may fall between.)
        EXPECT_LE(a.user_seconds, b->user_seconds) << where;
        EXPECT_LE(a.system_seconds, b->system_seconds) << where;
        compared++;
    }
    return compared;
}

// This host under a storm of signals: the kept path and the plain path in
// turn, each sample checked against the other's next, and every row the kept
// handle gives holds two descriptors, its stat and its folder (all there
// are, within a large budget).
TEST(KeptStat, AgreesWithThePlainPathOnThisHostUnderSignals) {
    const size_t before = open_descriptors();
    auto kept = open_processes(nullptr, large_budget(), CORVANE_EXT_PROCESSES_WITHOUT_STATM);
    auto plain = open_processes(nullptr, 0, CORVANE_EXT_PROCESSES_WITHOUT_STATM);
    ASSERT_TRUE(kept && plain);
    const unsigned long signalled = corvane::test::signal_storm::delivered();
    size_t compared = 0;
    {
        const corvane::test::signal_storm storm;
        std::vector<corvane_ext_process> last_plain;
        for (int round = 0; round < 20; round++) {
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            const auto k = rows_of(kept.get());
            ASSERT_EQ(corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_PROCESSES), CORVANE_EXT_READ);
            expect_kept_descriptors(before, k.size(), large_budget(), "round " + std::to_string(round));
            if (!last_plain.empty()) compared += compare_samples(last_plain, k, "plain then kept");
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            last_plain = rows_of(plain.get());
            compared += compare_samples(k, last_plain, "kept then plain");
        }
    }
    EXPECT_GT(corvane::test::signal_storm::delivered(), signalled + 100) << "the storm did not reach the samples";
    EXPECT_GT(compared, 20u * 10);
    kept.reset();
    EXPECT_EQ(open_descriptors(), before + 1) << "closing the handle closes what it kept";
}

// A budget smaller than the processes: exactly that many kept, the rest by
// path, sample after sample. One too small for a folder and a stat each:
// from the second sample on, the stats alone.
TEST(KeptStat, BudgetIsNeverExceeded) {
    const size_t before = open_descriptors();
    auto small = open_processes(nullptr, 5);
    ASSERT_TRUE(small);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(corvane_ext_sample(small.get()), 0);
        ASSERT_GT(corvane_ext_process_count(small.get()), 5u);
        EXPECT_EQ(open_descriptors(), before + 1 + 5);
    }
    small.reset();
    auto plain = open_processes(nullptr, 0);
    ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
    const uint64_t processes = corvane_ext_process_count(plain.get()) + 50;  // some to spare
    plain.reset();
    auto one_each = open_processes(nullptr, processes * 3 / 2);
    ASSERT_TRUE(one_each);
    ASSERT_EQ(corvane_ext_sample(one_each.get()), 0);
    EXPECT_LE(open_descriptors(), before + 1 + processes * 3 / 2);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(corvane_ext_sample(one_each.get()), 0);
        EXPECT_EQ(open_descriptors(), before + 1 + corvane_ext_process_count(one_each.get()));
    }
}

// A process that ends: its descriptor is closed and it has no row; one that
// calls setuid after its stat was kept shows its new owner, as by path.
TEST(KeptStat, EndedProcessesGoAndOwnersFollowSetuid) {
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        if (write(done[1], &byte, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(go[0]);
    close(done[1]);
    const size_t before = open_descriptors();
    auto kept = open_processes(nullptr, large_budget());
    auto plain = open_processes(nullptr, 0);
    ASSERT_TRUE(kept && plain);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    EXPECT_EQ(row_of(rows_of(kept.get()), child).uid, geteuid());

    char byte = 1;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
    const uint64_t owner = geteuid() == 0 ? 65534 : geteuid();
    EXPECT_EQ(row_of(rows_of(kept.get()), child).uid, owner);
    EXPECT_EQ(row_of(rows_of(plain.get()), child).uid, owner);
    expect_kept_descriptors(before, corvane_ext_process_count(kept.get()), large_budget(), "with the child");

    corvane::test::end_child(child);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    EXPECT_EQ(find(rows_of(kept.get()), child), nullptr);
    expect_kept_descriptors(before, corvane_ext_process_count(kept.get()), large_budget(), "after its end");
    close(go[1]);
    close(done[0]);
    if (geteuid() != 0) GTEST_SKIP() << "the ended process was checked; setuid needs root";
}

// Threads of the kernel share one owner, looked at once a sample, not kept
// from an earlier one: after this process enters a new user namespace
// (where root is not mapped), every one shows the overflow uid on the kept
// path, as its folder by path does.
TEST(KeptStat, KernelThreadsOwnerFollowsTheReadersUserNamespace) {
    auto probe = open_processes(nullptr, 0);
    ASSERT_TRUE(probe);
    ASSERT_EQ(corvane_ext_sample(probe.get()), 0);
    size_t kernel_threads = 0;
    for (const corvane_ext_process &row : rows_of(probe.get())) kernel_threads += row.kernel_thread;
    if (kernel_threads < 2) GTEST_SKIP() << "fewer than two threads of the kernel in this PID namespace";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Codes: 10 open, 11 sample, 12 unshare, 13 an owner unlike its folder's, 14 none compared.
        auto kept = open_processes(nullptr, large_budget());
        if (!kept) _exit(10);
        for (int i = 0; i < 2; i++)
            if (corvane_ext_sample(kept.get()) != 0) _exit(11);
        if (unshare(CLONE_NEWUSER) != 0) _exit(12);
        if (corvane_ext_sample(kept.get()) != 0) _exit(11);
        size_t compared = 0;
        for (const corvane_ext_process &row : rows_of(kept.get())) {
            if (row.kernel_thread == 0) continue;
            struct stat folder {};
            if (stat(("/proc/" + std::to_string(row.pid)).c_str(), &folder) != 0) continue;  // ended
            if (row.uid != folder.st_uid || folder.st_uid == 0) _exit(13);
            compared++;
        }
        _exit(compared >= 2 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "no new user namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the codes in the child";
}

// In a PID namespace of its own: a process ends and the kernel gives its PID
// to another (ns_last_pid), between two samples. The kept descriptor reads
// ESRCH (its kept folder, of the old process, would show a stale owner), so
// the row is the new process, read by path and kept anew; the descriptors
// stay two a process.
TEST(KeptStat, PidGivenAgainInANewNamespaceIsTheNewProcess) {
    const int status = corvane::test::in_new_pid_namespace([] {
        auto fail = [](const char *what) {
            fprintf(stderr, "%s\n", what);
            return 1;
        };
        const size_t before = open_descriptors();
        auto kept = open_processes(nullptr, 100);
        auto plain = open_processes(nullptr, 0);
        if (!kept || !plain) return fail("cannot open the handles");
        const pid_t first = corvane::test::start_named_sleeper("first");
        if (first < 0) return fail("cannot start the first process");
        if (corvane_ext_sample(kept.get()) != 0) return fail("cannot sample");
        const auto seen = rows_of(kept.get());
        const corvane_ext_process *was = find(seen, first);
        if (was == nullptr || strcmp(was->name, "first") != 0) return fail("no row of the first process");
        const uint64_t first_start = was->start_ticks;
        if (open_descriptors() != before + 2 + 2 * 2) return fail("not two descriptors for each of 1 and the first");

        corvane::test::end_child(first);
        if (!corvane::test::give_pid_next(first)) return fail("cannot write ns_last_pid");
        const pid_t second = corvane::test::start_named_sleeper("second");
        if (second != first) return fail("the kernel did not give the PID again");
        if (corvane_ext_sample(kept.get()) != 0 || corvane_ext_sample(plain.get()) != 0) return fail("cannot sample");
        const auto k = rows_of(kept.get()), p = rows_of(plain.get());
        const corvane_ext_process *now = find(k, second);
        const corvane_ext_process *by_path = find(p, second);
        if (now == nullptr || by_path == nullptr) return fail("no row of the second process");
        if (strcmp(now->name, "second") != 0) return fail("the kept path read the first process again");
        if (now->start_ticks < first_start) return fail("the second process started before the first");
        if (k.size() != 2 || p.size() != 2) return fail("not two processes");
        expect_same_row(*now, *by_path, "the PID given again");
        if (::testing::Test::HasFailure()) return fail("the kept and the plain path differ");
        if (open_descriptors() != before + 2 + 2 * 2) return fail("the first process's descriptors were not closed");
        corvane::test::end_child(second);
        return 0;
    });
    if (status == corvane::test::k_no_namespace) GTEST_SKIP() << "a PID namespace needs root";
    EXPECT_EQ(status, 0) << "in the namespace (its message above)";
}

}  // namespace
