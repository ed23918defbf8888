// The cpu family: the parsers on texts, the family over fixture trees of
// each way a kernel gives frequencies, damaged files, and the real host
// against /proc/stat and psutil.
#include "ext/cpu.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "signal_storm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::ext::parse_cpuinfo;
using corvane::ext::parse_stat;
using corvane::ext::stat_figures;
using corvane::ext::table;
using corvane::test::fixture_tree;
using corvane::test::open_ext;

// Ten low bits, 0x3FF, one for each time column of a cpu line in the file's order, user first and
// guest_nice last. Rows hold their frequency bit in the same present word, so tests either mask
// with this to look at the times alone or compare unmasked to prove that no further bit is set.
constexpr uint64_t k_all_modes = (uint64_t{1} << 10) - 1;

// A cpu handle over root that reads each core's frequency too.
corvane::test::ext_handle open_with_frequency(const std::string &root) {
    auto options = corvane::test::ext_options(root.c_str(), CORVANE_EXT_CPU);
    options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
    return corvane::test::open_ext(options);
}

// The expected masks follow from how many numbers the "cpu" line holds: 4 give 0xF, 9 give 0x1FF,
// 10 give 0x3FF. 0x7F is one bit for each of intr, ctxt, btime, processes, procs_running,
// procs_blocked and softirq. A counter line with no number after its name, or with a word there,
// leaves its bit clear.
TEST(ParseStat, CoresModesAndCounters) {
    struct case_ {
        const char *text;
        bool has_total;
        uint64_t total_present;
        // Core numbers in row order, not row indexes: a file with cpu0 and cpu2 gives two rows,
        // and row 1 is core 2.
        std::vector<uint64_t> cores;
        uint64_t counters_present;
    };
    const case_ cases[] = {
        // every mode, cores with a hole, every counter
        {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\ncpu2 1 1 1 1 1 1 1 1 1 1\n"
         "intr 5 1 2\nctxt 6\nbtime 7\nprocesses 8\nprocs_running 9\nprocs_blocked 10\nsoftirq 11 0 0\n",
         true, k_all_modes, {0, 2}, 0x7F},
        // 2.6.24: no guest_nice; 2.6.10: four modes
        {"cpu 1 2 3 4 5 6 7 8 9\ncpu0 1 2 3 4 5 6 7 8 9\n", true, (1u << 9) - 1, {0}, 0},
        {"cpu 1 2 3 4\ncpu0 1 2 3 4\n", true, 0xF, {0}, 0},
        // names that are no core; a second "cpu" line does not count
        {"cpu 1 2 3 4\ncpux 1\ncpu1a 2\ncpu-1 3\ncpu 9 9 9 9 9 9 9 9 9 9\ncpu129 1\n", true, 0xF, {129}, 0},
        // no total
        {"cpu0 1 2 3 4\nctxt 5\n", false, 0, {0}, CORVANE_EXT_CPU_CONTEXT_SWITCHES},
        {"", false, 0, {}, 0},
        {"ctxt\nbtime x\n", false, 0, {}, 0},
    };
    for (const auto &c : cases) {
        // Fresh for each text, so that a presence bit or a row left by the case before cannot make
        // this one pass.
        stat_figures figures;
        table<corvane_ext_cpu_times> cores;
        // Parsing succeeds even for an empty text or one without a total. Only has_total tells the
        // two apart, so a caller has to look at it before it uses the total.
        ASSERT_TRUE(parse_stat(c.text, 100, figures, cores)) << c.text;
        EXPECT_EQ(figures.has_total, c.has_total) << c.text;
        EXPECT_EQ(figures.total.present, c.total_present) << c.text;
        // The sizes must match before the loop below indexes the expected cores with the parsed
        // table's count.
        ASSERT_EQ(cores.size(), c.cores.size()) << c.text;
        for (size_t i = 0; i < cores.size(); i++) EXPECT_EQ(cores[i].core, c.cores[i]) << c.text;
        EXPECT_EQ(figures.counters.present, c.counters_present) << c.text;
    }
}

TEST(ParseStat, TicksBecomeSecondsAndCountersKeepTheirValues) {
    stat_figures figures;
    table<corvane_ext_cpu_times> cores;
    // The second argument is ticks per second, here 250, so 25 ticks of iowait become 0.1 s.
    // Counters are not divided. The intr and softirq lines carry further numbers, of which only
    // the first, the sum, is taken. ctxt holds the largest 64-bit value and intr one beyond 32
    // bits, so a narrower type or a detour through double would show.
    ASSERT_TRUE(parse_stat("cpu  250 500 750 1000 25 50 75 100 125 150\nintr 99999999999 1 2\nctxt 18446744073709551615\n"
                           "btime 1718000000\nprocesses 45678\nprocs_running 3\nprocs_blocked 1\nsoftirq 17 1\n",
                           250, figures, cores));
    const corvane_ext_cpu_times &t = figures.total;
    EXPECT_EQ(t.user, 1.0);
    EXPECT_EQ(t.nice, 2.0);
    EXPECT_EQ(t.system, 3.0);
    EXPECT_EQ(t.idle, 4.0);
    // Exact equality holds because dividing 25 by 250 rounds once, to the same double as the
    // literal 0.1. Multiplying by a precomputed 1/250 would round twice and could miss it.
    EXPECT_EQ(t.iowait, 0.1);
    EXPECT_EQ(t.irq, 0.2);
    EXPECT_EQ(t.softirq, 0.3);
    EXPECT_EQ(t.steal, 0.4);
    EXPECT_EQ(t.guest, 0.5);
    EXPECT_EQ(t.guest_nice, 0.6);
    EXPECT_EQ(figures.counters.interrupts, 99999999999u);
    EXPECT_EQ(figures.counters.context_switches, UINT64_MAX);
    EXPECT_EQ(figures.counters.boot_time, 1718000000u);
    EXPECT_EQ(figures.counters.forks, 45678u);
    EXPECT_EQ(figures.counters.running, 3u);
    EXPECT_EQ(figures.counters.blocked, 1u);
    EXPECT_EQ(figures.counters.soft_interrupts, 17u);
}

