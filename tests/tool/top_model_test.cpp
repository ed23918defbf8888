// The process list of `corvane top` apart from the terminal: CPU shares
// between two refreshes (a PID given again is a new process), sort orders,
// the filter, the selection that stays on its process, and the text units
// and fitting the screens share.
#include "top_model.h"
#include "top_screen.h"

#include <corvane_ext.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using corvane::tool::top::column;
using corvane::tool::top::process_table;

// A copy of the processes fixture and a handle over it.
class TopTable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-top-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::copy(fs::path(CORVANE_FIXTURES) / "ext-processes-small-host", root_, fs::copy_options::recursive);
        corvane_ext_options options{};
        options.size = sizeof options;
        options.root = root_.c_str();
        options.families = CORVANE_EXT_PROCESSES;
        ASSERT_EQ(corvane_ext_open(&options, &handle_), 0);
    }
    void TearDown() override {
        corvane_ext_close(handle_);
        fs::remove_all(root_);
    }
    void write(const std::string &rel, const std::string &text) {
        std::ofstream(root_ + "/" + rel, std::ios::trunc) << text;
    }
    // A stat line of PID 300 with these CPU ticks and start.
    void stat_300(unsigned utime, unsigned start) {
        write("proc/300/stat", "300 (python3) R 1 300 300 0 -1 4194304 0 0 0 0 " + std::to_string(utime) +
                                   " 0 0 0 20 0 1 0 " + std::to_string(start) + " 1000 10 0\n");
    }
    void refresh(double elapsed) {
        ASSERT_EQ(corvane_ext_sample(handle_), 0);
        table.update(handle_, elapsed, 1ULL << 30, users_);
        table.arrange();
    }
    corvane::tool::top::process row(uint64_t pid) const {
        for (const auto &p : table.rows())
            if (p.pid == pid) return p;
        ADD_FAILURE() << "no row of " << pid;
        return {};
    }
    uint64_t selected_pid() const { return table.rows()[table.shown()[table.selected()]].pid; }
    std::vector<uint64_t> shown_pids() const {
        std::vector<uint64_t> pids;
        for (const size_t i : table.shown()) pids.push_back(table.rows()[i].pid);
        return pids;
    }

    process_table table;

private:
    std::string root_;
    corvane_ext *handle_ = nullptr;
    corvane::tool::top::user_names users_;
};

TEST_F(TopTable, CpuShareIsTheTimeGainedOverTheIntervalAndAnewForAPidGivenAgain) {
    stat_300(1000, 5000);
    refresh(0);
    EXPECT_EQ(row(300).cpu_percent, 0.0);  // nothing to compare with yet
    stat_300(1100, 5000);                    // one more second over two
    refresh(2.0);
    EXPECT_DOUBLE_EQ(row(300).cpu_percent, 50.0);
    EXPECT_EQ(row(1).cpu_percent, 0.0);  // the same ticks as before
    stat_300(90000, 7000);                // another process under the same PID
    refresh(2.0);
    EXPECT_EQ(row(300).cpu_percent, 0.0);
    stat_300(90050, 7000);
    refresh(1.0);
    EXPECT_DOUBLE_EQ(row(300).cpu_percent, 50.0);
    EXPECT_DOUBLE_EQ(row(300).cpu_seconds, 900.5);
}

TEST_F(TopTable, SortOrdersAreTotal) {
    stat_300(1000, 5000);
    refresh(0);
    table.set_sort(column::pid, false);
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{1, 2, 45, 300}));
    table.set_sort(column::pid, true);
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{300, 45, 2, 1}));
    table.set_sort(column::time, true);  // 300: 10 s; 1: 14.43 s; 45: 0.1 s; 2: 0.02 s
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{1, 300, 45, 2}));
    table.set_sort(column::cpu, true);  // all 0: by PID
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{1, 2, 45, 300}));
    table.step_sort(1);
    EXPECT_EQ(table.sort_column(), column::memory);
    EXPECT_TRUE(table.descending());
    table.step_sort(-2);
    EXPECT_EQ(table.sort_column(), column::nice);
}

