/*
 * Turns command-line flags and a scrape's name lists into a collector_set, in which a collector's
 * bit is its row index in collector_table, the same index the scraper shifts by.
 * take_collector_flags loads the option defaults, then hands collector flags one by one to
 * take_flag, which gathers on and off bits in a flag_state and writes option values straight into
 * the settings. The device filters are settled and the enabled set is computed only after the last
 * flag, so an include and an exclude may come in either order. select_collectors later narrows
 * that enabled set for one scrape.
 */
#include "registry.h"

#include "collectors.h"

#include <cstring>

namespace corvane::metrics {

namespace {

// In node_exporter's order of names; the defaults are its defaults.
constexpr collector_entry collector_table[] = {
    {"cgroup", true, CORVANE_EXT_CGROUP, collect_cgroup, "the exporter's own cgroup: limits and use"},
    {"cpu", true, CORVANE_EXT_CPU, collect_cpu, "seconds of each CPU in each mode (/proc/stat)"},
    {"cpufreq", true, CORVANE_EXT_CPU, collect_cpufreq, "frequency of each CPU (cpufreq)"},
    {"diskstats", true, CORVANE_EXT_DISKS, collect_diskstats, "block device counters (/proc/diskstats)"},
    {"filefd", true, CORVANE_EXT_HOST, collect_filefd, "file handles (/proc/sys/fs/file-nr)"},
    {"filesystem", true, CORVANE_EXT_FILESYSTEMS, collect_filesystem, "space and files of each mount (statvfs)"},
    {"loadavg", true, CORVANE_EXT_LOAD, collect_loadavg, "load averages (/proc/loadavg)"},
    {"meminfo", true, CORVANE_EXT_MEMORY, collect_meminfo, "memory (/proc/meminfo)"},
    {"netclass", true, CORVANE_EXT_NET, collect_netclass, "interface state, MTU, speed (/sys/class/net)"},
    {"netdev", true, CORVANE_EXT_NET, collect_netdev, "interface counters (/proc/net/dev)"},
    {"pressure", true, CORVANE_EXT_PRESSURE, collect_pressure, "stall totals (/proc/pressure)"},
    {"processes", false, CORVANE_EXT_HOST, collect_processes, "processes and threads (/proc)"},
    {"stat", true, CORVANE_EXT_CPU, collect_stat, "boot time, context switches, interrupts, forks (/proc/stat)"},
    {"textfile", true, 0, collect_textfile, "*.prom files of --collector.textfile.directory"},
    {"uname", true, CORVANE_EXT_HOST, collect_uname, "the host's names and kernel"},
    {"vmstat", true, CORVANE_EXT_MEMORY, collect_vmstat, "swap and page fault counters (/proc/vmstat)"},
};

// The 16 rows take bits 0 to 15. A 65th row would need a shift by 64, past the width of the set.
static_assert(std::size(collector_table) <= 64, "a collector_set is 64 bits");

using apply_function = bool (*)(collector_settings &, std::string_view, std::string &);

// One option of a collector. The lambdas in `apply` capture nothing, so they convert to plain
// function pointers and the table can be constexpr.
struct option_entry {
    std::string_view flag; // after "--collector."
    std::string_view default_value;
    std::string_view help;
    apply_function apply;
    bool boolean = false; // --collector.FLAG alone is "true", --no-collector.FLAG "false"
};

// Takes exactly "true" or "false"; on anything else, such as "1" or "True", `into` keeps its
// value.
bool take_boolean(bool &into, std::string_view value, std::string_view flag, std::string &error) {
    if (value == "true" || value == "false") {
        into = value == "true";
        return true;
    }
    error = "--collector.";
    error += flag;
    error += ": not true or false: ";
    error += value;
    return false;
}

// An empty value succeeds and leaves the pattern unset, which is how a flag such as
// --collector.filesystem.mount-points-exclude= switches a default off. Since compile() resets
// first, a repeated flag replaces the earlier expression, and a failed one leaves the pattern
// unset.
bool compile_into(pattern &into, std::string_view value, std::string_view flag, std::string &error) {
    std::string why;
    if (into.compile(value, why)) return true;
    error = "--collector.";
    error += flag;
    error += ": not a regular expression: ";
    error += why;
    return false;
}

// node_exporter 1.5's defaults.
constexpr option_entry option_table[] = {
    {"filesystem.mount-points-exclude",
     "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)",
     "mount points the filesystem collector leaves out",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.mount_points_exclude, v, "filesystem.mount-points-exclude", e);
     }},
    {"filesystem.fs-types-exclude",
     "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
     "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
     "sysfs|tracefs)$",
     "file system types the filesystem collector leaves out",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.fs_types_exclude, v, "filesystem.fs-types-exclude", e);
     }},
    {"diskstats.device-exclude", "^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\\d+n\\d+p)\\d+$",
     "block devices the diskstats collector leaves out",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.diskstats_devices.exclude, v, "diskstats.device-exclude", e);
     }},
    {"diskstats.device-include", "", "block devices the diskstats collector keeps (instead of an exclude)",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.diskstats_devices.include, v, "diskstats.device-include", e);
     }},
    {"netdev.device-exclude", "", "interfaces the netdev collector leaves out",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.netdev_devices.exclude, v, "netdev.device-exclude", e);
     }},
    {"netdev.device-include", "", "interfaces the netdev collector keeps (instead of an exclude)",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.netdev_devices.include, v, "netdev.device-include", e);
     }},
    {"netclass.ignored-devices", "^$", "interfaces the netclass collector leaves out",
     [](collector_settings &s, std::string_view v, std::string &e) {
         return compile_into(s.netclass_ignored, v, "netclass.ignored-devices", e);
     }},
    {"cpu.info", "false", "the cpu collector also reads /proc/cpuinfo (each CPU's \"cpu MHz\" where cpufreq gives none)",
     [](collector_settings &s, std::string_view v, std::string &e) { return take_boolean(s.cpu_info, v, "cpu.info", e); },
     true},
    {"textfile.directory", "", "folder whose *.prom files the textfile collector merges",
     [](collector_settings &s, std::string_view v, std::string &) {
         // Any text is accepted here, so this option never fails; whether the folder exists is not
         // checked at this point.
         s.textfile_directory = v;
         return true;
     }},
};