TEST(ParseCpuinfo, FillsOnlyCoresWithoutAFrequency) {
    stat_figures figures;
    table<corvane_ext_cpu_times> cores;
    // The rows must exist before cpuinfo is parsed, since parse_cpuinfo only fills rows it is
    // given. Rows 0 to 3 are cores 0, 1, 5 and 7, so the index and the core number part from row 2
    // on.
    ASSERT_TRUE(parse_stat("cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu5 1 1 1 1\ncpu7 1 1 1 1\n", 100, figures, cores));
    // scaling_cur_freq is in kHz, so 3400000 becomes 3400 MHz. Core 0 now has its frequency, and
    // the 1200 in cpuinfo must not replace it.
    ASSERT_TRUE(corvane::ext::parse_scaling_cur_freq("3400000\n", cores[0]));
    // Processor 5 has no MHz line and must not take a neighbour's value. Processor 7 is written
    // with spaces for tabs and has no blank line after it, so the next "processor" line has to end
    // its block: it keeps 800.5 and not 100. Processor 9 has no row, and its value is dropped.
    parse_cpuinfo("processor\t: 0\ncpu MHz\t\t: 1200.000\n\nprocessor\t: 1\ncpu MHz\t\t: 2596.120\n\n"
                  "processor\t: 5\nmodel name\t: no MHz here\n\nprocessor : 7\ncpu MHz : 800.5\n"
                  "processor\t: 9\ncpu MHz\t\t: 100\n",
                  cores);
    EXPECT_EQ(cores[0].frequency_mhz, 3400.0);
    EXPECT_EQ(cores[0].frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUFREQ});
    EXPECT_EQ(cores[1].frequency_mhz, 2596.12);
    EXPECT_EQ(cores[1].frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUINFO});
    // A frequency that was not found shows as a clear bit with the value left at 0. A reader
    // should test the bit, not the value.
    EXPECT_EQ(cores[2].present & CORVANE_EXT_CPU_TIMES_FREQUENCY, 0u);
    EXPECT_EQ(cores[2].frequency_mhz, 0.0);
    EXPECT_EQ(cores[3].frequency_mhz, 800.5);

    // Empty, negative and non-numeric texts are refused, and the row stays untouched. That leaves
    // it open for cpuinfo to fill afterwards.
    for (const char *text : {"", "-1\n", "<unknown>\n", "x"}) {
        corvane_ext_cpu_times core{};
        EXPECT_FALSE(corvane::ext::parse_scaling_cur_freq(text, core)) << text;
        EXPECT_EQ(core.present, 0u) << text;
    }
}

// cpuinfo's "cpu MHz" is proved constant only where every block's flags say
// the kernel shows cpu_khz: no "aperfmperf", a TSC of known frequency, one
// value in all blocks, the flags read whole.
TEST(ConstantCpuinfoClock, ProvedOnlyByEveryBlocksFlags) {
    const std::string known = "flags\t\t: fpu tsc constant_tsc tsc_known_freq hypervisor\n";
    // An empty flags argument leaves just the blank line that ends the block, which makes the
    // block without flags. MHz is passed as text, so the cases decide how it is written.
    const auto block = [](int n, const std::string &mhz, const std::string &flags) {
        return "processor\t: " + std::to_string(n) + "\ncpu MHz\t\t: " + mhz + "\n" + flags + "\n";
    };
    const struct {
        const char *what;
        std::string text;
        // 0 stands for "not proved"; any other result is the one value that all blocks share.
        double mhz;
    } cases[] = {
        {"two proved blocks", block(0, "2596.120", known) + block(1, "2596.120", known), 2596.12},
        {"tsc_known_freq last", block(0, "1000", "flags\t: fpu tsc_known_freq\n"), 1000},
        {"APERF/MPERF on one core", block(0, "2596.120", known) +
                                        block(1, "2596.120", "flags : tsc aperfmperf tsc_known_freq\n"), 0},
        {"TSC calibrated at boot", block(0, "2596.120", "flags\t\t: fpu tsc constant_tsc\n"), 0},
        {"values differ", block(0, "2596.120", known) + block(1, "2601.5", known), 0},
        {"a block without flags", block(0, "2596.120", known) + block(1, "2596.120", ""), 0},
        {"a block without MHz", block(0, "2596.120", known) + "processor\t: 1\n" + known + "\n", 0},
        {"no blocks", known, 0},
        {"a longer word only", block(0, "900", "flags\t: xtsc_known_freq tsc_known_frequency\n"), 0},
        {"aperfmperf inside a word", block(0, "900", "flags\t: noaperfmperf tsc_known_freq\n"), 900},
        {"flags longer than read", block(0, "900", "flags\t: tsc_known_freq " + std::string(5000, 'x') + "\n"), 0},
        {"empty", "", 0},
    };
    // The flags have to match as whole words: xtsc_known_freq and tsc_known_frequency prove
    // nothing, and noaperfmperf rules nothing out. A flags line longer than what is read counts as
    // unproved even though tsc_known_freq stands at its start, because an aperfmperf further on
    // would go unseen.
    for (const auto &c : cases)
        EXPECT_EQ(corvane::ext::constant_cpuinfo_mhz(c.text.c_str()), c.mhz) << c.what;
}

