// Scrapes over fixture trees against golden texts (CORVANE_UPDATE_GOLDEN=1
// rewrites them), and what every scrape holds whatever the tree.
#include "registry.h"
#include "scraper.h"

#include <fixture_tree.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace corvane::metrics;
using corvane::tool::metrics_format;

// This includes the collectors that are off by default, such as processes, so it is wider than
// default_collectors().
collector_set every_collector() {
    collector_set all = 0;
    for (const collector_entry &c : collectors()) all |= collector_bit(c.name);
    return all;
}

// A scrape of `which` over a fixture tree.
// `flag`: one collector option given (nullptr: the defaults); `enabled`:
// the collectors the scraper opens handles for.
std::string scrape_tree(const std::string &root, collector_set which, metrics_format format,
                        own_families own = own_families::none, const char *flag = nullptr,
                        collector_set enabled = every_collector()) {
    // A test names two sets: `enabled` goes into the settings before the scraper opens, and
    // `which` is what this one scrape asks for. The difference matters because an enabled
    // collector can change how another one fares even when it is not asked for.
    collector_settings settings;
    std::string error;
    // The strings are writable locals because argv points into them during the parsing.
    std::string name = "test", option = flag != nullptr ? flag : "";
    char *argv[] = {name.data(), flag != nullptr ? option.data() : nullptr, nullptr};
    // A result of 1 means that the flag was taken. Only one argument can be passed, so an option
    // with a value has to be written with '='. The checks here are EXPECT and not ASSERT because
    // an ASSERT returns without a value, which a function returning a string cannot do.
    EXPECT_EQ(take_collector_flags(flag != nullptr ? 2 : 1, argv, settings, error), 1) << error;
    // The root and the enabled set are assigned after the parsing, so they replace whatever it
    // left there; a flag that switches a collector on or off would have no effect here.
    settings.root = root;
    settings.enabled = enabled;
    scraper s(settings, {"1.2.3"}, {});
    // The scraper is opened before it scrapes. A failure is recorded but the scrape still runs, so
    // later failures of the same test may only follow from this one.
    EXPECT_TRUE(s.open(error)) << error;
    std::string text;
    s.scrape(which, format, text, own);
    return text;
}

// One tree may appear in several rows with another format or flag, and each such row needs a
// golden file name of its own, or the rewrites would overwrite each other.
struct golden_case {
    const char *tree;
    metrics_format format;
    const char *golden;
    const char *flag = nullptr; // a collector option
};

class scrape_golden : public testing::TestWithParam<golden_case> {};

TEST_P(scrape_golden, matches_golden_text) {
    const golden_case &c = GetParam();
    const std::string root = std::string(CORVANE_FIXTURES) + "/" + c.tree;
    // With each collector's success; its duration's samples vary, so only
    // their header is kept. Not the filesystem collector: its figures are
    // statvfs of real folders below the tree (the host test compares them).
    std::string text;
    // The two collectors are taken out of the selection only; the scraper still opens with all of
    // them enabled.
    std::istringstream lines(
        scrape_tree(root, every_collector() & ~collector_bit("textfile") & ~collector_bit("filesystem"), c.format,
                    own_families::scrape, c.flag));
    // getline drops the newline, so it is put back on each kept line. The "# HELP" and "# TYPE"
    // lines of the duration family start with '#' and so pass the test for the name followed by
    // '{'.
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("corvane_scrape_collector_duration_seconds{")) text += line + '\n';
    const std::string path = std::string(CORVANE_METRICS_GOLDEN) + "/" + c.golden;
    // Only a value that starts with '1' rewrites the files; unset, empty or "0" compares as usual.
    if (const char *update = getenv("CORVANE_UPDATE_GOLDEN"); update && *update == '1') {
        // The stream is a temporary that is flushed and closed at the end of this statement.
        // GTEST_SKIP then returns, so a rewriting run is shown as skipped and compares nothing.
        std::ofstream(path, std::ios::binary) << text;
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    // Without this stop a missing file would read as an empty expected text and show up as a long,
    // misleading difference.
    ASSERT_TRUE(in) << path << " is missing; run with CORVANE_UPDATE_GOLDEN=1";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str());
}

