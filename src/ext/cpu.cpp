#include "ext/cpu.h"

#include "ext/handle.h"
#include "ext/kept_descriptors.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/text_lines.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_stat[] = "proc/stat";
constexpr char k_cpuinfo[] = "proc/cpuinfo";
constexpr char k_cpus[] = "sys/devices/system/cpu";

// Lines of /proc/stat are read up to this length: the cpu lines fit, of
// longer ones ("intr", "softirq") only the start is needed.
constexpr size_t k_line = 512;

// The modes of a cpu line, in the order the kernel writes them.
constexpr size_t k_modes[] = {
    offsetof(corvane_ext_cpu_times, user),    offsetof(corvane_ext_cpu_times, nice),
    offsetof(corvane_ext_cpu_times, system),  offsetof(corvane_ext_cpu_times, idle),
    offsetof(corvane_ext_cpu_times, iowait),  offsetof(corvane_ext_cpu_times, irq),
    offsetof(corvane_ext_cpu_times, softirq), offsetof(corvane_ext_cpu_times, steal),
    offsetof(corvane_ext_cpu_times, guest),   offsetof(corvane_ext_cpu_times, guest_nice),
};
static_assert(sizeof k_modes / sizeof k_modes[0] == 10);

struct counter_key {
    const char *key;
    size_t offset;
    uint64_t bit;
};
// Lines of one counter (the first number of the line).
constexpr counter_key k_counters[] = {
    {"ctxt", offsetof(corvane_ext_cpu, context_switches), CORVANE_EXT_CPU_CONTEXT_SWITCHES},
    {"intr", offsetof(corvane_ext_cpu, interrupts), CORVANE_EXT_CPU_INTERRUPTS},
    {"softirq", offsetof(corvane_ext_cpu, soft_interrupts), CORVANE_EXT_CPU_SOFT_INTERRUPTS},
    {"processes", offsetof(corvane_ext_cpu, forks), CORVANE_EXT_CPU_FORKS},
    {"procs_running", offsetof(corvane_ext_cpu, running), CORVANE_EXT_CPU_RUNNING},
    {"procs_blocked", offsetof(corvane_ext_cpu, blocked), CORVANE_EXT_CPU_BLOCKED},
    {"btime", offsetof(corvane_ext_cpu, boot_time), CORVANE_EXT_CPU_BOOT_TIME},
};

template <typename Record, typename Field>
Field &field_at(Record &record, size_t offset) {
    return *reinterpret_cast<Field *>(reinterpret_cast<unsigned char *>(&record) + offset);
}

// The modes after the name of a cpu line; each one read sets its bit.
void read_modes(kernel::text_scanner &scan, double ticks_per_second, corvane_ext_cpu_times &times) {
    for (size_t i = 0; i < sizeof k_modes / sizeof k_modes[0]; i++) {
        uint64_t ticks = 0;
        if (!scan.number(ticks)) return;
        field_at<corvane_ext_cpu_times, double>(times, k_modes[i]) = static_cast<double>(ticks) / ticks_per_second;
        times.present |= uint64_t{1} << i;
    }
}

// "cpu" (the total, *core untouched) or "cpuN": true and N in *core.
bool cpu_name(const char *name, bool &total, uint64_t &core) {
    if (strncmp(name, "cpu", 3) != 0) return false;
    total = name[3] == '\0';
    if (total) return true;
    if (!kernel::text_scanner::is_digit(name[3])) return false;
    kernel::text_scanner digits(name + 3);
    return digits.number(core) && *digits.rest() == '\0';
}

template <typename Lines>
bool parse_stat_lines(Lines &lines, double ticks_per_second, stat_figures &out, table<corvane_ext_cpu_times> &cores) {
    out = stat_figures{};
    cores.clear();
    char line[k_line];
    while (lines.next_line(line, sizeof line)) {
        kernel::text_scanner scan(line);
        char name[32] = "";
        if (!scan.word(name, sizeof name)) continue;
        bool total = false;
        uint64_t core = 0;
        if (cpu_name(name, total, core)) {
            if (total) {
                if (out.has_total) continue;  // the first one counts
                out.has_total = true;
                read_modes(scan, ticks_per_second, out.total);
                continue;
            }
            corvane_ext_cpu_times *row = cores.append();
            if (row == nullptr) return false;
            row->core = core;
            read_modes(scan, ticks_per_second, *row);
            continue;
        }
        for (const counter_key &counter : k_counters) {
            if (strcmp(name, counter.key) != 0) continue;
            uint64_t value = 0;
            if ((out.counters.present & counter.bit) == 0 && scan.number(value)) {
                field_at<corvane_ext_cpu, uint64_t>(out.counters, counter.offset) = value;
                out.counters.present |= counter.bit;
            }
            break;
        }
    }
    return true;
}