TEST_F(TopTable, FilterMatchesCommandOrNameInAnyCase) {
    refresh(0);
    table.set_filter("SLEEP(1E9)");
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{300}));
    table.set_filter("kthread");  // no command line: its name
    table.arrange();
    EXPECT_EQ(shown_pids(), (std::vector<uint64_t>{2}));
    table.set_filter("nothing like it");
    table.arrange();
    EXPECT_TRUE(shown_pids().empty());
    EXPECT_EQ(table.selected(), 0u);
    table.set_filter("");
    table.arrange();
    EXPECT_EQ(shown_pids().size(), 4u);
}

TEST_F(TopTable, SelectionStaysOnItsProcess) {
    refresh(0);
    table.set_sort(column::pid, false);
    table.arrange();
    table.move_selection(2, 10);
    ASSERT_EQ(selected_pid(), 45u);
    for (const column c : {column::time, column::memory, column::command, column::pid}) {
        table.set_sort(c, true);
        table.arrange();
        EXPECT_EQ(selected_pid(), 45u);
    }
    refresh(1.0);
    EXPECT_EQ(selected_pid(), 45u);
    // It ends: the selection keeps its place in the list.
    const size_t place = table.selected();
    write("proc/45/stat", "");
    refresh(1.0);
    EXPECT_EQ(table.selected(), std::min(place, table.shown().size() - 1));
    table.select_end(true, 2);
    EXPECT_EQ(table.selected(), table.shown().size() - 1);
    EXPECT_EQ(table.first(), table.shown().size() - 2);
    table.select_end(false, 2);
    EXPECT_EQ(table.selected(), 0u);
    EXPECT_EQ(table.first(), 0u);
}

// Shares of the time between two samples of the cpu family, every mode;
// interrupts and soft interrupts together, guest time inside user time.
TEST(TopModes, SharesOfEveryMode) {
    corvane_ext_cpu_times a{}, b{};
    a.present = b.present = CORVANE_EXT_CPU_TIMES_USER | CORVANE_EXT_CPU_TIMES_NICE | CORVANE_EXT_CPU_TIMES_SYSTEM |
                            CORVANE_EXT_CPU_TIMES_IDLE | CORVANE_EXT_CPU_TIMES_IOWAIT | CORVANE_EXT_CPU_TIMES_IRQ |
                            CORVANE_EXT_CPU_TIMES_SOFTIRQ | CORVANE_EXT_CPU_TIMES_STEAL;
    a.core = b.core = 7;
    b.user = 3;
    b.nice = 1;
    b.system = 1;
    b.idle = 2;
    b.iowait = 1;
    b.irq = 0.5;
    b.softirq = 0.5;
    b.steal = 1;
    b.guest = 2;  // inside user already
    const auto m = corvane::tool::top::modes_between(a, b);
    EXPECT_DOUBLE_EQ(m.user, 0.3);
    EXPECT_DOUBLE_EQ(m.nice, 0.1);
    EXPECT_DOUBLE_EQ(m.system, 0.1);
    EXPECT_DOUBLE_EQ(m.iowait, 0.1);
    EXPECT_DOUBLE_EQ(m.irq, 0.1);
    EXPECT_DOUBLE_EQ(m.steal, 0.1);
    EXPECT_DOUBLE_EQ(m.busy(), 0.8);
    EXPECT_TRUE(m.have_nice && m.have_iowait && m.have_steal);
    // A counter that went back (a core off and on) adds nothing.
    std::swap(a, b);
    EXPECT_EQ(corvane::tool::top::modes_between(a, b).busy(), 0.0);
    // Cores are matched by number.
    std::vector<corvane_ext_cpu_times> before{a}, now{b, b};
    now[1].core = 8;
    std::vector<corvane::tool::top::cpu_modes> cores;
    corvane::tool::top::core_modes(before, now, cores);
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores[0].core, 7u);
    EXPECT_EQ(cores[1].core, 8u);
    EXPECT_EQ(cores[1].busy(), 0.0);
}

TEST(TopModes, MemoryAsHtopSplitsIt) {
    corvane_ext_memory m{};
    m.present = CORVANE_EXT_MEMORY_TOTAL | CORVANE_EXT_MEMORY_FREE | CORVANE_EXT_MEMORY_BUFFERS |
                CORVANE_EXT_MEMORY_CACHED | CORVANE_EXT_MEMORY_AVAILABLE;
    m.total = 1000;
    m.free = 100;
    m.buffers = 50;
    m.cached = 400;
    m.sreclaimable = 60;
    m.shmem = 10;
    m.available = 555;
    const auto s = corvane::tool::top::split_memory(m);
    EXPECT_EQ(s.cache, 450);
    EXPECT_EQ(s.used, 400);  // 1000 - 100 - 50 - 450
    EXPECT_EQ(s.available, 555);
    m.present &= ~CORVANE_EXT_MEMORY_AVAILABLE;  // before Linux 3.14
    EXPECT_EQ(corvane::tool::top::split_memory(m).available, 600);
}

