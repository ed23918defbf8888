// cgroup: the exporter's own cgroup, as cAdvisor names a container's
// figures (container_ becoming corvane_cgroup_), labelled with its path.
#include "collectors.h"

#include <string>

namespace corvane::metrics {

namespace {

using G = corvane_ext_cgroup;
using F = family_id;

std::string_view text(const char *value) { return value != nullptr ? value : ""; }

struct byte_field {
    F id;
    uint64_t bit;
    uint64_t G::*value;
};

constexpr byte_field levels[] = {
    {F::corvane_cgroup_spec_cpu_quota, CORVANE_EXT_CGROUP_CPU_QUOTA, &G::cpu_quota_us},
    {F::corvane_cgroup_cpuset_cpus, CORVANE_EXT_CGROUP_CPUSET, &G::cpuset_cpu_count},
    {F::corvane_cgroup_memory_usage_bytes, CORVANE_EXT_CGROUP_MEMORY_USAGE, &G::memory_usage_bytes},
    {F::corvane_cgroup_memory_working_set_bytes, CORVANE_EXT_CGROUP_WORKING_SET, &G::working_set_bytes},
    {F::corvane_cgroup_memory_rss, CORVANE_EXT_CGROUP_MEMORY_ANON, &G::memory_anon_bytes},
    {F::corvane_cgroup_memory_cache, CORVANE_EXT_CGROUP_MEMORY_FILE, &G::memory_file_bytes},
    {F::corvane_cgroup_memory_total_active_file_bytes, CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE,
     &G::memory_active_file_bytes},
    {F::corvane_cgroup_memory_total_inactive_file_bytes, CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE,
     &G::memory_inactive_file_bytes},
    {F::corvane_cgroup_memory_shmem_bytes, CORVANE_EXT_CGROUP_MEMORY_SHMEM, &G::memory_shmem_bytes},
    {F::corvane_cgroup_memory_kernel_usage, CORVANE_EXT_CGROUP_MEMORY_KERNEL, &G::memory_kernel_bytes},
    {F::corvane_cgroup_memory_sock_bytes, CORVANE_EXT_CGROUP_MEMORY_SOCK, &G::memory_sock_bytes},
    {F::corvane_cgroup_memory_swap, CORVANE_EXT_CGROUP_SWAP_USAGE, &G::swap_usage_bytes},
    {F::corvane_cgroup_spec_memory_limit_bytes, CORVANE_EXT_CGROUP_MEMORY_LIMIT, &G::memory_limit_bytes},
    {F::corvane_cgroup_spec_memory_high_bytes, CORVANE_EXT_CGROUP_MEMORY_HIGH, &G::memory_high_bytes},
    {F::corvane_cgroup_spec_memory_swap_limit_bytes, CORVANE_EXT_CGROUP_SWAP_LIMIT, &G::swap_limit_bytes},
    {F::corvane_cgroup_effective_memory_limit_bytes, CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY,
     &G::effective_memory_bytes},
    {F::corvane_cgroup_oom_events_total, CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, &G::memory_events_oom_kill},
    {F::corvane_cgroup_threads, CORVANE_EXT_CGROUP_PIDS_CURRENT, &G::pids_current},
    {F::corvane_cgroup_threads_max, CORVANE_EXT_CGROUP_PIDS_MAX, &G::pids_max},
};

struct event_field {
    std::string_view event;
    uint64_t bit;
    uint64_t G::*value;
};

constexpr event_field events[] = {
    {"high", CORVANE_EXT_CGROUP_EVENTS_HIGH, &G::memory_events_high},
    {"max", CORVANE_EXT_CGROUP_EVENTS_MAX, &G::memory_events_max},
    {"oom", CORVANE_EXT_CGROUP_EVENTS_OOM, &G::memory_events_oom},
    {"oom_kill", CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, &G::memory_events_oom_kill},
};

struct stall_field {
    F id;
    int resource;
    uint64_t line;
};

constexpr stall_field stalls[] = {
    {F::corvane_cgroup_pressure_cpu_waiting_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_SOME},
    {F::corvane_cgroup_pressure_cpu_stalled_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_FULL},
    {F::corvane_cgroup_pressure_memory_waiting_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_SOME},
    {F::corvane_cgroup_pressure_memory_stalled_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_FULL},
    {F::corvane_cgroup_pressure_io_waiting_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_SOME},
    {F::corvane_cgroup_pressure_io_stalled_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_FULL},
};

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

void write_cpu(exposition_writer &out, const G &g, std::string_view id) {
    if (g.present & CORVANE_EXT_CGROUP_CPU_USAGE) {
        out.family(F::corvane_cgroup_cpu_usage_seconds_total);
        out.sample({"total", id}, seconds(g.cpu_usage_ns));
    }
    if (g.present & CORVANE_EXT_CGROUP_CPU_USER) {
        out.family(F::corvane_cgroup_cpu_user_seconds_total);
        out.sample({id}, seconds(g.cpu_user_ns));
    }
    if (g.present & CORVANE_EXT_CGROUP_CPU_SYSTEM) {
        out.family(F::corvane_cgroup_cpu_system_seconds_total);
        out.sample({id}, seconds(g.cpu_system_ns));
    }
    // The throttling counters mean something only under a quota.
    const uint64_t throttling = CORVANE_EXT_CGROUP_CPU_THROTTLING | CORVANE_EXT_CGROUP_CPU_QUOTA;
    if ((g.present & throttling) == throttling) {
        out.family(F::corvane_cgroup_cpu_cfs_periods_total);
        out.sample({id}, g.cpu_periods);
        out.family(F::corvane_cgroup_cpu_cfs_throttled_periods_total);
        out.sample({id}, g.cpu_throttled_periods);
        out.family(F::corvane_cgroup_cpu_cfs_throttled_seconds_total);
        out.sample({id}, seconds(g.cpu_throttled_ns));
    }
    if ((g.present & (CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD)) ==
        (CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD)) {
        out.family(F::corvane_cgroup_spec_cpu_period);
        out.sample({id}, g.cpu_period_us);
    }
    if (g.present & CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) {
        out.family(F::corvane_cgroup_effective_cpus);
        out.sample({id}, g.effective_cpus);
    }
}

struct io_field {
    F id;
    uint64_t bit;
    uint64_t corvane_ext_cgroup_io::*value;
};

constexpr io_field io_fields[] = {
    {F::corvane_cgroup_fs_reads_bytes_total, CORVANE_EXT_CGROUP_IO_BYTES, &corvane_ext_cgroup_io::read_bytes},
    {F::corvane_cgroup_fs_writes_bytes_total, CORVANE_EXT_CGROUP_IO_BYTES, &corvane_ext_cgroup_io::write_bytes},
    {F::corvane_cgroup_fs_reads_total, CORVANE_EXT_CGROUP_IO_OPERATIONS, &corvane_ext_cgroup_io::read_operations},
    {F::corvane_cgroup_fs_writes_total, CORVANE_EXT_CGROUP_IO_OPERATIONS,
     &corvane_ext_cgroup_io::write_operations},
    {F::corvane_cgroup_fs_discards_bytes_total, CORVANE_EXT_CGROUP_IO_DISCARDS,
     &corvane_ext_cgroup_io::discard_bytes},
    {F::corvane_cgroup_fs_discards_total, CORVANE_EXT_CGROUP_IO_DISCARDS,
     &corvane_ext_cgroup_io::discard_operations},
};

void write_io(exposition_writer &out, const corvane_ext *handle, std::string_view id) {
    const std::size_t count = corvane_ext_cgroup_io_count(handle);
    for (const io_field &f : io_fields) {
        out.family(f.id);
        for (std::size_t i = 0; i < count; i++) {
            corvane_ext_cgroup_io row{};
            if (corvane_ext_get_cgroup_io_row(handle, i, &row, sizeof row) != 0 || (row.present & f.bit) == 0)
                continue;
            // The device's name, else its numbers as io.stat gives them.
            const std::string numbers = std::to_string(row.major) + ":" + std::to_string(row.minor);
            const std::string_view device =
                (row.present & CORVANE_EXT_CGROUP_IO_DEVICE) ? text(row.device) : std::string_view(numbers);
            out.sample({device, id}, row.*f.value);
        }
    }
}

} // namespace

bool collect_cgroup(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_CGROUP);
    G g{};
    if (handle == nullptr || corvane_ext_get_cgroup(handle, &g, sizeof g) != 0) return false;
    exposition_writer &out = context.out;
    const std::string_view id = text(g.path);
    constexpr std::string_view hierarchies[] = {"", "v1", "v2", "hybrid"};
    out.family(F::corvane_cgroup_info);
    out.sample({g.version < std::size(hierarchies) ? hierarchies[g.version] : "", id, g.lxcfs != 0 ? "1" : "0"},
               uint64_t{1});
    write_cpu(out, g, id);
    for (const byte_field &f : levels) {
        if ((g.present & f.bit) == 0) continue;
        out.family(f.id);
        out.sample({id}, g.*f.value);
    }
    out.family(F::corvane_cgroup_memory_events_total);
    for (const event_field &e : events)
        if (g.present & e.bit) out.sample({e.event, id}, g.*e.value);
    write_io(out, handle, id);
    for (const stall_field &s : stalls) {
        corvane_ext_pressure p{};
        if (corvane_ext_get_cgroup_pressure(handle, s.resource, &p, sizeof p) != 0 || (p.present & s.line) == 0)
            continue;
        out.family(s.id);
        out.sample({id}, s.line == CORVANE_EXT_PRESSURE_SOME ? p.some_total : p.full_total);
    }
    return true;
}

} // namespace corvane::metrics