// Where core n is among the rows: the hint first (rows come in order).
corvane_ext_cpu_times *find_core(table<corvane_ext_cpu_times> &cores, uint64_t n, size_t &hint) {
    if (hint < cores.size() && cores[hint].core == n) return &cores[hint++];
    for (size_t i = 0; i < cores.size(); i++)
        if (cores[i].core == n) {
            hint = i + 1;
            return &cores[i];
        }
    return nullptr;
}

// "key<blanks>: value": the value when the line's key is key.
const char *value_of(const char *line, const char *key) {
    const size_t len = strlen(key);
    if (strncmp(line, key, len) != 0) return nullptr;
    const char *p = line + len;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':' ? p + 1 : nullptr;
}

// Whether word is one of the blank-separated words of list.
bool has_word(const char *list, const char *word) {
    const size_t len = strlen(word);
    for (const char *p = list; (p = strstr(p, word)) != nullptr; p += len) {
        const bool starts = p == list || p[-1] == ' ' || p[-1] == '\t';
        const char after = p[len];
        if (starts && (after == '\0' || after == ' ' || after == '\t' || after == '\n')) return true;
    }
    return false;
}

// What the blocks of a cpuinfo text prove of its "cpu MHz". On x86 the
// kernel shows a core's APERF/MPERF clock, else its cpufreq driver's, else
// cpu_khz: one value for every core, set at boot and, where the TSC's
// frequency was given to the kernel ("tsc_known_freq"), never recalibrated.
// So a core whose flags lack "aperfmperf" and have "tsc_known_freq" shows
// cpu_khz for as long as no cpufreq driver answers for it.
class cpuinfo_clock {
public:
    void start_block() {
        end_block();
        in_block_ = true;
        blocks_++;
    }
    void block_mhz(double mhz) {
        if (!in_block_) return;
        if (blocks_ == 1 && !mhz_seen_) mhz_ = mhz;
        mhz_seen_ = true;
        mhz_same_ = mhz == mhz_;
    }
    void block_flags(const char *flags, bool whole) {
        flags_prove_ = in_block_ && whole && !has_word(flags, "aperfmperf") && has_word(flags, "tsc_known_freq");
    }
    // The one value of every block, when each proved it; 0 otherwise.
    double constant() {
        end_block();
        return blocks_ > 0 && proved_ == blocks_ ? mhz_ : 0;
    }

private:
    void end_block() {
        if (in_block_ && mhz_same_ && flags_prove_) proved_++;
        in_block_ = mhz_same_ = flags_prove_ = false;
    }
    size_t blocks_ = 0;
    size_t proved_ = 0;
    double mhz_ = 0;
    bool mhz_seen_ = false;
    bool in_block_ = false;
    bool mhz_same_ = false;
    bool flags_prove_ = false;
};

// The flags line is read whole (about 1,000 bytes on today's cores).
constexpr size_t k_cpuinfo_line = 4096;

