// cgroup: the exporter's own cgroup, as cAdvisor names a container's
// figures (container_ becoming corvane_cgroup_), labelled with its path.
#include "collectors.h"

#include <string>

namespace corvane::metrics {

namespace {


// Turns one sampled cgroup handle into metric families labelled with the cgroup's path. The entry
// point at the end copies the figures into a local struct, then writes the info line, CPU, single
// figures, memory events, block I/O and pressure in that order. Tables pair a family or event with
// a presence bit and a struct member, so a figure the kernel did not give is left out rather than
// written as 0. A family must be selected on the writer before its samples, and the path view is
// shared by them all.
std::string_view text(const char *value) { return value != nullptr ? value : ""; }

// One figure that becomes a family with a single sample. The member is written unscaled, so rows
// hold counts and microseconds as well as bytes.
struct byte_field {
    family_id id;
    uint64_t bit;
    uint64_t corvane_ext_cgroup::*value;
};

// Rows are written in this order. A figure can be added with a row alone if its member is a
// uint64_t and its family takes the path as its one label; one that needs scaling or a second
// label belongs in code such as write_cpu.
constexpr byte_field levels[] = {
    {family_id::corvane_cgroup_spec_cpu_quota, CORVANE_EXT_CGROUP_CPU_QUOTA, &corvane_ext_cgroup::cpu_quota_us},
    {family_id::corvane_cgroup_cpuset_cpus, CORVANE_EXT_CGROUP_CPUSET, &corvane_ext_cgroup::cpuset_cpu_count},
    {family_id::corvane_cgroup_memory_usage_bytes, CORVANE_EXT_CGROUP_MEMORY_USAGE, &corvane_ext_cgroup::memory_usage_bytes},
    {family_id::corvane_cgroup_memory_working_set_bytes, CORVANE_EXT_CGROUP_WORKING_SET, &corvane_ext_cgroup::working_set_bytes},
    {family_id::corvane_cgroup_memory_rss, CORVANE_EXT_CGROUP_MEMORY_ANON, &corvane_ext_cgroup::memory_anon_bytes},
    {family_id::corvane_cgroup_memory_cache, CORVANE_EXT_CGROUP_MEMORY_FILE, &corvane_ext_cgroup::memory_file_bytes},
    {family_id::corvane_cgroup_memory_total_active_file_bytes, CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE,
     &corvane_ext_cgroup::memory_active_file_bytes},
    {family_id::corvane_cgroup_memory_total_inactive_file_bytes, CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE,
     &corvane_ext_cgroup::memory_inactive_file_bytes},
    {family_id::corvane_cgroup_memory_shmem_bytes, CORVANE_EXT_CGROUP_MEMORY_SHMEM, &corvane_ext_cgroup::memory_shmem_bytes},
    {family_id::corvane_cgroup_memory_kernel_usage, CORVANE_EXT_CGROUP_MEMORY_KERNEL, &corvane_ext_cgroup::memory_kernel_bytes},
    {family_id::corvane_cgroup_memory_sock_bytes, CORVANE_EXT_CGROUP_MEMORY_SOCK, &corvane_ext_cgroup::memory_sock_bytes},
    {family_id::corvane_cgroup_memory_swap, CORVANE_EXT_CGROUP_SWAP_USAGE, &corvane_ext_cgroup::swap_usage_bytes},
    {family_id::corvane_cgroup_spec_memory_limit_bytes, CORVANE_EXT_CGROUP_MEMORY_LIMIT, &corvane_ext_cgroup::memory_limit_bytes},
    {family_id::corvane_cgroup_spec_memory_high_bytes, CORVANE_EXT_CGROUP_MEMORY_HIGH, &corvane_ext_cgroup::memory_high_bytes},
    {family_id::corvane_cgroup_spec_memory_swap_limit_bytes, CORVANE_EXT_CGROUP_SWAP_LIMIT, &corvane_ext_cgroup::swap_limit_bytes},
    {family_id::corvane_cgroup_effective_memory_limit_bytes, CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY,
     &corvane_ext_cgroup::effective_memory_bytes},
    {family_id::corvane_cgroup_oom_events_total, CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, &corvane_ext_cgroup::memory_events_oom_kill},
    {family_id::corvane_cgroup_threads, CORVANE_EXT_CGROUP_PIDS_CURRENT, &corvane_ext_cgroup::pids_current},
    {family_id::corvane_cgroup_threads_max, CORVANE_EXT_CGROUP_PIDS_MAX, &corvane_ext_cgroup::pids_max},
};

// One sample of the memory events family, told apart from the others by the event label.
struct event_field {
    std::string_view event;
    uint64_t bit;
    uint64_t corvane_ext_cgroup::*value;
};

// The oom_kill count also feeds corvane_cgroup_oom_events_total through levels, so both families
// show the same number.
constexpr event_field events[] = {
    {"high", CORVANE_EXT_CGROUP_EVENTS_HIGH, &corvane_ext_cgroup::memory_events_high},
    {"max", CORVANE_EXT_CGROUP_EVENTS_MAX, &corvane_ext_cgroup::memory_events_max},
    {"oom", CORVANE_EXT_CGROUP_EVENTS_OOM, &corvane_ext_cgroup::memory_events_oom},
    {"oom_kill", CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, &corvane_ext_cgroup::memory_events_oom_kill},
};

// One pressure total. The field line does two jobs: it is the bit tested in the pressure's present
// mask, and it selects which of the two totals is written.
struct stall_field {
    family_id id;
    int resource;
    uint64_t line;
};

constexpr stall_field stalls[] = {
    {family_id::corvane_cgroup_pressure_cpu_waiting_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_cgroup_pressure_cpu_stalled_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_FULL},
    {family_id::corvane_cgroup_pressure_memory_waiting_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_cgroup_pressure_memory_stalled_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_FULL},
    {family_id::corvane_cgroup_pressure_io_waiting_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_cgroup_pressure_io_stalled_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_FULL},
};

// Converts before dividing, so fractions survive: 1500000000 ns gives 1.5. A double holds whole
// nanoseconds exactly up to 2^53, about 104 days of CPU time; beyond that the last digits are
// rounded.
double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

void write_cpu(exposition_writer &out, const corvane_ext_cgroup &g, std::string_view id) {
    if (g.present & CORVANE_EXT_CGROUP_CPU_USAGE) {
        out.family(family_id::corvane_cgroup_cpu_usage_seconds_total);
        // Label values carry no names here, so their order matters: this family takes a leading
        // value before the path, unlike the other CPU families.
        out.sample({"total", id}, seconds(g.cpu_usage_ns));
    }
    if (g.present & CORVANE_EXT_CGROUP_CPU_USER) {
        out.family(family_id::corvane_cgroup_cpu_user_seconds_total);
        out.sample({id}, seconds(g.cpu_user_ns));
    }
    if (g.present & CORVANE_EXT_CGROUP_CPU_SYSTEM) {
        out.family(family_id::corvane_cgroup_cpu_system_seconds_total);
        out.sample({id}, seconds(g.cpu_system_ns));
    }
    // The throttling counters mean something only under a quota.
    const uint64_t throttling = CORVANE_EXT_CGROUP_CPU_THROTTLING | CORVANE_EXT_CGROUP_CPU_QUOTA;
    // Comparing with the whole mask demands both bits; a plain non-zero test would pass with
    // either one. With throttling counters but no quota, the result holds one bit and all three
    // families are skipped.
    if ((g.present & throttling) == throttling) {
        out.family(family_id::corvane_cgroup_cpu_cfs_periods_total);
        out.sample({id}, g.cpu_periods);
        out.family(family_id::corvane_cgroup_cpu_cfs_throttled_periods_total);
        out.sample({id}, g.cpu_throttled_periods);
        out.family(family_id::corvane_cgroup_cpu_cfs_throttled_seconds_total);
        out.sample({id}, seconds(g.cpu_throttled_ns));
    }
    // The period is written only beside a quota, which itself comes from the levels table.
    if ((g.present & (CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD)) ==
        (CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD)) {
        out.family(family_id::corvane_cgroup_spec_cpu_period);
        out.sample({id}, g.cpu_period_us);
    }
    if (g.present & CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) {
        out.family(family_id::corvane_cgroup_effective_cpus);
        out.sample({id}, g.effective_cpus);
    }
}

struct io_field {
    family_id id;
    uint64_t bit;
    uint64_t corvane_ext_cgroup_io::*value;
};

// Reads and writes of a kind share one bit, so they appear or vanish together for a device.
constexpr io_field io_fields[] = {
    {family_id::corvane_cgroup_fs_reads_bytes_total, CORVANE_EXT_CGROUP_IO_BYTES, &corvane_ext_cgroup_io::read_bytes},
    {family_id::corvane_cgroup_fs_writes_bytes_total, CORVANE_EXT_CGROUP_IO_BYTES, &corvane_ext_cgroup_io::write_bytes},
    {family_id::corvane_cgroup_fs_reads_total, CORVANE_EXT_CGROUP_IO_OPERATIONS, &corvane_ext_cgroup_io::read_operations},
    {family_id::corvane_cgroup_fs_writes_total, CORVANE_EXT_CGROUP_IO_OPERATIONS,
     &corvane_ext_cgroup_io::write_operations},
    {family_id::corvane_cgroup_fs_discards_bytes_total, CORVANE_EXT_CGROUP_IO_DISCARDS,
     &corvane_ext_cgroup_io::discard_bytes},
    {family_id::corvane_cgroup_fs_discards_total, CORVANE_EXT_CGROUP_IO_DISCARDS,
     &corvane_ext_cgroup_io::discard_operations},
};

void write_io(exposition_writer &out, const corvane_ext *handle, std::string_view id) {
    const std::size_t count = corvane_ext_cgroup_io_count(handle);
    // Families are the outer loop and devices the inner one, because the exposition format wants
    // all samples of a family in one group. The price is that each row is fetched again for every
    // field.
    for (const io_field &f : io_fields) {
        out.family(f.id);
        for (std::size_t i = 0; i < count; i++) {
            corvane_ext_cgroup_io row{};
            // A row that cannot be read, or lacks this kind of figure, drops only its own sample;
            // the other devices still appear.
            if (corvane_ext_get_cgroup_io_row(handle, i, &row, sizeof row) != 0 || (row.present & f.bit) == 0)
                continue;
            // The device's name, else its numbers as io.stat gives them.
            const std::string numbers = std::to_string(row.major) + ":" + std::to_string(row.minor);
            // The view may point into numbers, so that string has to be a named variable that
            // outlives the sample call. Major 8 and minor 0 without a device name give the label
            // 8:0.
            const std::string_view device =
                (row.present & CORVANE_EXT_CGROUP_IO_DEVICE) ? text(row.device) : std::string_view(numbers);
            out.sample({device, id}, row.*f.value);
        }
    }
}

} // namespace

bool collect_cgroup(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_CGROUP);
    corvane_ext_cgroup g{};
    // This is the only failure, and it comes before anything is written. After it, absent figures
    // merely leave gaps and the collector still succeeds.
    if (handle == nullptr || corvane_ext_get_cgroup(handle, &g, sizeof g) != 0) return false;
    exposition_writer &out = context.out;
    const std::string_view id = text(g.path);
    constexpr std::string_view hierarchies[] = {"", "v1", "v2", "hybrid"};
    out.family(family_id::corvane_cgroup_info);
    // The version indexes the names after a bounds check: 2 gives v2, 3 gives hybrid, and 4 or
    // more gives an empty label, as 0 does.
    out.sample({g.version < std::size(hierarchies) ? hierarchies[g.version] : "", id, g.lxcfs != 0 ? "1" : "0"},
               uint64_t{1});
    write_cpu(out, g, id);
    for (const byte_field &f : levels) {
        if ((g.present & f.bit) == 0) continue;
        out.family(f.id);
        out.sample({id}, g.*f.value);
    }
    out.family(family_id::corvane_cgroup_memory_events_total);
    for (const event_field &e : events)
        if (g.present & e.bit) out.sample({e.event, id}, g.*e.value);
    write_io(out, handle, id);
    for (const stall_field &s : stalls) {
        corvane_ext_pressure p{};
        // A resource whose pressure cannot be read skips its row without failing the scrape. Each
        // resource has two rows, so it is queried twice.
        if (corvane_ext_get_cgroup_pressure(handle, s.resource, &p, sizeof p) != 0 || (p.present & s.line) == 0)
            continue;
        out.family(s.id);
        out.sample({id}, s.line == CORVANE_EXT_PRESSURE_SOME ? p.some_total : p.full_total);
    }
    return true;
}

} // namespace corvane::metrics
