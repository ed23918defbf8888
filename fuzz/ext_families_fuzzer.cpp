// The parsers of the companion's cpu, memory, pressure and host families,
// one target per kernel file (CORVANE_FUZZ_EXT_FILE names it): the input
// goes to the parser as a string, then through a handle as that file of a
// scratch tree. Whatever the text, a record marks only fields it knows,
// holds 0 in every field it does not mark, finite values that are not
// negative, and the handle reads what the parser reads.
#include "corvane_ext.h"
#include "ext/cpu.h"
#include "ext/host.h"
#include "ext/memory.h"
#include "ext/pressure.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using corvane::fuzz::require;

constexpr char k_file[] = CORVANE_FUZZ_EXT_FILE;
bool is(const char *file) { return strcmp(k_file, file) == 0; }

// The fixture the scratch tree starts from, and the family that reads the file.
struct target {
    const char *fixture;
    uint64_t families;
    corvane_ext_family family;
};
target target_of() {
    if (is("proc/stat") || is("proc/cpuinfo")) return {"ext-cpu-cpuinfo-only", CORVANE_EXT_CPU, CORVANE_EXT_FAMILY_CPU};
    if (is("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"))
        return {"ext-cpu-cpufreq", CORVANE_EXT_CPU, CORVANE_EXT_FAMILY_CPU};
    if (is("proc/meminfo") || is("proc/vmstat"))
        return {"ext-memory-kernel-6.1", CORVANE_EXT_MEMORY, CORVANE_EXT_FAMILY_MEMORY};
    if (is("proc/pressure/cpu")) return {"ext-pressure-kernel-6.1", CORVANE_EXT_PRESSURE, CORVANE_EXT_FAMILY_PRESSURE};
    return {"ext-host-kernel-6.1", CORVANE_EXT_HOST, CORVANE_EXT_FAMILY_HOST};
}

// Every double of the record (between offsets first and end) finite and
// not negative.
template <typename Record>
bool doubles_fine(const Record &r, size_t first, size_t end) {
    for (size_t off = first; off + sizeof(double) <= end; off += sizeof(double)) {
        double v;
        memcpy(&v, reinterpret_cast<const unsigned char *>(&r) + off, sizeof v);
        if (!std::isfinite(v) || v < 0) return false;
    }
    return true;
}

// A field whose bit is clear holds 0: fields are 8 bytes after present,
// field i with bit i (the layouts of memory and vmstat).
template <typename Record>
bool unmarked_fields_zero(const Record &r) {
    const size_t fields = (sizeof r - sizeof(uint64_t)) / sizeof(uint64_t);
    for (size_t i = 0; i < fields; i++) {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const unsigned char *>(&r) + sizeof(uint64_t) * (i + 1), sizeof v);
        if ((r.present & (uint64_t{1} << i)) == 0 && v != 0) return false;
    }
    return (r.present >> fields) == 0;
}