// What one core's row should say. With the source NONE the value must be 0 as well.
struct frequency {
    uint64_t core;
    corvane_ext_frequency_source source;
    double mhz;
};

// Goes through the same count and getter functions that a user of the library calls, so the tests
// see the rows in the order the handle hands them out.
std::vector<corvane_ext_cpu_times> cores_of(corvane_ext *handle) {
    return corvane::test::rows_of(handle, corvane_ext_cpu_core_count, corvane_ext_get_cpu_core);
}

// The frequency comes from cpufreq, else cpuinfo, else nowhere: never a
// value that was not read.
TEST(CpuFamily, FrequencyFromEachSourceOrNone) {
    using S = corvane_ext_frequency_source;
    struct case_ {
        const char *fixture;
        std::vector<frequency> expected;
    } cases[] = {
        {"ext-cpu-cpufreq",
         {{0, CORVANE_EXT_FREQUENCY_CPUFREQ, 3400}, {1, CORVANE_EXT_FREQUENCY_CPUFREQ, 800},
          {2, CORVANE_EXT_FREQUENCY_CPUFREQ, 2100}, {3, CORVANE_EXT_FREQUENCY_CPUFREQ, 3999.999}}},
        {"ext-cpu-cpuinfo-only", {{0, CORVANE_EXT_FREQUENCY_CPUINFO, 2596.12}, {1, CORVANE_EXT_FREQUENCY_CPUINFO, 2601.5}}},
        {"ext-cpu-no-frequency", {{0, CORVANE_EXT_FREQUENCY_NONE, 0}, {1, CORVANE_EXT_FREQUENCY_NONE, 0}}},
    };
    for (const auto &c : cases) {
        // Declared before the handle, so it is destroyed after it and the files outlive whatever
        // the handle may hold open on them.
        const fixture_tree tree(c.fixture);
        auto handle = open_with_frequency(tree.root());
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        // A sample returns 0 even when a family could not be read, as the damaged-file test below
        // shows, so the family's own status has to be checked as well.
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CPU), CORVANE_EXT_READ) << c.fixture;
        const auto cores = cores_of(handle.get());
        ASSERT_EQ(cores.size(), c.expected.size()) << c.fixture;
        for (size_t i = 0; i < cores.size(); i++) {
            EXPECT_EQ(cores[i].core, c.expected[i].core) << c.fixture;
            EXPECT_EQ(cores[i].frequency_source, uint64_t{c.expected[i].source}) << c.fixture << " core " << i;
            EXPECT_EQ(cores[i].frequency_mhz, c.expected[i].mhz) << c.fixture << " core " << i;
            // S{} is the enumerator with the value zero and stands for NONE here, so this check
            // relies on CORVANE_EXT_FREQUENCY_NONE being 0. The bit must be set exactly when there
            // is a source.
            EXPECT_EQ((cores[i].present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0, c.expected[i].source != S{})
                << c.fixture;
            EXPECT_EQ(cores[i].present & k_all_modes, k_all_modes) << c.fixture;
        }
        corvane_ext_cpu_times total{};
        ASSERT_EQ(corvane_ext_get_cpu_total(handle.get(), &total, sizeof total), 0);
        // Compared without a mask, so a frequency bit set in the total by mistake would fail here.
        EXPECT_EQ(total.present, k_all_modes) << "no frequency in the total";
        corvane_ext_cpu counters{};
        ASSERT_EQ(corvane_ext_get_cpu(handle.get(), &counters, sizeof counters), 0);
        EXPECT_EQ(counters.present, 0x7Fu);
        // The same numbers are expected from all three trees: their stat files must agree on these
        // counters, and one changed in a single fixture fails only there.
        EXPECT_EQ(counters.context_switches, 18234567u);
        EXPECT_EQ(counters.interrupts, 48213695u);
        EXPECT_EQ(counters.running, 3u);
        EXPECT_EQ(counters.blocked, 1u);
    }
}

