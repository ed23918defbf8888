// The collector registry: its flags, the collect[]/exclude[] selection and
// node_exporter's default filters.
#include "registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace corvane::metrics;

// Runs take_collector_flags on `args` (argv[0] added); the arguments left.
struct flags_result {
    // This is what take_collector_flags returned: the count of arguments left with argv[0] among
    // them, or -1 when a flag was refused. So 1 means that nothing but the program's name is left.
    int argc;
    std::vector<std::string> left;
    std::string error;
    collector_settings settings;
};

// The arguments are taken by value because argv needs writable strings that live through the call.
// take({"--listen", ":9100"}) calls with a count of 3 and, as neither is a collector flag, gives
// back argc 3 with both of them in `left`.
flags_result take(std::vector<std::string> args) {
    flags_result r;
    args.insert(args.begin(), "corvane-exporter");
    std::vector<char *> argv;
    // The pointers are gathered only after the insert above, which moves the strings and would
    // leave earlier pointers dangling.
    for (std::string &a : args) argv.push_back(a.data());
    // As in main, a null pointer ends argv; the count passed below comes from `args` and leaves it
    // out.
    argv.push_back(nullptr);
    r.argc = take_collector_flags(static_cast<int>(args.size()), argv.data(), r.settings, r.error);
    // The arguments left are read from the front of the same argv, which take_collector_flags has
    // closed up. With argc -1 the loop does not run and `left` stays empty. The copies are needed
    // because `args` ends with this function.
    for (int i = 1; i < r.argc; i++) r.left.emplace_back(argv[static_cast<std::size_t>(i)]);
    return r;
}

bool enabled(const collector_settings &s, std::string_view name) {
    return (s.enabled & collector_bit(name)) != 0;
}

TEST(collector_flags, defaults_are_node_exporters) {
    const auto r = take({});
    ASSERT_EQ(r.argc, 1) << r.error;
    EXPECT_EQ(r.settings.enabled, default_collectors());
    // Walking the registry itself means that a collector added later must be on by default too, or
    // be named here beside processes.
    for (const collector_entry &c : collectors())
        EXPECT_EQ(enabled(r.settings, c.name), c.name != "processes") << c.name;
}

TEST(collector_flags, switches_and_other_arguments) {
    // The textfile directory comes as two arguments, and both must be taken. Five of the eight
    // remain, so argc would be 6 with the program's name.
    const auto r = take({"--listen", ":9100", "--no-collector.loadavg", "--web.config.file=x",
                         "--collector.textfile.directory", "/tmp/prom", "--", "--collector.loadavg"});
    ASSERT_GE(r.argc, 0) << r.error;
    // This also shows that "--" ends the parsing: the --collector.loadavg behind it would
    // otherwise be the last flag given and switch loadavg on again.
    EXPECT_FALSE(enabled(r.settings, "loadavg"));
    EXPECT_EQ(r.settings.textfile_directory, "/tmp/prom");
    // What is not a collector flag stays, in order; after "--" nothing is taken.
    EXPECT_EQ(r.left, (std::vector<std::string>{"--listen", ":9100", "--web.config.file=x", "--",
                                                 "--collector.loadavg"}));
}

TEST(collector_flags, disable_defaults_keeps_the_named_ones_whatever_the_order) {
    // The named collector comes first on purpose. Clearing the set at the moment disable-defaults
    // is met would lose loadavg, and the result would be 0 instead of its single bit.
    const auto r = take({"--collector.loadavg", "--collector.disable-defaults"});
    ASSERT_GE(r.argc, 0) << r.error;
    EXPECT_EQ(r.settings.enabled, collector_bit("loadavg"));
    // The last of two flags of one collector wins.
    const auto last = take({"--collector.loadavg", "--no-collector.loadavg"});
    EXPECT_FALSE(enabled(last.settings, "loadavg"));
}

