#include "families_json.h"

#include <cstddef>
#include <utility>

namespace corvane::tool {

namespace {

void add_load(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_load load{};
    if (corvane_ext_get_load(handle, &load, sizeof load) != 0) return;
    if (load.present & CORVANE_EXT_LOAD_AVERAGES) {
        yyjson_mut_obj_add_real(doc, obj, "load1", load.load1);
        yyjson_mut_obj_add_real(doc, obj, "load5", load.load5);
        yyjson_mut_obj_add_real(doc, obj, "load15", load.load15);
    }
    if (load.present & CORVANE_EXT_LOAD_TASKS) {
        yyjson_mut_obj_add_uint(doc, obj, "runnable", load.runnable);
        yyjson_mut_obj_add_uint(doc, obj, "tasks", load.tasks);
    }
    if (load.present & CORVANE_EXT_LOAD_NEWEST_PID)
        yyjson_mut_obj_add_uint(doc, obj, "newest_pid", load.newest_pid);
}

template <typename Record>
struct count_field {
    const char *key;
    uint64_t bit;
    uint64_t Record::*value;
};

template <typename Record, std::size_t N>
void add_counts(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Record &r, const count_field<Record> (&fields)[N]) {
    for (const count_field<Record> &f : fields)
        if (r.present & f.bit) yyjson_mut_obj_add_uint(doc, obj, f.key, r.*f.value);
}

struct mode_field {
    const char *key;
    uint64_t bit;
    double corvane_ext_cpu_times::*seconds;
};

constexpr mode_field cpu_modes[] = {
    {"user", CORVANE_EXT_CPU_TIMES_USER, &corvane_ext_cpu_times::user},
    {"nice", CORVANE_EXT_CPU_TIMES_NICE, &corvane_ext_cpu_times::nice},
    {"system", CORVANE_EXT_CPU_TIMES_SYSTEM, &corvane_ext_cpu_times::system},
    {"idle", CORVANE_EXT_CPU_TIMES_IDLE, &corvane_ext_cpu_times::idle},
    {"iowait", CORVANE_EXT_CPU_TIMES_IOWAIT, &corvane_ext_cpu_times::iowait},
    {"irq", CORVANE_EXT_CPU_TIMES_IRQ, &corvane_ext_cpu_times::irq},
    {"softirq", CORVANE_EXT_CPU_TIMES_SOFTIRQ, &corvane_ext_cpu_times::softirq},
    {"steal", CORVANE_EXT_CPU_TIMES_STEAL, &corvane_ext_cpu_times::steal},
    {"guest", CORVANE_EXT_CPU_TIMES_GUEST, &corvane_ext_cpu_times::guest},
    {"guest_nice", CORVANE_EXT_CPU_TIMES_GUEST_NICE, &corvane_ext_cpu_times::guest_nice},
};

yyjson_mut_val *cpu_times(yyjson_mut_doc *doc, const corvane_ext_cpu_times &t, bool core) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    if (core) yyjson_mut_obj_add_uint(doc, obj, "core", t.core);
    for (const mode_field &m : cpu_modes)
        if (t.present & m.bit) yyjson_mut_obj_add_real(doc, obj, m.key, t.*m.seconds);
    if (core && (t.present & CORVANE_EXT_CPU_TIMES_FREQUENCY)) {
        yyjson_mut_obj_add_real(doc, obj, "frequency_mhz", t.frequency_mhz);
        yyjson_mut_obj_add_str(doc, obj, "frequency_source",
                               t.frequency_source == CORVANE_EXT_FREQUENCY_CPUFREQ ? "cpufreq" : "cpuinfo");
    }
    return obj;
}

using C = corvane_ext_cpu;
constexpr count_field<C> cpu_counts[] = {
    {"context_switches", CORVANE_EXT_CPU_CONTEXT_SWITCHES, &C::context_switches},
    {"interrupts", CORVANE_EXT_CPU_INTERRUPTS, &C::interrupts},
    {"soft_interrupts", CORVANE_EXT_CPU_SOFT_INTERRUPTS, &C::soft_interrupts},
    {"forks", CORVANE_EXT_CPU_FORKS, &C::forks},
    {"running", CORVANE_EXT_CPU_RUNNING, &C::running},
    {"blocked", CORVANE_EXT_CPU_BLOCKED, &C::blocked},
    {"boot_time", CORVANE_EXT_CPU_BOOT_TIME, &C::boot_time},
};

void add_cpu(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_cpu cpu{};
    if (corvane_ext_get_cpu(handle, &cpu, sizeof cpu) == 0) add_counts(doc, obj, cpu, cpu_counts);
    corvane_ext_cpu_times total{};
    if (corvane_ext_get_cpu_total(handle, &total, sizeof total) == 0)
        yyjson_mut_obj_add_val(doc, obj, "total", cpu_times(doc, total, false));
    yyjson_mut_val *cores = yyjson_mut_arr(doc);
    const std::size_t count = corvane_ext_cpu_core_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_cpu_times core{};
        if (corvane_ext_get_cpu_core(handle, i, &core, sizeof core) == 0)
            yyjson_mut_arr_append(cores, cpu_times(doc, core, true));
    }
    yyjson_mut_obj_add_val(doc, obj, "cores", cores);
}