// Without the frequency asked for, no core has one, though both sources
// are there; a cpu bit this library does not know is refused.
TEST(CpuFamily, FrequencyOnlyWhenAsked) {
    for (const char *fixture : {"ext-cpu-cpufreq", "ext-cpu-cpuinfo-only"}) {
        const fixture_tree tree(fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_CPU);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        const auto cores = cores_of(handle.get());
        ASSERT_FALSE(cores.empty()) << fixture;
        for (const corvane_ext_cpu_times &core : cores) {
            // An unmasked comparison: the ten times and nothing else, so a frequency bit that
            // slips in is caught even if its value is 0.
            EXPECT_EQ(core.present, k_all_modes) << fixture << " core " << core.core;
            EXPECT_EQ(core.frequency_mhz, 0.0) << fixture;
            EXPECT_EQ(core.frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_NONE}) << fixture;
        }
    }
    const fixture_tree tree("ext-cpu-cpufreq");
    auto options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_CPU);
    // The shift gives the bit just above READ_CPUFREQ, which works as an unknown bit only while
    // READ_CPUFREQ is the highest one defined. A new option bit there means this line must move up
    // too.
    options.cpu = CORVANE_EXT_CPU_READ_CPUFREQ << 1;
    int rc = 0;
    // The refusal comes at open, with no handle and a negated errno in rc, and not later as a
    // failed sample.
    EXPECT_FALSE(corvane::test::open_ext(options, &rc));
    EXPECT_EQ(rc, -EINVAL);
}

// Asked for cpufreq alone, cores without it have no frequency, though
// /proc/cpuinfo has one; with the frequency asked for too, cpuinfo's
// value comes back.
TEST(CpuFamily, CpufreqAloneNeverReadsCpuinfo) {
    struct case_ {
        uint64_t bits;
        // In this fixture even cores have cpufreq, so only the odd ones can tell the two option
        // sets apart. They get NONE where cpuinfo is left out and CPUINFO where both bits are set.
        uint64_t odd_source;  // cores without cpufreq
    } cases[] = {
        {CORVANE_EXT_CPU_READ_CPUFREQ, CORVANE_EXT_FREQUENCY_NONE},
        {CORVANE_EXT_CPU_READ_CPUFREQ | CORVANE_EXT_CPU_READ_FREQUENCY, CORVANE_EXT_FREQUENCY_CPUINFO},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-cpu-holes-beyond-128");
        auto options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_CPU);
        options.cpu = c.bits;
        auto handle = corvane::test::open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CPU), CORVANE_EXT_READ);
        const auto cores = cores_of(handle.get());
        ASSERT_EQ(cores.size(), 197u);
        for (const corvane_ext_cpu_times &core : cores) {
            const uint64_t source = core.core % 2 == 0 ? uint64_t{CORVANE_EXT_FREQUENCY_CPUFREQ} : c.odd_source;
            EXPECT_EQ(core.frequency_source, source) << c.bits << " core " << core.core;
            EXPECT_EQ((core.present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0, source != CORVANE_EXT_FREQUENCY_NONE);
            if (source == CORVANE_EXT_FREQUENCY_NONE) {
                EXPECT_EQ(core.frequency_mhz, 0.0);
            }
        }
    }
    // Here no core has cpufreq at all. The family must still count as read: a missing frequency is
    // not a failure, and the times stay valid without it.
    const fixture_tree tree("ext-cpu-cpuinfo-only");
    auto options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_CPU);
    options.cpu = CORVANE_EXT_CPU_READ_CPUFREQ;
    auto handle = corvane::test::open_ext(options);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CPU), CORVANE_EXT_READ);
    for (const corvane_ext_cpu_times &core : cores_of(handle.get()))
        EXPECT_EQ(core.present & CORVANE_EXT_CPU_TIMES_FREQUENCY, 0u) << core.core;
}

// 197 cores numbered up to 198 with gaps at 3, 130 and 199; even cores
// have cpufreq, odd ones take cpuinfo's value; nine modes (no guest_nice).
TEST(CpuFamily, CoresBeyond128WithGapsAndMixedSources) {
    const fixture_tree tree("ext-cpu-holes-beyond-128");
    auto handle = open_with_frequency(tree.root());
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto cores = cores_of(handle.get());
    ASSERT_EQ(cores.size(), 197u);
    size_t i = 0;
    // i moves only for cores that exist, so the row falls behind the number at each gap: core 2 is
    // row 2, core 4 is row 3, core 129 is row 128 and core 131 is row 129. 200 numbers less 3 gaps
    // make the 197 rows.
    for (uint64_t n = 0; n < 200; n++) {
        if (n == 3 || n == 130 || n == 199) continue;
        const corvane_ext_cpu_times &core = cores[i++];
        ASSERT_EQ(core.core, n);
        // The fixture gives core n 100 + n user ticks. The divisor is the host's own tick rate,
        // because that is what the family uses: at 100 ticks a second core 5 has 1.05 s.
        EXPECT_EQ(core.user, static_cast<double>(100 + n) / static_cast<double>(sysconf(_SC_CLK_TCK)));
        EXPECT_EQ(core.present & k_all_modes, (uint64_t{1} << 9) - 1);
        if (n % 2 == 0) {
            EXPECT_EQ(core.frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUFREQ}) << n;
            // Each source has its own base, so a value shows both where it came from and which
            // core it belongs to: core 2 must read 1002 from cpufreq and core 1 must read 2001.5
            // from cpuinfo.
            EXPECT_EQ(core.frequency_mhz, 1000.0 + static_cast<double>(n)) << n;
        } else {
            EXPECT_EQ(core.frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUINFO}) << n;
            EXPECT_EQ(core.frequency_mhz, 2000.5 + static_cast<double>(n)) << n;
        }
    }
    corvane_ext_cpu_times row{};
    // The getter takes a row index, not a core number. Rows 0 to 196 exist, so 197 is the first
    // one out of range, although a core numbered 197 is there as row 195.
    EXPECT_EQ(corvane_ext_get_cpu_core(handle.get(), 197, &row, sizeof row), -ERANGE);
}