const option_entry *find_option(std::string_view flag) {
    for (const option_entry &o : option_table)
        if (o.flag == flag) return &o;
    return nullptr;
}

// An include and an exclude of one filter may not both be given; an include
// alone replaces the default exclude.
bool settle_filter(name_filter &filter, bool exclude_given, std::string_view name, std::string &error) {
    // An include given as an empty string is not set either, so the exclude then stays as it is.
    if (!filter.include.set()) return true;
    // Both conditions matter: the default exclude alone is no conflict, and neither is an exclude
    // given as an empty string.
    if (exclude_given && filter.exclude.set()) {
        error = "--collector.";
        error += name;
        error += ".device-include and --collector.";
        error += name;
        error += ".device-exclude exclude each other";
        return false;
    }
    // Without this the default would still apply: an include of "^sda1$" keeps sda1, but the
    // diskstats default exclude matches it too, and passes() would reject it.
    filter.exclude = pattern();
    return true;
}

} // namespace

std::span<const collector_entry> collectors() { return collector_table; }

// "cpu" is row 1 and gives 2. No row yields 0, so callers can test for 0 to tell an unknown name.
collector_set collector_bit(std::string_view name) {
    for (std::size_t i = 0; i < std::size(collector_table); i++)
        if (collector_table[i].name == name) return collector_set{1} << i;
    return 0;
}

// Only row 11, processes, is off by default, so the result is 0xFFFF without 0x800, which is
// 0xF7FF.
collector_set default_collectors() {
    collector_set set = 0;
    for (std::size_t i = 0; i < std::size(collector_table); i++)
        if (collector_table[i].on_by_default) set |= collector_set{1} << i;
    return set;
}

namespace {

// What the collector flags of one command line asked for.
struct flag_state {
    // take_flag keeps these two disjoint: setting a bit in one clears it in the other.
    collector_set on = 0, off = 0;
    bool disable_defaults = false;
    // Needed because the default excludes are compiled before any flag is read, so set() cannot
    // tell a user's exclude from the default.
    bool diskstats_exclude_given = false, netdev_exclude_given = false;
};

// Takes one flag after "--collector." or "--no-collector." (`rest`), and
// its value from the next argument where it needs one (`next`, advanced).
bool take_flag(std::string_view arg, bool negated, std::string_view rest, int argc, char **argv, int &next,
               collector_settings &settings, flag_state &state, std::string &error) {
    if (!negated && rest == "disable-defaults") {
        state.disable_defaults = true;
        return true;
    }
    // Collector names are tried before options, and the later flag wins: --collector.cpu followed
    // by --no-collector.cpu leaves cpu off.
    if (const collector_set bit = collector_bit(rest); bit != 0) {
        (negated ? state.off : state.on) |= bit;
        (negated ? state.on : state.off) &= ~bit;
        return true;
    }
    const std::size_t equals = rest.find('=');
    // Without a '=', `equals` is npos and substr takes the whole of `rest`.
    const std::string_view flag = rest.substr(0, equals);
    const option_entry *option = find_option(flag);
    // The negated form is only for switches and carries no value: --no-collector.cpu.info passes,
    // --no-collector.cpu.info=true does not.
    if (option == nullptr || (negated && (!option->boolean || equals != std::string_view::npos))) {
        error = "unknown option ";
        error += arg.substr(0, arg.find('='));
        return false;
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
        value = rest.substr(equals + 1);
    } else if (option->boolean) {
        // A switch never consumes the next argument: in "--collector.cpu.info false" the word
        // "false" stays in argv as an ordinary argument.
        value = negated ? "false" : "true";
    } else if (next + 1 < argc) {
        // `next` is the caller's loop index, so advancing it keeps the value from being read again
        // as an argument of its own. The value is taken even if it starts with "--".
        value = argv[++next];
    } else {
        error = "--collector.";
        error += flag;
        error += " needs a value";
        return false;
    }
    // Giving the default text explicitly keeps the flag as it was. Once cleared it stays cleared,
    // and the scraper then asks the library for every mount.
    if (flag.starts_with("filesystem.") && value != option->default_value) settings.filesystem_filters_default = false;
    state.diskstats_exclude_given |= flag == "diskstats.device-exclude";
    state.netdev_exclude_given |= flag == "netdev.device-exclude";
    return option->apply(settings, value, error);
}

} // namespace

