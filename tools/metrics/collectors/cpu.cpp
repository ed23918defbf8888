// cpu, cpufreq and stat: the cpu family's modes per core (and, with
// --collector.cpu.info, /proc/cpuinfo's frequencies), cpufreq's frequencies
// and the counters of /proc/stat besides the modes.
#include "collectors.h"

#include <charconv>
#include <cmath>

namespace corvane::metrics {

namespace {

// Turns the CPU handle into samples for three collectors, each of which asks context.families for
// the handle itself and returns false when it is null. Constant tables pair a presence bit with a
// pointer to member, so the writers loop over rows instead of naming fields, and a clear bit means
// no sample. The per-core writers open a family first and then walk the cores, so a core that
// fails to read ends the walk with false after earlier samples have already gone to the writer.
struct mode_field {
    std::string_view mode;
    uint64_t bit;
    double corvane_ext_cpu_times::*seconds;
};

// node_exporter's eight modes, and the two guest modes of their own family.
constexpr mode_field modes[] = {
    {"idle", CORVANE_EXT_CPU_TIMES_IDLE, &corvane_ext_cpu_times::idle},
    {"iowait", CORVANE_EXT_CPU_TIMES_IOWAIT, &corvane_ext_cpu_times::iowait},
    {"irq", CORVANE_EXT_CPU_TIMES_IRQ, &corvane_ext_cpu_times::irq},
    {"nice", CORVANE_EXT_CPU_TIMES_NICE, &corvane_ext_cpu_times::nice},
    {"softirq", CORVANE_EXT_CPU_TIMES_SOFTIRQ, &corvane_ext_cpu_times::softirq},
    {"steal", CORVANE_EXT_CPU_TIMES_STEAL, &corvane_ext_cpu_times::steal},
    {"system", CORVANE_EXT_CPU_TIMES_SYSTEM, &corvane_ext_cpu_times::system},
    {"user", CORVANE_EXT_CPU_TIMES_USER, &corvane_ext_cpu_times::user},
};

// These labels repeat "nice" and "user" from the table above, so they must stay apart: in one
// family, core 0 would get the same cpu and mode pair twice.
constexpr mode_field guest_modes[] = {
    {"nice", CORVANE_EXT_CPU_TIMES_GUEST_NICE, &corvane_ext_cpu_times::guest_nice},
    {"user", CORVANE_EXT_CPU_TIMES_GUEST, &corvane_ext_cpu_times::guest},
};

// The core's number as its label value.
struct core_label {
    // The largest uint64_t has 20 digits, so to_chars has room for any core number; no terminator
    // is written, because length marks the end.
    char text[24];
    std::size_t length;
    explicit core_label(uint64_t core) : text{} {
        length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, core).ptr - text);
    }
    // The view points into this object, so the label must outlive the sample call that uses it.
    std::string_view view() const { return {text, length}; }
};

// Stops at the first core that fails to read and returns false; with no cores it returns true
// without calling each.
template <typename Each>
bool for_each_core(const corvane_ext *handle, Each each) {
    const std::size_t count = corvane_ext_cpu_core_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        // Zeroed for every core, so that no presence bit or value carries over from the one
        // before.
        corvane_ext_cpu_times core{};
        if (corvane_ext_get_cpu_core(handle, i, &core, sizeof core) != 0) return false;
        each(core);
    }
    return true;
}

// N is deduced from the table, so a row added to it is written without a change here.
template <std::size_t N>
bool write_modes(scrape_context &context, const corvane_ext *handle, family_id id,
                 const mode_field (&fields)[N]) {
    context.out.family(id);
    return for_each_core(handle, [&](const corvane_ext_cpu_times &core) {
        const core_label cpu(core.core);
        for (const mode_field &m : fields)
            if (core.present & m.bit) context.out.sample({cpu.view(), m.mode}, core.*m.seconds);
    });
}

// cpufreq gives kHz: the Hz it means, without a rounding error of the MHz.
double hertz(double mhz, bool from_khz) {
    // A reading of 1234567 kHz arrives as 1234.567 MHz; times 1000 and rounded it is exactly
    // 1234567 again, and times 1000 gives 1234567000 Hz. Other sources need not be whole kHz, so
    // they are only scaled.
    return from_khz ? std::round(mhz * 1000.0) * 1000.0 : mhz * 1e6;
}

struct stat_field {
    family_id id;
    uint64_t bit;
    uint64_t corvane_ext_cpu::*value;
};

constexpr stat_field stat_fields[] = {
    {family_id::corvane_boot_time_seconds, CORVANE_EXT_CPU_BOOT_TIME, &corvane_ext_cpu::boot_time},
    {family_id::corvane_context_switches_total, CORVANE_EXT_CPU_CONTEXT_SWITCHES,
     &corvane_ext_cpu::context_switches},
    {family_id::corvane_intr_total, CORVANE_EXT_CPU_INTERRUPTS, &corvane_ext_cpu::interrupts},
    {family_id::corvane_forks_total, CORVANE_EXT_CPU_FORKS, &corvane_ext_cpu::forks},
    {family_id::corvane_procs_running, CORVANE_EXT_CPU_RUNNING, &corvane_ext_cpu::running},
    {family_id::corvane_procs_blocked, CORVANE_EXT_CPU_BLOCKED, &corvane_ext_cpu::blocked},
};

// The frequencies of the cores whose clock came from `source`.
bool write_frequencies(scrape_context &context, const corvane_ext *handle, family_id id,
                       corvane_ext_frequency_source source) {
    context.out.family(id);
    return for_each_core(handle, [&](const corvane_ext_cpu_times &core) {
        // A core whose clock came from the other source is skipped, not treated as a failure.
        if ((core.present & CORVANE_EXT_CPU_TIMES_FREQUENCY) == 0 || core.frequency_source != source) return;
        const core_label cpu(core.core);
        context.out.sample({cpu.view()}, hertz(core.frequency_mhz, source == CORVANE_EXT_FREQUENCY_CPUFREQ));
    });
}

} // namespace

bool collect_cpu(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_CPU);
    if (handle == nullptr) return false;
    // The families are written in this order and the first failure skips the rest. With cpu_info
    // off, the last operand is true without a call.
    return write_modes(context, handle, family_id::corvane_cpu_seconds_total, modes) &&
           write_modes(context, handle, family_id::corvane_cpu_guest_seconds_total, guest_modes) &&
           (!context.settings.cpu_info || write_frequencies(context, handle, family_id::corvane_cpuinfo_frequency_hertz,
                                                            CORVANE_EXT_FREQUENCY_CPUINFO));
}

// cpufreq alone, as node_exporter's: nothing on a host without it.
bool collect_cpufreq(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_CPU);
    if (handle == nullptr) return false;
    return write_frequencies(context, handle, family_id::corvane_cpu_scaling_frequency_hertz,
                             CORVANE_EXT_FREQUENCY_CPUFREQ);
}

bool collect_stat(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_CPU);
    corvane_ext_cpu cpu{};
    if (handle == nullptr || corvane_ext_get_cpu(handle, &cpu, sizeof cpu) != 0) return false;
    for (const stat_field &f : stat_fields) {
        // Tested before the family is opened, so an absent counter leaves nothing behind, and the
        // collector still succeeds.
        if ((cpu.present & f.bit) == 0) continue;
        context.out.family(f.id);
        context.out.sample(cpu.*f.value);
    }
    return true;
}

} // namespace corvane::metrics