TEST(CpuFamily, DamagedStatIsUnreadableNotZero) {
    struct case_ {
        const char *what;
        // Plain function pointers are enough because the lambdas capture nothing; each gets the
        // tree of its own case to damage.
        void (*damage)(const fixture_tree &);
        const char *reason;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc/stat"); }, strerror(ENOENT)},
        {"a directory", [](const fixture_tree &t) { t.remove("proc/stat"); t.mkdir("proc/stat"); }, strerror(EISDIR)},
        {"empty", [](const fixture_tree &t) { t.write("proc/stat", ""); }, "no cpu line in it"},
        {"cores only", [](const fixture_tree &t) { t.write("proc/stat", "cpu0 1 2 3 4\n"); }, "no cpu line in it"},
        {"binary", [](const fixture_tree &t) { t.write("proc/stat", std::string("\0\x01\x02", 3)); },
         "no cpu line in it"},
    };
    // A text with only a cpu0 line counts as damaged too: parse_stat accepts it, but without the
    // total line the family is unreadable. The binary text is built with an explicit length of 3,
    // since its first byte is NUL and would otherwise end the string at once.
    for (const auto &c : cases) {
        const fixture_tree tree("ext-cpu-cpufreq");
        auto handle = open_ext(tree.root(), CORVANE_EXT_CPU);
        ASSERT_TRUE(handle);
        // The damage is done after the handle is open, so it is the sample that meets it and has
        // to report it.
        c.damage(tree);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CPU), CORVANE_EXT_UNREADABLE) << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_CPU)),
                  tree.root() + "/proc/stat: " + c.reason);
        corvane_ext_cpu_times total{};
        // An unreadable family answers with an error and not with a row of zeros, which a caller
        // could take for an idle machine. The core count below is 0 even in the case whose file
        // does hold a core line.
        EXPECT_EQ(corvane_ext_get_cpu_total(handle.get(), &total, sizeof total), -ENODATA) << c.what;
        EXPECT_EQ(corvane_ext_cpu_core_count(handle.get()), 0u) << c.what;
    }
}

// ------------------------------------------------------------- real host

struct stat_text {
    std::map<std::string, std::vector<uint64_t>> lines;  // first word: the numbers after it
};

stat_text host_stat() {
    stat_text s;
    std::istringstream in(corvane::test::read_text("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        std::vector<uint64_t> &numbers = s.lines[name];
        // At most ten numbers are kept, as many as there are modes. That bounds the cpu lines for
        // check_times and cuts the long intr and softirq lines, of which only the first number is
        // used. The size is tested before the read, and a word that is no number ends the line.
        for (uint64_t v; numbers.size() < 10 && words >> v;) numbers.push_back(v);
    }
    return s;
}

// The small margin absorbs rounding in the conversion from ticks to seconds; it is far below one
// tick.
void expect_between(double got, double low, double high, const std::string &what) {
    EXPECT_GE(got, low - 1e-9) << what;
    EXPECT_LE(got, high + 1e-9) << what;
}

// Times and counters lie between the file read just before and just after;
// the cores are those of the file, in its order.
TEST(CpuFamily, AgreesWithThisHostsProcStat) {
    auto handle = open_ext("/", CORVANE_EXT_CPU);
    ASSERT_TRUE(handle);
    // The order before, sample, after is what makes the bounds hold: a value that only grows
    // cannot be below the first read or above the second.
    const stat_text before = host_stat();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const stat_text after = host_stat();
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_CPU), CORVANE_EXT_READ);
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto check_times = [&](const corvane_ext_cpu_times &t, const std::string &name) {
        // The order must be that of the columns in /proc/stat and of the low bits of present,
        // since index i is used for all three.
        const double *fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal,
                                  &t.guest, &t.guest_nice};
        // at() throws when a core's line is missing from one of the reads, so a core that came or
        // went ends the test instead of being compared with nothing.
        const auto &b = before.lines.at(name);
        const auto &a = after.lines.at(name);
        // The kernel decides how many columns there are: 9 of them require 0x1FF, 10 require
        // k_all_modes.
        EXPECT_EQ(t.present & k_all_modes, (uint64_t{1} << b.size()) - 1) << name;
        for (size_t i = 0; i < b.size(); i++) {
            // iowait may go back a little on a busy host (the kernel's note in proc(5))
            const double slack = i == 4 ? 1.0 : 0.0;
            expect_between(*fields[i], static_cast<double>(b[i]) / hz - slack, static_cast<double>(a[i]) / hz + slack,
                           name + " mode " + std::to_string(i));
        }
    };
    corvane_ext_cpu_times total{};
    ASSERT_EQ(corvane_ext_get_cpu_total(handle.get(), &total, sizeof total), 0);
    check_times(total, "cpu");
    std::vector<std::string> core_names;
    {
        // The file is read again for its order, because the map in stat_text sorts names as text
        // and would put cpu10 before cpu2. The character after "cpu" tells a core from the total,
        // whose name is followed by a space.
        std::istringstream in(corvane::test::read_text("/proc/stat"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("cpu", 0) == 0 && line[3] != ' ') core_names.push_back(line.substr(0, line.find(' ')));
    }
    const auto cores = cores_of(handle.get());
    ASSERT_EQ(cores.size(), core_names.size());
    for (size_t i = 0; i < cores.size(); i++) {
        EXPECT_EQ("cpu" + std::to_string(cores[i].core), core_names[i]);
        check_times(cores[i], core_names[i]);
    }
    corvane_ext_cpu counters{};
    ASSERT_EQ(corvane_ext_get_cpu(handle.get(), &counters, sizeof counters), 0);
    EXPECT_EQ(counters.present, 0x7Fu);
    // Only counters that grow can be held between two reads. The numbers of running and blocked
    // tasks go up and down, so running gets just a lower bound below and blocked is not compared.
    const std::pair<const char *, uint64_t> monotonic[] = {{"ctxt", counters.context_switches},
                                                           {"intr", counters.interrupts},
                                                           {"softirq", counters.soft_interrupts},
                                                           {"processes", counters.forks}};
    for (const auto &[name, value] : monotonic) {
        EXPECT_GE(value, before.lines.at(name)[0]) << name;
        EXPECT_LE(value, after.lines.at(name)[0]) << name;
    }
    EXPECT_EQ(counters.boot_time, before.lines.at("btime")[0]);
    EXPECT_GE(counters.running, 1u);  // this test
}