int take_collector_flags(int argc, char **argv, collector_settings &settings, std::string &error) {
    // Defaults take the same path as flags and must come first, or they would overwrite what the
    // user gave.
    for (const option_entry &o : option_table)
        if (!o.apply(settings, o.default_value, error)) return -1;
    flag_state state;
    // argv is compacted in place. `kept` never passes `i`, so no unread argument is overwritten.
    // After a -1, argv and the settings may be partly changed.
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const bool negated = arg.starts_with("--no-collector.");
        // "--" is itself kept, and everything after it passes through untouched, even what looks
        // like a collector flag.
        if (options_ended || !(negated || arg.starts_with("--collector."))) {
            options_ended = options_ended || arg == "--";
            argv[kept++] = argv[i];
            continue;
        }
        const std::string_view rest = arg.substr(negated ? strlen("--no-collector.") : strlen("--collector."));
        if (!take_flag(arg, negated, rest, argc, argv, i, settings, state, error)) return -1;
    }
    if (!settle_filter(settings.diskstats_devices, state.diskstats_exclude_given, "diskstats", error) ||
        !settle_filter(settings.netdev_devices, state.netdev_exclude_given, "netdev", error))
        return -1;
    // Named collectors are added to the defaults before the off bits are removed.
    // --no-collector.cpu alone gives 0xF7FF without 2, so 0xF7FD; --collector.disable-defaults
    // with --collector.cpu gives 2.
    settings.enabled = ((state.disable_defaults ? 0 : default_collectors()) | state.on) & ~state.off;
    // Keeps the shortened argv null-terminated, as main's argv is. With argc at least 1, `kept` is
    // at most argc, a slot that array has.
    argv[kept] = nullptr;
    return kept;
}

void append_collector_usage(std::string &out) {
    out += "Collectors (--collector.NAME, --no-collector.NAME; --collector.disable-defaults\n"
           "turns off every one not named):\n";
    for (const collector_entry &c : collector_table) {
        out += "  ";
        out += c.name;
        // Pads names to 12 columns: "cpu" gets 9 spaces, "filesystem" 2. The test keeps the
        // unsigned subtraction from wrapping for a longer name, which gets one space.
        out.append(c.name.size() < 12 ? 12 - c.name.size() : 1, ' ');
        out += c.on_by_default ? "[on]  " : "[off] ";
        out += c.summary;
        out += '\n';
    }
    out += "Collector options (--collector.OPTION=VALUE; a switch: --collector.OPTION,\n"
           "--no-collector.OPTION):\n";
    for (const option_entry &o : option_table) {
        out += "  --collector.";
        out += o.flag;
        out += "\n      ";
        out += o.help;
        if (!o.default_value.empty()) {
            out += " (default \"";
            out += o.default_value;
            out += "\")";
        }
        out += '\n';
    }
}

bool select_collectors(collector_set enabled, std::span<const std::string_view> collect,
                       std::span<const std::string_view> exclude, collector_set &out,
                       std::string &error) {
    // `out` is written only at the end, so a rejected name leaves the caller's set alone.
    collector_set chosen = collect.empty() ? enabled : 0;
    collector_set dropped = 0;
    for (const auto &[names, into] : {std::pair{collect, &chosen}, std::pair{exclude, &dropped}}) {
        for (const std::string_view name : names) {
            const collector_set bit = collector_bit(name);
            // Zero covers both an unknown name and a known collector that is not enabled; `bit`
            // alone then picks the message. Excluded names are checked just as strictly.
            if ((bit & enabled) == 0) {
                error = bit == 0 ? "unknown collector: " : "collector not enabled: ";
                error += name;
                return false;
            }
            *into |= bit;
        }
    }
    // Exclude wins over collect, and repeated names do no harm. The same name in both lists can
    // leave an empty set, which still counts as success.
    out = chosen & ~dropped;
    return true;
}

} // namespace corvane::metrics