// Every fixture tree of the companion's families; OpenMetrics for a few.
constexpr golden_case golden_cases[] = {
    golden_case{"ext-disks-kernel-4.14", metrics_format::prometheus, "ext-disks-kernel-4.14.prom"},
    golden_case{"ext-disks-kernel-4.18", metrics_format::prometheus, "ext-disks-kernel-4.18.prom"},
    golden_case{"ext-disks-kernel-5.5", metrics_format::prometheus, "ext-disks-kernel-5.5.prom"},
    golden_case{"ext-net-links", metrics_format::prometheus, "ext-net-links.prom"},
    golden_case{"ext-net-links", metrics_format::openmetrics, "ext-net-links.om"},
    golden_case{"ext-cgroup-hybrid", metrics_format::prometheus, "ext-cgroup-hybrid.prom"},
    golden_case{"ext-cgroup-lxcfs", metrics_format::prometheus, "ext-cgroup-lxcfs.prom"},
    golden_case{"ext-cgroup-no-mount", metrics_format::prometheus, "ext-cgroup-no-mount.prom"},
    golden_case{"ext-cgroup-v1", metrics_format::prometheus, "ext-cgroup-v1.prom"},
    golden_case{"ext-cgroup-v2-nested", metrics_format::prometheus, "ext-cgroup-v2-nested.prom"},
    golden_case{"ext-cpu-cpufreq", metrics_format::prometheus, "ext-cpu-cpufreq.prom"},
    golden_case{"ext-cpu-cpuinfo-only", metrics_format::prometheus, "ext-cpu-cpuinfo-only.prom"},
    golden_case{"ext-cpu-holes-beyond-128", metrics_format::prometheus, "ext-cpu-holes-beyond-128.prom"},
    golden_case{"ext-cpu-no-frequency", metrics_format::prometheus, "ext-cpu-no-frequency.prom"},
    // /proc/cpuinfo's frequencies only with --collector.cpu.info
    golden_case{"ext-cpu-cpuinfo-only", metrics_format::prometheus, "ext-cpu-cpuinfo-only-cpu-info.prom",
                "--collector.cpu.info"},
    golden_case{"ext-cpu-holes-beyond-128", metrics_format::prometheus, "ext-cpu-holes-beyond-128-cpu-info.prom",
                "--collector.cpu.info"},
    golden_case{"ext-host-kernel-6.1", metrics_format::prometheus, "ext-host-kernel-6.1.prom"},
    golden_case{"ext-host-without-arch", metrics_format::prometheus, "ext-host-without-arch.prom"},
    golden_case{"ext-load-busy-host", metrics_format::prometheus, "ext-load-busy-host.prom"},
    golden_case{"ext-load-idle-host", metrics_format::prometheus, "ext-load-idle-host.prom"},
    golden_case{"ext-memory-kernel-3.2", metrics_format::prometheus, "ext-memory-kernel-3.2.prom"},
    golden_case{"ext-memory-kernel-6.1", metrics_format::prometheus, "ext-memory-kernel-6.1.prom"},
    golden_case{"ext-pressure-absent", metrics_format::prometheus, "ext-pressure-absent.prom"},
    golden_case{"ext-pressure-kernel-6.1", metrics_format::prometheus, "ext-pressure-kernel-6.1.prom"},
    golden_case{"ext-pressure-without-full", metrics_format::prometheus, "ext-pressure-without-full.prom"},
    golden_case{"ext-pressure-without-irq", metrics_format::prometheus, "ext-pressure-without-irq.prom"},
    golden_case{"ext-cpu-cpufreq", metrics_format::openmetrics, "ext-cpu-cpufreq.om"},
    golden_case{"ext-memory-kernel-6.1", metrics_format::openmetrics, "ext-memory-kernel-6.1.om"},
    golden_case{"ext-pressure-kernel-6.1", metrics_format::openmetrics, "ext-pressure-kernel-6.1.om"},
};

// Each row becomes a test numbered by its place in the array, so a row added in the middle shifts
// the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(trees, scrape_golden, testing::ValuesIn(golden_cases));

// The families of the text, by name, with the lines of each.
std::set<std::string> family_names(const std::string &text) {
    std::set<std::string> names;
    std::istringstream in(text);
    // The prefix "# TYPE " is 7 characters long, so the name runs from 7 to the next space. In "#
    // TYPE corvane_load1 gauge" that space is at 20, which gives the 13 characters of
    // corvane_load1. Since the result is a set, a repeated header would not show.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("# TYPE ", 0) == 0) names.insert(line.substr(7, line.find(' ', 7) - 7));
    return names;
}

