// The cpu family: /proc/stat and, when the handle asks for the frequency,
// each core's cpufreq or, where that is missing (unless the handle asks for
// cpufreq alone), /proc/cpuinfo.
#ifndef CORVANE_EXT_CPU_H
#define CORVANE_EXT_CPU_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_descriptors.h"
#include "ext/storage.h"

namespace corvane::ext {

struct stat_figures {
    corvane_ext_cpu counters{};
    corvane_ext_cpu_times total{};
    bool has_total = false;  // the "cpu" line was there
};

// Parses the text of /proc/stat: the "cpu" line into total, one row per
// "cpuN" line appended to cores (cleared first), the other counters; times
// are ticks over ticks_per_second. False only when memory ran out.
bool parse_stat(const char *text, double ticks_per_second, stat_figures &out, table<corvane_ext_cpu_times> &cores);

// Sets the frequency of each core that has none from "cpu MHz" in its
// "processor" block of a /proc/cpuinfo text.
void parse_cpuinfo(const char *text, table<corvane_ext_cpu_times> &cores);

// The "cpu MHz" of every block of a /proc/cpuinfo text where the kernel's
// code proves it constant (x86 cores without APERF/MPERF, whose TSC
// frequency the kernel was given: cpu_khz, wherever no cpufreq driver
// answers); 0 where it does not.
double constant_cpuinfo_mhz(const char *text);

// Parses a cpufreq scaling_cur_freq text (kHz) into the core's frequency.
bool parse_scaling_cur_freq(const char *text, corvane_ext_cpu_times &core);

struct cpu_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_CPU;
    static constexpr char name[] = "cpu";

    explicit cpu_family(const corvane_ext_options &options);
    double ticks_per_second;
    bool read_frequency;  // cpufreq of each core
    bool read_cpuinfo;    // and /proc/cpuinfo where cpufreq gives none
    double constant_mhz = 0;  // cpuinfo's, once proved constant (with a kept-descriptor budget); 0: read it
    // A core's scaling_cur_freq kept open (the handle's budget allowing).
    struct kept_frequency {
        uint64_t core;
        kept_slot file;
        kernel::record_end end;  // of its file system
        void release(descriptor_budget &budget) { file.release(budget); }
    };
    kept_rows<kept_frequency> frequency_files;
    stat_figures figures;
    table<corvane_ext_cpu_times> cores;
    kept_table stat;  // proc/stat, where the handle keeps descriptors
    bool sample(family_sample &sample);
    bool read_cpufreq(family_sample &sample, bool &missing);
};

}  // namespace corvane::ext

#endif