// Where the host has cpufreq the frequency is from there, else from
// cpuinfo, else none; the value lies near what the file says (clocks move
// between two reads, so by a quarter at most).
TEST(CpuFamily, FrequencyAgreesWithThisHost) {
    auto handle = open_with_frequency("/");
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    std::map<uint64_t, double> cpuinfo;
    {
        std::istringstream in(corvane::test::read_text("/proc/cpuinfo"));
        // -1 means that no processor line has been seen yet. A MHz line belongs to the last
        // processor line above it and is skipped when there is none.
        long processor = -1;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("processor", 0) == 0) processor = std::stol(line.substr(line.find(':') + 1));
            if (line.rfind("cpu MHz", 0) == 0 && processor >= 0)
                cpuinfo[static_cast<uint64_t>(processor)] = std::stod(line.substr(line.find(':') + 1));
        }
    }
    for (const auto &core : cores_of(handle.get())) {
        const std::string cpufreq =
            corvane::test::read_text("/sys/devices/system/cpu/cpu" + std::to_string(core.core) + "/cpufreq/scaling_cur_freq");
        double expected = 0;
        uint64_t source = CORVANE_EXT_FREQUENCY_NONE;
        // An empty text is taken as no cpufreq for this core, and then cpuinfo is tried, in the
        // same order as the family does it.
        if (!cpufreq.empty()) {
            expected = std::stod(cpufreq) / 1000;
            source = CORVANE_EXT_FREQUENCY_CPUFREQ;
        } else if (cpuinfo.count(core.core) != 0) {
            expected = cpuinfo[core.core];
            source = CORVANE_EXT_FREQUENCY_CPUINFO;
        }
        EXPECT_EQ(core.frequency_source, source) << core.core;
        // The tolerance scales with the expected value: 2400 MHz allows 1800 to 3000. With no
        // source both are 0, so the core must then report exactly 0.
        EXPECT_NEAR(core.frequency_mhz, expected, expected / 4) << core.core;
    }
}

// A handle that keeps state reads cpuinfo once only where its flags prove
// the clock constant (the fixture's changed MHz is then not read again, as
// a kernel would never change it); where they do not, or where the handle
// keeps nothing, every sample reads it; a core that gains cpufreq takes
// cpufreq's value.
TEST(CpuFamily, CpuinfoReadOnceOnlyWhereItsClockIsConstant) {
    const std::string proving = "flags\t\t: fpu tsc tsc_known_freq\n";
    // Carries tsc_known_freq as well, so that aperfmperf alone is what rules the clock out as
    // constant.
    const std::string varying = "flags\t\t: fpu tsc aperfmperf tsc_known_freq\n";
    const struct {
        const char *what;
        // A reference to one of the two strings above, which live as long as the table does.
        const std::string &flags;
        // The budget of kept descriptors; 0 makes a handle that keeps nothing from one sample to
        // the next.
        uint64_t kept;
        double second_mhz;  // after cpuinfo says 1800
    } cases[] = {
        {"constant, kept", proving, 64, 2400},
        {"constant, nothing kept", proving, 0, 1800},
        {"APERF/MPERF, kept", varying, 64, 1800},
    };
    for (const auto &c : cases) {
        const fixture_tree tree;
        tree.write("proc/stat", "cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
        const auto cpuinfo = [&](const char *mhz) {
            return "processor\t: 0\ncpu MHz\t\t: " + std::string(mhz) + "\n" + c.flags + "\nprocessor\t: 1\ncpu MHz\t\t: " +
                   mhz + "\n" + c.flags + "\n";
        };
        tree.write("proc/cpuinfo", cpuinfo("2400"));
        auto options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_CPU);
        options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
        options.kept_descriptors = c.kept;
        auto handle = corvane::test::open_ext(options);
        ASSERT_TRUE(handle);
        handle->kept.keep_on_any_filesystem();  // the fixture stands for procfs
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        for (const auto &core : cores_of(handle.get())) EXPECT_EQ(core.frequency_mhz, 2400.0) << c.what;
        // The new value tells a kept clock from one read again: 2400 can now only come from the
        // first sample, 1800 only from a fresh read.
        tree.write("proc/cpuinfo", cpuinfo("1800"));
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        for (const auto &core : cores_of(handle.get())) {
            EXPECT_EQ(core.frequency_mhz, c.second_mhz) << c.what << " core " << core.core;
            EXPECT_EQ(core.frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUINFO}) << c.what;
        }
        // The file appears after two samples, so a handle that holds on to cpuinfo's clock must
        // still look for cpufreq. Core 1 moves to 3100 MHz, while core 0 stays at the value of the
        // second sample.
        tree.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3100000\n");
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        const auto cores = cores_of(handle.get());
        ASSERT_EQ(cores.size(), 2u);
        EXPECT_EQ(cores[0].frequency_mhz, c.second_mhz) << c.what;
        EXPECT_EQ(cores[1].frequency_mhz, 3100.0) << c.what;
        EXPECT_EQ(cores[1].frequency_source, uint64_t{CORVANE_EXT_FREQUENCY_CPUFREQ}) << c.what;
    }
}