template <typename Lines>
void parse_cpuinfo_lines(Lines &lines, table<corvane_ext_cpu_times> &cores, cpuinfo_clock &clock) {
    char line[k_cpuinfo_line];
    corvane_ext_cpu_times *current = nullptr;  // the core of this block
    size_t hint = 0;
    while (lines.next_line(line, sizeof line)) {
        if (const char *value = value_of(line, "processor")) {
            uint64_t n = 0;
            current = kernel::text_scanner(value).number(n) ? find_core(cores, n, hint) : nullptr;
            clock.start_block();
            continue;
        }
        if (const char *flags = value_of(line, "flags")) {
            clock.block_flags(flags, strlen(line) < sizeof line - 1);
            continue;
        }
        const char *value = value_of(line, "cpu MHz");
        if (value == nullptr) continue;
        double mhz = 0;
        if (!kernel::text_scanner(value).decimal(mhz)) continue;
        clock.block_mhz(mhz);
        if (current == nullptr || (current->present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0) continue;
        current->frequency_mhz = mhz;
        current->frequency_source = CORVANE_EXT_FREQUENCY_CPUINFO;
        current->present |= CORVANE_EXT_CPU_TIMES_FREQUENCY;
    }
}

// Each core without a frequency takes cpuinfo's constant one.
void set_constant_frequency(table<corvane_ext_cpu_times> &cores, double mhz) {
    for (size_t i = 0; i < cores.size(); i++) {
        corvane_ext_cpu_times &core = cores[i];
        if ((core.present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0) continue;
        core.frequency_mhz = mhz;
        core.frequency_source = CORVANE_EXT_FREQUENCY_CPUINFO;
        core.present |= CORVANE_EXT_CPU_TIMES_FREQUENCY;
    }
}

}  // namespace

bool parse_stat(const char *text, double ticks_per_second, stat_figures &out, table<corvane_ext_cpu_times> &cores) {
    kernel::text_lines lines(text);
    return parse_stat_lines(lines, ticks_per_second, out, cores);
}

void parse_cpuinfo(const char *text, table<corvane_ext_cpu_times> &cores) {
    kernel::text_lines lines(text);
    cpuinfo_clock clock;
    parse_cpuinfo_lines(lines, cores, clock);
}

double constant_cpuinfo_mhz(const char *text) {
    kernel::text_lines lines(text);
    table<corvane_ext_cpu_times> none;
    cpuinfo_clock clock;
    parse_cpuinfo_lines(lines, none, clock);
    return clock.constant();
}

bool parse_scaling_cur_freq(const char *text, corvane_ext_cpu_times &core) {
    const char *digits = text;
    while (kernel::text_scanner::is_blank(*digits)) digits++;
    uint64_t khz = 0;
    if (!kernel::text_scanner::is_digit(*digits) || !kernel::text_scanner(digits).number(khz)) return false;
    core.frequency_mhz = static_cast<double>(khz) / 1000.0;
    core.frequency_source = CORVANE_EXT_FREQUENCY_CPUFREQ;
    core.present |= CORVANE_EXT_CPU_TIMES_FREQUENCY;
    return true;
}

cpu_family::cpu_family(const corvane_ext_options &options)
    : read_frequency((options.cpu & (CORVANE_EXT_CPU_READ_FREQUENCY | CORVANE_EXT_CPU_READ_CPUFREQ)) != 0),
      read_cpuinfo((options.cpu & CORVANE_EXT_CPU_READ_FREQUENCY) != 0) {
    const long hz = sysconf(_SC_CLK_TCK);
    ticks_per_second = hz > 0 ? static_cast<double>(hz) : 100.0;  // USER_HZ: 100 on every architecture
}

bool cpu_family::sample(family_sample &sample) {
    bool parsed = true;
    if (!sample.read_kept_lines(stat, k_stat, [&](kernel::line_reader &lines) {
            parsed = parse_stat_lines(lines, ticks_per_second, figures, cores);
        })) {
        sample.unreadable(k_stat, errno);
        figures = stat_figures{};
        cores.clear();
        return true;
    }
    if (!parsed) return false;
    if (!figures.has_total) {
        sample.unreadable(k_stat, "no cpu line in it");
        return true;
    }
    if (!read_frequency) return true;
    bool missing = false;
    if (!read_cpufreq(sample, missing)) return false;
    if (!missing || !read_cpuinfo) return true;
    if (constant_mhz > 0) {
        set_constant_frequency(cores, constant_mhz);
        return true;
    }
    // The kernel formats every block of cpuinfo, flags included, however
    // little of it is read: most of this family's cost (bench/README.md).
    // A handle that keeps state between samples reads it once where it
    // proves its clock constant (on procfs only).
    const int fd = sample.files().open(k_cpuinfo);
    const bool may_remember = sample.kept_descriptors().limit() > 0 && sample.kept_descriptors().may_keep_below(fd);
    kernel::line_reader cpuinfo(fd);
    if (!cpuinfo) return true;
    cpuinfo_clock clock;
    parse_cpuinfo_lines(cpuinfo, cores, clock);
    if (may_remember) constant_mhz = clock.constant();
    return true;
}

namespace {

// The cores' folder, opened when a core's file is first read by path.
class cores_folder {
public:
    cores_folder(const family_sample &sample, const descriptor_budget &budget) : sample_(sample), budget_(budget) {}
    int get() {
        if (!opened_) {
            fd_.reset(sample_.files().open_folder(k_cpus));
            opened_ = true;
            keep_below_ = budget_.limit() > 0 && budget_.may_keep_below(fd_.get());
            end_ = kernel::record_end_of(fd_.get());
        }
        return fd_.get();
    }
    bool keep_below() const { return keep_below_; }
    kernel::record_end end() const { return end_; }

private:
    const family_sample &sample_;
    const descriptor_budget &budget_;
    kernel::unique_fd fd_;
    bool opened_ = false;
    bool keep_below_ = false;
    kernel::record_end end_ = kernel::record_end::zero_read;
};

// A core's scaling_cur_freq (rel below the cores' folder) into text: through
// kept's descriptor where it holds one, else (or when that one failed) by
// path, kept there where it may be; without kept, by path.
bool read_core_clock(cores_folder &folder, descriptor_budget &budget, cpu_family::kept_frequency *kept,
                     const char *rel, char *text, size_t cap) {
    if (kept == nullptr) {
        const int dir = folder.get();
        return dir >= 0 && kernel::read_small_file(kernel::open_at(dir, rel, O_RDONLY), text, cap);
    }
    if (kept->file.open()) {
        const kept_read got = read_through(kept->file, -1, rel, false, budget, text, cap, kept->end);
        if (got != kept_read::lost) return got == kept_read::read;
    }
    const int dir = folder.get();
    if (dir < 0) return false;
    const kept_read got = read_through(kept->file, dir, rel, folder.keep_below(), budget, text, cap, folder.end());
    if (kept->file.open()) kept->end = folder.end();
    return got == kept_read::read;
}

}  // namespace

// Each core's cpufreq scaling_cur_freq, by path from the cores' folder or,
// where the handle keeps descriptors, through the one kept for the core
// (on sysfs only: its policy's file, which answers ENODEV once the policy
// is gone; then read by path). missing: a core has none. false when memory
// ran out.
bool cpu_family::read_cpufreq(family_sample &sample, bool &missing) {
    descriptor_budget &budget = sample.kept_descriptors();
    const bool keeping = budget.limit() > 0;
    if (keeping) frequency_files.start(budget);
    cores_folder folder(sample, budget);
    for (size_t i = 0; i < cores.size(); i++) {
        corvane_ext_cpu_times &core = cores[i];
        kept_frequency *kept = nullptr;
        bool carried = false;
        if (keeping &&
            (kept = frequency_files.take([&core](const kept_frequency &k) { return k.core == core.core; }, carried)) ==
                nullptr) {
            frequency_files.finish(false);
            return false;
        }
        if (kept != nullptr) kept->core = core.core;
        char rel[64];
        snprintf(rel, sizeof rel, "cpu%" PRIu64 "/cpufreq/scaling_cur_freq", core.core);
        char text[64];
        if (!read_core_clock(folder, budget, kept, rel, text, sizeof text) || !parse_scaling_cur_freq(text, core))
            missing = true;
    }
    return !keeping || frequency_files.finish(true);
}

}  // namespace corvane::ext