TEST(scrape, each_collector_writes_only_families_the_table_gives_it) {
    for (const collector_entry &c : collectors()) {
        if (c.name == "textfile") continue; // its files' families are theirs
        // This reads the running host and not a fixture, so what is written depends on the
        // machine. The check therefore goes one way only: each family written must be in the table
        // under this collector, but a collector that writes nothing passes.
        const std::string text = scrape_tree("/", collector_bit(c.name), metrics_format::prometheus);
        for (const std::string &name : family_names(text)) {
            const family_spec *found = nullptr;
            for (const family_spec &f : family_table)
                if (f.name == name) found = &f;
            // The test has to stop here, since the next line dereferences `found`.
            ASSERT_NE(found, nullptr) << name << " of " << c.name << " is not in the table";
            EXPECT_EQ(found->collector, c.name) << name;
        }
    }
}

// The host family counts processes only for the processes collector: a
// proc/ without process folders fails filefd and uname only when that
// collector is on too.
TEST(scrape, host_collectors_need_no_process_count) {
    const corvane::test::fixture_tree tree("ext-host-kernel-6.1");
    // With these gone, proc/ has no process folder left to count, while the files that filefd and
    // uname need stay in place.
    for (const char *pid : {"1", "42", "1000", "31337"}) tree.remove(std::string("proc/") + pid);
    const collector_set host = collector_bit("filefd") | collector_bit("uname");
    // Both rounds ask for the same two collectors and differ only in whether processes is enabled.
    // That shows that the enabled set, not the selection of the scrape, decides whether processes
    // are counted.
    for (const bool with_processes : {false, true}) {
        const std::string text =
            scrape_tree(tree.root(), host, metrics_format::prometheus, own_families::scrape, nullptr,
                        host | (with_processes ? collector_bit("processes") : 0));
        // The closing brace and the newline pin down the end of the label set and the whole value,
        // so that a longer number cannot match.
        const char *success = with_processes ? "} 0\n" : "} 1\n";
        for (const char *collector : {"filefd", "uname"})
            EXPECT_NE(text.find(std::string("corvane_scrape_collector_success{collector=\"") + collector + "\"" +
                                success),
                      std::string::npos)
                << collector << " with processes " << with_processes << "\n"
                << text;
        // The leading newline ties the match to the start of a sample line. The value must be
        // there in the first round and absent in the second, as a failed collector may leave no
        // series.
        EXPECT_EQ(text.find("\ncorvane_filefd_allocated 1070\n") != std::string::npos, !with_processes) << text;
    }
}

// The series of the filesystem families of a scrape, values left out.
std::set<std::string> filesystem_series(const std::string &text) {
    std::set<std::string> series;
    std::istringstream in(text);
    // Each line is cut at its last space because a label value, such as a mount point, may hold
    // spaces itself. The values are dropped since free space can change between the two scrapes
    // being compared.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("corvane_filesystem_")) series.insert(line.substr(0, line.rfind(' ')));
    return series;
}

// With the default filters only the library's default selection is
// measured; the same filters written otherwise measure every mount and
// filter them: the same series either way.
TEST(scrape, default_filesystem_filters_measure_only_what_they_pass) {
    const collector_set fs = collector_bit("filesystem");
    const std::string by_default = scrape_tree("/", fs, metrics_format::prometheus, own_families::none, nullptr, fs);
    // This pattern accepts the same paths as the default but is spelled differently, so it does
    // not count as the default and takes the other way of measuring.
    const std::string rewritten = scrape_tree(
        "/", fs, metrics_format::prometheus, own_families::none,
        "--collector.filesystem.mount-points-exclude="
        "^/(?:dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)",
        fs);
    // Without this check, two scrapes that both found nothing would compare as equal and prove
    // nothing.
    EXPECT_FALSE(filesystem_series(by_default).empty()) << by_default;
    EXPECT_EQ(filesystem_series(by_default), filesystem_series(rewritten));
    collector_settings settings;
    std::string error, name = "test", flag = "--collector.filesystem.fs-types-exclude=^tmpfs$";
    char *argv[] = {name.data(), flag.data(), nullptr};
    ASSERT_EQ(take_collector_flags(2, argv, settings, error), 1) << error;
    // Giving one of the filesystem filters is enough to clear this, even though the mount point
    // filter still has its default here.
    EXPECT_FALSE(settings.filesystem_filters_default);
}