using M = corvane_ext_memory;
constexpr count_field<M> memory_counts[] = {
    {"total", CORVANE_EXT_MEMORY_TOTAL, &M::total},
    {"free", CORVANE_EXT_MEMORY_FREE, &M::free},
    {"available", CORVANE_EXT_MEMORY_AVAILABLE, &M::available},
    {"buffers", CORVANE_EXT_MEMORY_BUFFERS, &M::buffers},
    {"cached", CORVANE_EXT_MEMORY_CACHED, &M::cached},
    {"swap_cached", CORVANE_EXT_MEMORY_SWAP_CACHED, &M::swap_cached},
    {"active", CORVANE_EXT_MEMORY_ACTIVE, &M::active},
    {"inactive", CORVANE_EXT_MEMORY_INACTIVE, &M::inactive},
    {"active_anon", CORVANE_EXT_MEMORY_ACTIVE_ANON, &M::active_anon},
    {"inactive_anon", CORVANE_EXT_MEMORY_INACTIVE_ANON, &M::inactive_anon},
    {"active_file", CORVANE_EXT_MEMORY_ACTIVE_FILE, &M::active_file},
    {"inactive_file", CORVANE_EXT_MEMORY_INACTIVE_FILE, &M::inactive_file},
    {"shmem", CORVANE_EXT_MEMORY_SHMEM, &M::shmem},
    {"sreclaimable", CORVANE_EXT_MEMORY_SRECLAIMABLE, &M::sreclaimable},
    {"sunreclaim", CORVANE_EXT_MEMORY_SUNRECLAIM, &M::sunreclaim},
    {"dirty", CORVANE_EXT_MEMORY_DIRTY, &M::dirty},
    {"writeback", CORVANE_EXT_MEMORY_WRITEBACK, &M::writeback},
    {"mapped", CORVANE_EXT_MEMORY_MAPPED, &M::mapped},
    {"anon_pages", CORVANE_EXT_MEMORY_ANON_PAGES, &M::anon_pages},
    {"huge_pages_total", CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL, &M::huge_pages_total},
    {"huge_pages_free", CORVANE_EXT_MEMORY_HUGE_PAGES_FREE, &M::huge_pages_free},
    {"huge_pages_rsvd", CORVANE_EXT_MEMORY_HUGE_PAGES_RSVD, &M::huge_pages_rsvd},
    {"huge_pages_surp", CORVANE_EXT_MEMORY_HUGE_PAGES_SURP, &M::huge_pages_surp},
    {"huge_page_size", CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE, &M::huge_page_size},
    {"commit_limit", CORVANE_EXT_MEMORY_COMMIT_LIMIT, &M::commit_limit},
    {"committed_as", CORVANE_EXT_MEMORY_COMMITTED_AS, &M::committed_as},
    {"swap_total", CORVANE_EXT_MEMORY_SWAP_TOTAL, &M::swap_total},
    {"swap_free", CORVANE_EXT_MEMORY_SWAP_FREE, &M::swap_free},
    {"zswap", CORVANE_EXT_MEMORY_ZSWAP, &M::zswap},
    {"zswapped", CORVANE_EXT_MEMORY_ZSWAPPED, &M::zswapped},
};

using V = corvane_ext_vmstat;
constexpr count_field<V> vmstat_counts[] = {
    {"pswpin", CORVANE_EXT_VMSTAT_PSWPIN, &V::pswpin},
    {"pswpout", CORVANE_EXT_VMSTAT_PSWPOUT, &V::pswpout},
    {"pgfault", CORVANE_EXT_VMSTAT_PGFAULT, &V::pgfault},
    {"pgmajfault", CORVANE_EXT_VMSTAT_PGMAJFAULT, &V::pgmajfault},
    {"oom_kill", CORVANE_EXT_VMSTAT_OOM_KILL, &V::oom_kill},
};

void add_memory(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_memory memory{};
    if (corvane_ext_get_memory(handle, &memory, sizeof memory) == 0) add_counts(doc, obj, memory, memory_counts);
    corvane_ext_vmstat vmstat{};
    if (corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat) == 0) {
        yyjson_mut_val *counts = yyjson_mut_obj(doc);
        add_counts(doc, counts, vmstat, vmstat_counts);
        yyjson_mut_obj_add_val(doc, obj, "vmstat", counts);
    }
}