// A switch such as node_exporter's --collector.cpu.info: alone, negated,
// with a value; the last one given wins.
TEST(collector_flags, switches_of_a_collector) {
    struct case_ {
        std::vector<std::string> args;
        bool cpu_info;
    } cases[] = {
        {{}, false},
        {{"--collector.cpu.info"}, true},
        {{"--collector.cpu.info", "--no-collector.cpu.info"}, false},
        {{"--collector.cpu.info=false"}, false},
        {{"--no-collector.cpu.info", "--collector.cpu.info=true"}, true},
    };
    // An argc of 1 in each round shows that every spelling of the switch is taken out of argv, not
    // just understood. The check for empty `args` in the message is needed because back() on an
    // empty vector is undefined.
    for (const case_ &c : cases) {
        const auto r = take(c.args);
        ASSERT_EQ(r.argc, 1) << r.error;
        EXPECT_EQ(r.settings.cpu_info, c.cpu_info) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(collector_flags, faults_are_errors) {
    // `message` is a part to be found in the error, so a row can leave out the wording around it.
    struct fault {
        std::vector<std::string> args;
        const char *message;
    };
    // An option that takes a value has no negated form, and a negated switch takes no value; both
    // are reported as unknown, by the name before the '='. An include and an exclude are each fine
    // alone, so only giving both for one collector is refused.
    const fault faults[] = {
        {{"--collector.nosuch"}, "unknown option --collector.nosuch"},
        {{"--no-collector.textfile.directory=/x"}, "unknown option --no-collector.textfile.directory"},
        {{"--collector.netdev.device-exclude=("}, "--collector.netdev.device-exclude: not a regular expression"},
        {{"--collector.textfile.directory"}, "--collector.textfile.directory needs a value"},
        {{"--collector.cpu.info=yes"}, "--collector.cpu.info: not true or false: yes"},
        {{"--no-collector.cpu.info=true"}, "unknown option --no-collector.cpu.info"},
        {{"--collector.diskstats.device-include=^sd", "--collector.diskstats.device-exclude=^loop"},
         "exclude each other"},
    };
    for (const fault &f : faults) {
        const auto r = take(f.args);
        EXPECT_EQ(r.argc, -1) << f.args[0];
        EXPECT_NE(r.error.find(f.message), std::string::npos) << r.error;
    }
}

TEST(collector_flags, an_include_alone_replaces_the_default_exclude) {
    // Both answers are the reverse of the defaults, which refuse loop0 and pass sda. Were the
    // default exclude still applied beside the include, loop0 would be refused here as well.
    const auto r = take({"--collector.diskstats.device-include=^loop"});
    ASSERT_GE(r.argc, 0) << r.error;
    EXPECT_TRUE(r.settings.diskstats_devices.passes("loop0"));
    EXPECT_FALSE(r.settings.diskstats_devices.passes("sda"));
}

TEST(default_filters, leave_out_what_node_exporter_leaves_out) {
    const auto r = take({});
    ASSERT_GE(r.argc, 0) << r.error;
    const collector_settings &s = r.settings;
    // `filter` points into the settings held by `r`, so `r` has to outlive the table.
    struct name_case {
        const pattern *filter;
        const char *name;
        bool matched;
    };
    // The names that must not match guard the edges of the patterns: /devices only begins like
    // /dev, and /run stays although folders under /run/credentials are left out. A match means
    // that the mount or type is excluded.
    const name_case cases[] = {
        {&s.mount_points_exclude, "/proc", true},
        {&s.mount_points_exclude, "/proc/sys/fs/binfmt_misc", true},
        {&s.mount_points_exclude, "/dev/shm", true},
        {&s.mount_points_exclude, "/run/credentials/systemd-sysctl.service", true},
        {&s.mount_points_exclude, "/var/lib/docker/overlay2/x/merged", true},
        {&s.mount_points_exclude, "/", false},
        {&s.mount_points_exclude, "/run", false},
        {&s.mount_points_exclude, "/devices", false},
        {&s.mount_points_exclude, "/home", false},
        {&s.fs_types_exclude, "cgroup2", true},
        {&s.fs_types_exclude, "overlay", true},
        {&s.fs_types_exclude, "ext4", false},
        {&s.fs_types_exclude, "tmpfs", false},
        {&s.fs_types_exclude, "fuse.sshfs", false},
    };
    for (const name_case &c : cases) EXPECT_EQ(c.filter->matches(c.name), c.matched) << c.name;
    // Partitions go and whole disks stay, which a trailing digit alone cannot decide: nvme0n1p1 is
    // left out but nvme0n1 is kept, and ram1 is left out but zram0 is kept. passes() is true for a
    // device that is kept, the opposite sense of matches() on an exclude pattern.
    const char *const disks_left_out[] = {"loop0", "ram1", "sda1", "vdb12", "xvda1", "nvme0n1p1", "fd0"};
    const char *const disks_kept[] = {"sda", "nvme0n1", "dm-0", "md0", "mmcblk0", "zram0"};
    for (const char *d : disks_left_out) EXPECT_FALSE(s.diskstats_devices.passes(d)) << d;
    for (const char *d : disks_kept) EXPECT_TRUE(s.diskstats_devices.passes(d)) << d;
    // netdev has no default filter; netclass ignores only the empty name.
    EXPECT_TRUE(s.netdev_devices.passes("lo"));
    EXPECT_FALSE(s.netclass_ignored.matches("lo"));
}

TEST(default_filters, match_by_code_point_and_survive_bytes_that_are_not_utf8) {
    pattern p;
    std::string error;
    ASSERT_TRUE(p.compile("^/srv/.$", error)) << error;
    // The é takes two bytes in UTF-8, so the single '.' before '$' can match it only as one code
    // point.
    EXPECT_TRUE(p.matches("/srv/é"));
    EXPECT_FALSE(p.matches("/srv/\xff\xfe"));
    // This name differs from the pattern at its second character. The answer has to be a plain no,
    // whatever the length.
    EXPECT_FALSE(p.matches(std::string(100000, '/')));
}

TEST(collector_selection, collect_and_exclude) {
    const collector_set loadavg = collector_bit("loadavg"), textfile = collector_bit("textfile");
    // Taking textfile out gives the cases a collector that is known but not enabled, which has an
    // error of its own, apart from that of an unknown name.
    const collector_set enabled = default_collectors() & ~textfile;
    struct selection_case {
        std::vector<std::string_view> collect, exclude;
        collector_set expected;
        const char *error;
    };
    // An empty `collect` stands for all the enabled collectors, and `exclude` is then taken away
    // from the set. Naming a collector twice changes nothing. Collecting and excluding the same
    // one leaves 0, which is a valid empty selection and not an error.
    const selection_case cases[] = {
        {{}, {}, enabled, nullptr},
        {{"loadavg"}, {}, loadavg, nullptr},
        {{"loadavg", "loadavg"}, {}, loadavg, nullptr},
        {{}, {"loadavg"}, enabled & ~loadavg, nullptr},
        {{"nosuch"}, {}, 0, "unknown collector: nosuch"},
        {{}, {"nosuch"}, 0, "unknown collector: nosuch"},
        {{"textfile"}, {}, 0, "collector not enabled: textfile"},
        {{"loadavg"}, {"loadavg"}, 0, nullptr},
    };
    for (const selection_case &c : cases) {
        collector_set out = 0;
        std::string error;
        const bool ok = select_collectors(enabled, c.collect, c.exclude, out, error);
        // A null `error` in the row means that the call must succeed. `out` is compared only then,
        // so the 0 in the failing rows is just a filler.
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error != nullptr) EXPECT_EQ(error, c.error);
        else EXPECT_EQ(out, c.expected);
    }
}

TEST(collector_usage, lists_every_collector_and_option) {
    std::string usage;
    append_collector_usage(usage);
    // The names come from the registry, so a collector added there has to appear in the usage text
    // as well.
    for (const collector_entry &c : collectors()) EXPECT_NE(usage.find(c.name), std::string::npos);
    EXPECT_NE(usage.find("--collector.filesystem.mount-points-exclude"), std::string::npos);
    EXPECT_NE(usage.find("--collector.textfile.directory"), std::string::npos);
}

} // namespace