// /proc/vmstat is read for the vmstat collector only: a vmstat that cannot
// be read makes the memory family unreadable, and so fails meminfo, only
// where the vmstat collector is on too.
TEST(scrape, meminfo_needs_no_vmstat) {
    const corvane::test::fixture_tree tree("ext-memory-kernel-6.1");
    // A folder put in the place of the file can be opened but not read as one, which differs from
    // a vmstat that is simply absent. The file has to go first because the name is taken.
    tree.remove("proc/vmstat");
    tree.mkdir("proc/vmstat");
    const collector_set meminfo = collector_bit("meminfo"), vmstat = collector_bit("vmstat");
    for (const bool with_vmstat : {false, true}) {
        // Here the same set is both enabled and asked for, so the first round has no vmstat
        // collector at all and meminfo must succeed in spite of the broken file.
        const collector_set enabled = meminfo | (with_vmstat ? vmstat : 0);
        const std::string text =
            scrape_tree(tree.root(), enabled, metrics_format::prometheus, own_families::scrape, nullptr, enabled);
        const std::string meminfo_line = std::string("corvane_scrape_collector_success{collector=\"meminfo\"} ") +
                                         (with_vmstat ? "0" : "1") + "\n";
        EXPECT_NE(text.find(meminfo_line), std::string::npos) << text;
    }
}

TEST(scrape, own_families_are_the_exporters) {
    const std::string text = scrape_tree("/", collector_bit("loadavg"), metrics_format::openmetrics,
                                         own_families::all);
    // The entries that end in a space leave the value open because it differs from run to run.
    // Their leading newline makes sure that a sample is found and not a mention in a header. In
    // OpenMetrics the TYPE line of a counter names it without _total, hence process_cpu_seconds.
    for (const char *line : {"corvane_scrape_collector_success{collector=\"loadavg\"} 1\n",
                             "corvane_build_info{version=\"1.2.3\"} 1\n", "# TYPE process_cpu_seconds counter\n",
                             "\nprocess_resident_memory_bytes ", "\nprocess_virtual_memory_bytes ",
                             "\nprocess_open_fds ", "\nprocess_max_fds ", "\nprocess_start_time_seconds "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The textfile collector is enabled but was not asked for, so it must not be reported as a
    // success or as a failure.
    EXPECT_EQ(text.find("collector=\"textfile\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n# EOF\n"));
    // own_families::scrape keeps the build information but leaves out the figures of the process
    // itself.
    const std::string scrape_only =
        scrape_tree("/", collector_bit("loadavg"), metrics_format::prometheus, own_families::scrape);
    EXPECT_NE(scrape_only.find("corvane_build_info"), std::string::npos);
    EXPECT_EQ(scrape_only.find("process_"), std::string::npos);
}

TEST(scrape, an_unreadable_family_fails_its_collector_and_leaves_no_series) {
    const corvane::test::fixture_tree tree("ext-load-busy-host");
    tree.remove("proc/loadavg");
    const std::string text =
        scrape_tree(tree.root(), collector_bit("loadavg"), metrics_format::prometheus, own_families::scrape);
    // The search is for the bare name, so it also rules out a HELP or TYPE header left without a
    // sample. The failure is then visible only in the success series below.
    EXPECT_EQ(text.find("corvane_load1"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_scrape_collector_success{collector=\"loadavg\"} 0\n"), std::string::npos);
}

TEST(exposition_writer, writes_a_family_header_only_before_a_sample) {
    std::string text;
    exposition_writer out(text, metrics_format::prometheus);
    // No sample follows before the next family() call, so the header of corvane_load5 must never
    // reach the text. The writer can only write a header once it sees the family's first sample.
    out.family(family_id::corvane_load5);
    out.family(family_id::corvane_network_mtu_bytes);
    out.sample({"eth0"}, uint64_t{1500});
    // The family has the one label `device`, so two label values do not fit it. The text compared
    // below stays as it was after eth0, and only faults() tells of the dropped sample.
    out.sample({"eth0", "extra"}, uint64_t{1}); // a collector's fault: dropped, counted
    EXPECT_EQ(text,
              "# HELP corvane_network_mtu_bytes MTU of the interface.\n"
              "# TYPE corvane_network_mtu_bytes gauge\n"
              "corvane_network_mtu_bytes{device=\"eth0\"} 1500\n");
    EXPECT_EQ(out.faults(), 1U);
}

} // namespace