std::string broken_times(const corvane_ext_cpu_times &t) {
    const uint64_t modes = t.present & 0x3FF;
    if ((t.present & ~uint64_t{0x7FF}) != 0) return "a bit of no field in present";
    if ((modes & (modes + 1)) != 0) return "modes not read from the first on";
    if (!doubles_fine(t, offsetof(corvane_ext_cpu_times, user), offsetof(corvane_ext_cpu_times, frequency_source)))
        return "a time or frequency that is no finite count";
    const bool frequency = (t.present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0;
    if (frequency != (t.frequency_source != CORVANE_EXT_FREQUENCY_NONE)) return "frequency without its source";
    if (!frequency && t.frequency_mhz != 0) return "a frequency not present";
    return "";
}

// The cpu family: the stat parser, or cpuinfo and cpufreq on top of a stat
// of two cores.
void fuzz_cpu(const char *text) {
    using corvane::ext::stat_figures;
    corvane::ext::table<corvane_ext_cpu_times> cores;
    stat_figures figures;
    if (is("proc/stat")) {
        if (!corvane::ext::parse_stat(text, 100, figures, cores)) require("out of memory", "in parse_stat");
        if ((figures.counters.present & ~uint64_t{0x7F}) != 0) require("a bit of no counter", "in parse_stat");
        require(broken_times(figures.total), "of the parsed total");
        if (!figures.has_total && figures.total.present != 0) require("a total without its line", "");
    } else if (is("proc/cpuinfo")) {
        corvane::ext::parse_stat("cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n", 100, figures, cores);
        corvane::ext::parse_cpuinfo(text, cores);
    } else {
        corvane::ext::parse_stat("cpu 1 1 1 1\ncpu0 1 1 1 1\n", 100, figures, cores);
        const bool parsed = corvane::ext::parse_scaling_cur_freq(text, cores[0]);
        if (parsed != ((cores[0].present & CORVANE_EXT_CPU_TIMES_FREQUENCY) != 0))
            require("parsed, yet no frequency (or the reverse)", "");
    }
    for (size_t i = 0; i < cores.size(); i++) require(broken_times(cores[i]), "of a parsed core");
}

void fuzz_memory(const char *text) {
    if (is("proc/meminfo")) {
        corvane_ext_memory m{};
        if (corvane::ext::parse_meminfo(text, m) != (m.present != 0)) require("parsed, yet nothing present", "");
        if (!unmarked_fields_zero(m)) require("a meminfo field not present", "");
    } else {
        corvane_ext_vmstat v{};
        if (corvane::ext::parse_vmstat(text, v) != (v.present != 0)) require("parsed, yet nothing present", "");
        if (!unmarked_fields_zero(v)) require("a vmstat field not present", "");
    }
}

void fuzz_pressure(const char *text) {
    corvane_ext_pressure p{};
    if (corvane::ext::parse_pressure(text, p) != (p.present != 0)) require("parsed, yet nothing present", "");
    if ((p.present & ~uint64_t{3}) != 0) require("a bit of no line", "");
    if (!doubles_fine(p, sizeof(uint64_t), sizeof p)) require("a value that is no finite count", "");
    if ((p.present & CORVANE_EXT_PRESSURE_SOME) == 0 && (p.some_avg10 != 0 || p.some_total != 0))
        require("values of a line not present", "");
}

void fuzz_host(const char *text) {
    corvane_ext_host h{};
    const bool parsed = corvane::ext::parse_file_nr(text, h);
    if (parsed != (h.present == CORVANE_EXT_HOST_FILE_HANDLES)) require("parsed, yet nothing present", "");
    if (!parsed && (h.file_handles != 0 || h.file_handles_max != 0)) require("counts not present", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    static const target t = target_of();
    static const std::string &root = corvane::fuzz::scratch_tree(t.fixture);
    if (t.family == CORVANE_EXT_FAMILY_CPU) fuzz_cpu(text.c_str());
    if (t.family == CORVANE_EXT_FAMILY_MEMORY) fuzz_memory(text.c_str());
    if (t.family == CORVANE_EXT_FAMILY_PRESSURE) fuzz_pressure(text.c_str());
    if (t.family == CORVANE_EXT_FAMILY_HOST) fuzz_host(text.c_str());

    // The same text as the file, through a handle: a status, and records
    // only when read.
    corvane::fuzz::write_file(root + "/" + k_file, text);
    corvane_ext_options options = corvane::fuzz::ext_options(root, t.families);
    options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;  // cpuinfo and cpufreq through the reader too
    corvane_ext *handle = corvane::fuzz::sampled_handle(options);
    const corvane_ext_status status = corvane_ext_family_status(handle, t.family);
    if (status != CORVANE_EXT_READ && status != CORVANE_EXT_UNREADABLE) require("neither read nor unreadable", "");
    const bool plain = memchr(data, 0, size) == nullptr && size < 400;  // the parser saw what the reader sees
    int rc = 0;
    switch (t.family) {
    case CORVANE_EXT_FAMILY_CPU: {
        corvane_ext_cpu_times total{};
        rc = corvane_ext_get_cpu_total(handle, &total, sizeof total);
        if (rc == 0) require(broken_times(total), "of the handle's total");
        for (size_t i = 0; i < corvane_ext_cpu_core_count(handle); i++) {
            corvane_ext_cpu_times core{};
            if (corvane_ext_get_cpu_core(handle, i, &core, sizeof core) != 0) require("a core it counted", "");
            require(broken_times(core), "of the handle's core");
        }
        break;
    }
    case CORVANE_EXT_FAMILY_MEMORY: {
        corvane_ext_memory m{};
        rc = corvane_ext_get_memory(handle, &m, sizeof m);
        corvane_ext_memory parsed{};
        if (plain && is("proc/meminfo") && corvane::ext::parse_meminfo(text.c_str(), parsed) != (rc == 0))
            require("the handle and the parser disagree", "on meminfo");
        if (plain && rc == 0 && is("proc/meminfo") && memcmp(&m, &parsed, sizeof m) != 0)
            require("the handle and the parser disagree", "on meminfo's values");
        break;
    }
    case CORVANE_EXT_FAMILY_PRESSURE: {
        corvane_ext_pressure p{};
        rc = corvane_ext_get_pressure(handle, CORVANE_EXT_PRESSURE_CPU, &p, sizeof p);
        corvane_ext_pressure parsed{};
        const bool ok = corvane::ext::parse_pressure(text.c_str(), parsed);
        if (plain && ok != (rc == 0)) require("the handle and the parser disagree", "on pressure");
        if (plain && rc == 0 && memcmp(&p, &parsed, sizeof p) != 0)
            require("the handle and the parser disagree", "on pressure's values");
        break;
    }
    default: {
        corvane_ext_host h{};
        rc = corvane_ext_get_host(handle, &h, sizeof h);
        corvane_ext_host parsed{};
        if (plain && size < 100 && corvane::ext::parse_file_nr(text.c_str(), parsed) != (rc == 0))
            require("the handle and the parser disagree", "on file-nr");
        break;
    }
    }
    if ((rc == 0) != (status == CORVANE_EXT_READ)) require("record and status disagree", "");
    corvane_ext_close(handle);
    return 0;
}