// Each core's cpufreq file kept open gives what the plain path reads, over
// the fixture trees with cpufreq as their clocks move (files rewritten in
// place) and a core goes offline and back; budgets too small for every
// core read the rest by path. (A policy removed answers ENODEV on sysfs,
// which a file on tmpfs does not: the loop-device test covers that rule.)
TEST(CpuFamily, KeptCpufreqGivesThePlainPathsClocks) {
    // Puts number, source and clock of every core into one string, so a single comparison covers
    // the whole set, and a core that went offline changes the text too.
    const auto frequencies = [](corvane_ext *handle) {
        std::string text;
        for (const auto &core : cores_of(handle))
            text += std::to_string(core.core) + ":" + std::to_string(core.frequency_source) + ":" +
                    std::to_string(core.frequency_mhz) + " ";
        return text;
    };
    for (const char *fixture : {"ext-cpu-cpufreq", "ext-cpu-holes-beyond-128"}) {
        // A budget of 2 is below the number of cores with cpufreq in either tree, so some files
        // are kept and the rest are read by path. 4096 leaves room for all of them.
        for (const uint64_t budget : {uint64_t{2}, uint64_t{4096}}) {
            SCOPED_TRACE(std::string(fixture) + " budget " + std::to_string(budget));
            const fixture_tree tree(fixture);
            const std::string stat = corvane::test::read_text(tree.path("proc/stat"));
            const auto open = [&](uint64_t kept) {
                auto options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_CPU);
                options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
                options.kept_descriptors = kept;
                auto handle = corvane::test::open_ext(options);
                // Open may fail, so the handle is tested before it is used; the ASSERT on both
                // handles below then reports it.
                if (handle) handle->kept.keep_on_any_filesystem();
                return handle;
            };
            auto plain = open(0);
            auto kept = open(budget);
            ASSERT_TRUE(plain && kept);
            std::vector<std::string> files;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.path("sys")))
                if (entry.path().filename() == "scaling_cur_freq") files.push_back(entry.path().string());
            ASSERT_FALSE(files.empty());
            // The steps run in this order on one tree, and each starts from what the last one
            // left. After "and back" the stat file is the original again, but the clocks stay
            // moved.
            const std::pair<const char *, std::function<void()>> steps[] = {
                {"as it is", [] {}},
                {"clocks moved",
                 [&] {
                     // Truncating rewrites the same file, so a descriptor already open on it sees
                     // the new text. The temporary stream is closed at the end of the statement,
                     // so the text is out before the sample. Each file gets its own clock, 1000
                     // MHz, 1001 MHz and so on. The directory walk has no fixed order, so the
                     // plain handle, not a table, says which core has which.
                     for (size_t i = 0; i < files.size(); i++)
                         std::ofstream(files[i], std::ios::trunc) << 1000000 + 1000 * i << "\n";
                 }},
                {"the first core offline",
                 [&] {
                     std::string fewer;
                     std::istringstream in(stat);
                     // The space in "cpu0 " keeps the match to that one core; the total line and
                     // the other cores stay.
                     for (std::string line; std::getline(in, line);)
                         if (line.rfind("cpu0 ", 0) != 0) fewer += line + "\n";
                     tree.write("proc/stat", fewer);
                 }},
                {"and back", [&] { tree.write("proc/stat", stat); }},
            };
            for (const auto &[what, change] : steps) {
                SCOPED_TRACE(what);
                change();
                ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
                ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
                EXPECT_EQ(frequencies(kept.get()), frequencies(plain.get()));
                // Holds after every step, so a core that leaves and comes back must not push the
                // handle over its budget.
                EXPECT_LE(kept->kept.used(), budget);
            }
            // Without this check a handle that kept nothing would pass every comparison above,
            // since it would simply read by path as the plain one does.
            EXPECT_GT(kept->kept.used(), 0u) << "nothing kept";
        }
    }
}