void add_pressure(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    constexpr std::pair<corvane_ext_pressure_resource, const char *> resources[] = {
        {CORVANE_EXT_PRESSURE_CPU, "cpu"},
        {CORVANE_EXT_PRESSURE_MEMORY, "memory"},
        {CORVANE_EXT_PRESSURE_IO, "io"},
        {CORVANE_EXT_PRESSURE_IRQ, "irq"}};
    for (const auto &[resource, key] : resources) {
        corvane_ext_pressure p{};
        if (corvane_ext_get_pressure(handle, resource, &p, sizeof p) != 0 || p.present == 0) continue;
        yyjson_mut_val *lines = yyjson_mut_obj(doc);
        const auto add_line = [&](uint64_t bit, const char *name, double avg10, double avg60, double avg300,
                                  double total) {
            if ((p.present & bit) == 0) return;
            yyjson_mut_val *line = yyjson_mut_obj(doc);
            yyjson_mut_obj_add_real(doc, line, "avg10", avg10);
            yyjson_mut_obj_add_real(doc, line, "avg60", avg60);
            yyjson_mut_obj_add_real(doc, line, "avg300", avg300);
            yyjson_mut_obj_add_real(doc, line, "total_seconds", total);
            yyjson_mut_obj_add_val(doc, lines, name, line);
        };
        add_line(CORVANE_EXT_PRESSURE_SOME, "some", p.some_avg10, p.some_avg60, p.some_avg300, p.some_total);
        add_line(CORVANE_EXT_PRESSURE_FULL, "full", p.full_avg10, p.full_avg60, p.full_avg300, p.full_total);
        yyjson_mut_obj_add_val(doc, obj, key, lines);
    }
}

void add_host(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_host host{};
    if (corvane_ext_get_host(handle, &host, sizeof host) != 0) return;
    const std::pair<uint64_t, std::pair<const char *, const char *>> names[] = {
        {CORVANE_EXT_HOST_HOSTNAME, {"hostname", host.hostname}},
        {CORVANE_EXT_HOST_RELEASE, {"release", host.release}},
        {CORVANE_EXT_HOST_VERSION, {"version", host.version}},
        {CORVANE_EXT_HOST_MACHINE, {"machine", host.machine}}};
    for (const auto &[bit, name] : names)
        if ((host.present & bit) && name.second != nullptr) yyjson_mut_obj_add_strcpy(doc, obj, name.first, name.second);
    using H = corvane_ext_host;
    constexpr count_field<H> counts[] = {
        {"file_handles", CORVANE_EXT_HOST_FILE_HANDLES, &H::file_handles},
        {"file_handles_max", CORVANE_EXT_HOST_FILE_HANDLES, &H::file_handles_max},
        {"processes", CORVANE_EXT_HOST_PROCESSES, &H::processes},
        {"threads", CORVANE_EXT_HOST_THREADS, &H::threads}};
    add_counts(doc, obj, host, counts);
}

struct family_json {
    corvane_ext_family family;
    const char *key;
    void (*add)(yyjson_mut_doc *, yyjson_mut_val *, const corvane_ext *);
};

constexpr family_json family_writers[] = {
    {CORVANE_EXT_FAMILY_LOAD, "load", add_load},
    {CORVANE_EXT_FAMILY_CPU, "cpu", add_cpu},
    {CORVANE_EXT_FAMILY_MEMORY, "memory", add_memory},
    {CORVANE_EXT_FAMILY_PRESSURE, "pressure", add_pressure},
    {CORVANE_EXT_FAMILY_HOST, "host", add_host},
};

const char *status_text(corvane_ext_status status) {
    switch (status) {
    case CORVANE_EXT_READ: return "read";
    case CORVANE_EXT_UNREADABLE: return "unreadable";
    case CORVANE_EXT_UNSUPPORTED: return "unsupported";
    case CORVANE_EXT_NOT_ASKED: break;
    }
    return "not asked";
}

} // namespace

void add_families_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle) {
    yyjson_mut_val *section = yyjson_mut_obj(doc);
    for (const family_json &f : family_writers) {
        const corvane_ext_status status = corvane_ext_family_status(handle, f.family);
        if (status == CORVANE_EXT_NOT_ASKED) continue;
        yyjson_mut_val *record = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, record, "status", status_text(status));
        if (status == CORVANE_EXT_READ) f.add(doc, record, handle);
        else yyjson_mut_obj_add_strcpy(doc, record, "error", corvane_ext_family_error(handle, f.family));
        yyjson_mut_obj_add_val(doc, section, f.key, record);
    }
    yyjson_mut_obj_add_val(doc, root, "families", section);
}

} // namespace corvane::tool