TEST(TopText, CommandOfAKernelThreadIsItsNameInBrackets) {
    corvane::tool::top::process p;
    p.name = "kthreadd";
    std::string scratch;
    EXPECT_EQ(corvane::tool::top::command_text(p, scratch), "[kthreadd]");
    p.command_line = "/sbin/init splash";
    EXPECT_EQ(corvane::tool::top::command_text(p, scratch), "/sbin/init splash");
}

TEST(TopText, FitsColumnsAndShowsOnlyWhatATerminalCan) {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    struct case_ {
        std::string text;
        int columns;
        std::string fitted;
        int used;
    } cases[] = {
        {"corvane", 4, "corv", 4},
        {"corvane", 0, "", 0},
        {"a\tb\nc", 10, "a?b?c", 5},                       // control characters
        {"\xff\xfe" "ab", 10, "\xEF\xBF\xBD\xEF\xBF\xBD" "ab", 4},  // not UTF-8
        {"\xE6\x97\xA5\xE6\x9C\xAC", 3, "\xE6\x97\xA5", 2},  // wide: the second does not fit
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4, "\xE6\x97\xA5\xE6\x9C\xAC", 4},
    };
    for (const auto &c : cases) {
        int used = -1;
        EXPECT_EQ(corvane::tool::top::fit_text(c.text, c.columns, used), c.fitted) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
    setlocale(LC_ALL, "C");
}

TEST(TopText, Units) {
    using corvane::tool::top::cpu_time;
    using corvane::tool::top::human_bytes;
    EXPECT_EQ(human_bytes(0), "0B");
    EXPECT_EQ(human_bytes(1023), "1023B");
    EXPECT_EQ(human_bytes(1536), "1.5K");
    EXPECT_EQ(human_bytes(200.0 * (1 << 20)), "200M");
    EXPECT_EQ(human_bytes(3.5 * (1ULL << 30)), "3.5G");
    EXPECT_EQ(cpu_time(0), "0:00.00");
    EXPECT_EQ(cpu_time(754.56), "12:34.56");
    EXPECT_EQ(cpu_time(59.999), "1:00.00");
    EXPECT_EQ(cpu_time(10000.0 * 60), "166h");
}

// The units are written without printf; they round as printf does, ties
// and values next to them included.
TEST(TopText, UnitsRoundAsPrintfDoes) {
    using corvane::tool::top::cpu_time;
    using corvane::tool::top::human_bytes;
    auto reference_bytes = [](double bytes) {
        static const char *const units[] = {"B", "K", "M", "G", "T", "P", "E"};
        int unit = 0;
        while (bytes >= 1024.0 && unit < 6) {
            bytes /= 1024.0;
            unit++;
        }
        char text[512];
        snprintf(text, sizeof text, unit == 0 ? "%.0f%s" : (bytes < 99.95 ? "%.1f%s" : "%.0f%s"), bytes, units[unit]);
        return std::string(text);
    };
    std::vector<double> values = {0, 0.5, 1.5, 2.5, 1023.5, 1024, 99.95 * 1024, 0.05 * 1024, 0.15 * 1024,
                                  0.25 * 1024, 1023.95 * 1024, 1e300, -3, -0.0};
    for (int i = 0; i < 20000; i++) values.push_back(i * 0.05 * 1024 + (i % 3 - 1) * 1e-9);
    for (double k = 1; k < 1e19; k *= 1.37) values.push_back(k);
    for (const double v : values) EXPECT_EQ(human_bytes(v), reference_bytes(v)) << v;
    for (int i = 0; i < 20000; i++) {
        const double seconds = i * 0.005 + (i % 3 - 1) * 1e-7;
        const auto hundredths = static_cast<unsigned long long>(std::llround(seconds * 100.0));
        char text[64];
        snprintf(text, sizeof text, "%llu:%02llu.%02llu", hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
        EXPECT_EQ(cpu_time(seconds), text) << seconds;
    }
}

}  // namespace