// This host's cpuinfo through a handle that keeps state gives what a handle
// that keeps nothing reads each time, sample after sample, while the
// sampling thread is signalled.
TEST(CpuFamily, KeptFrequencyIsThisHostsUnderSignals) {
    const auto open = [](uint64_t kept) {
        auto options = corvane::test::ext_options("/", CORVANE_EXT_CPU);
        options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
        options.kept_descriptors = kept;
        return corvane::test::open_ext(options);
    };
    auto plain = open(0);
    auto kept = open(4096);
    ASSERT_TRUE(plain && kept);
    // cpufreq's and APERF/MPERF's clocks move between two reads; cpu_khz does not
    const bool clock_constant =
        corvane::ext::constant_cpuinfo_mhz(corvane::test::read_text("/proc/cpuinfo").c_str()) != 0;
    // Lives to the end of the test, so it covers every sample of the loop. It starts only after
    // both handles are open and the host's cpuinfo has been read.
    const corvane::test::signal_storm storm;
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
        ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
        const auto kept_cores = cores_of(kept.get());
        const auto plain_cores = cores_of(plain.get());
        ASSERT_EQ(kept_cores.size(), plain_cores.size());
        for (size_t c = 0; c < kept_cores.size(); c++) {
            EXPECT_EQ(kept_cores[c].frequency_source, plain_cores[c].frequency_source) << kept_cores[c].core;
            // The source must agree for every core, but the value is compared only where it comes
            // from cpuinfo and the flags prove it constant. Elsewhere the two handles read at
            // different moments and may rightly differ.
            if (plain_cores[c].frequency_source != CORVANE_EXT_FREQUENCY_CPUINFO || !clock_constant) continue;
            EXPECT_EQ(kept_cores[c].frequency_mhz, plain_cores[c].frequency_mhz) << kept_cores[c].core;
        }
    }
}

// psutil's cpu_times, cpu_stats and boot_time, taken just before and just
// after the sample.
TEST(CpuFamily, AgreesWithPsutil) {
    // Every line is padded with zeros to ten numbers. The order is the total, one line per core,
    // the stats and last the boot time; the indexes further down rely on it.
    const std::string code =
        "import psutil\n"
        "for t in [psutil.cpu_times()] + psutil.cpu_times(percpu=True):\n"
        "    print(t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal, t.guest, t.guest_nice)\n"
        "s = psutil.cpu_stats()\n"
        "print(s.ctx_switches, s.interrupts, s.soft_interrupts, 0, 0, 0, 0, 0, 0, 0)\n"
        "print(psutil.boot_time(), 0, 0, 0, 0, 0, 0, 0, 0, 0)\n";
    // Returns nothing because ASSERT_TRUE needs a void function. A failure leaves only this
    // lambda, with rows unchanged.
    auto numbers = [&](std::vector<std::vector<double>> &rows) {
        std::vector<std::string> lines;
        ASSERT_TRUE(corvane::test::python_lines(code, lines)) << "psutil of /usr/bin/python3";
        rows.clear();
        for (const auto &line : lines) {
            std::istringstream in(line);
            std::vector<double> row;
            for (double v; in >> v;) row.push_back(v);
            rows.push_back(row);
        }
    };
    auto handle = open_ext("/", CORVANE_EXT_CPU);
    ASSERT_TRUE(handle);
    std::vector<std::vector<double>> before, after;
    numbers(before);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    numbers(after);
    // Row 0 is the total and the cores follow, in the same order as the Python code prints them,
    // so row r can be held against line r.
    std::vector<corvane_ext_cpu_times> rows(1);
    ASSERT_EQ(corvane_ext_get_cpu_total(handle.get(), &rows[0], sizeof rows[0]), 0);
    for (const auto &core : cores_of(handle.get())) rows.push_back(core);
    // The two further lines are the stats and the boot time: a host with 8 cores has 9 rows here
    // and 11 lines from psutil.
    ASSERT_EQ(before.size(), rows.size() + 2);
    for (size_t r = 0; r < rows.size(); r++) {
        const corvane_ext_cpu_times &t = rows[r];
        const double got[] = {t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal, t.guest, t.guest_nice};
        for (size_t i = 0; i < 10; i++)
            expect_between(got[i], before[r][i] - (i == 4 ? 1.0 : 0.0), after[r][i] + (i == 4 ? 1.0 : 0.0),
                           "row " + std::to_string(r) + " mode " + std::to_string(i));
    }
    corvane_ext_cpu counters{};
    ASSERT_EQ(corvane_ext_get_cpu(handle.get(), &counters, sizeof counters), 0);
    const size_t s = rows.size();
    // The conversion to double is exact up to 2 to the power of 53, so these bounds lose nothing
    // for counters below that.
    expect_between(static_cast<double>(counters.context_switches), before[s][0], after[s][0], "ctx_switches");
    expect_between(static_cast<double>(counters.interrupts), before[s][1], after[s][1], "interrupts");
    expect_between(static_cast<double>(counters.soft_interrupts), before[s][2], after[s][2], "soft_interrupts");
    EXPECT_EQ(static_cast<double>(counters.boot_time), before[s + 1][0]);
}

}  // namespace