using corvane::ext::cpu_family;
using corvane::ext::read_family;

extern "C" int corvane_ext_get_cpu(const corvane_ext *handle, corvane_ext_cpu *out, size_t size) {
    const cpu_family *cpu = read_family<cpu_family>(handle, CORVANE_EXT_FAMILY_CPU);
    return corvane::ext::copy_record(handle, cpu != nullptr ? &cpu->figures.counters : nullptr,
                                     sizeof(corvane_ext_cpu), out, size, "cpu");
}

extern "C" int corvane_ext_get_cpu_total(const corvane_ext *handle, corvane_ext_cpu_times *out, size_t size) {
    const cpu_family *cpu = read_family<cpu_family>(handle, CORVANE_EXT_FAMILY_CPU);
    return corvane::ext::copy_record(handle, cpu != nullptr ? &cpu->figures.total : nullptr,
                                     sizeof(corvane_ext_cpu_times), out, size, "cpu total");
}

extern "C" size_t corvane_ext_cpu_core_count(const corvane_ext *handle) {
    const cpu_family *cpu = read_family<cpu_family>(handle, CORVANE_EXT_FAMILY_CPU);
    return cpu != nullptr ? cpu->cores.size() : 0;
}

extern "C" int corvane_ext_get_cpu_core(const corvane_ext *handle, size_t index, corvane_ext_cpu_times *out,
                                        size_t size) {
    const cpu_family *cpu = read_family<cpu_family>(handle, CORVANE_EXT_FAMILY_CPU);
    return corvane::ext::copy_row(handle, cpu != nullptr ? &cpu->cores : nullptr, index, out, size, "cpu core");
}
