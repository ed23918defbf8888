/*
 * Fills the cgroup record and its device rows from the files of the v1 memory, cpu, cpuacct and
 * blkio controllers. Usage is read from the cgroup's own folder, while limits and quotas come from
 * a walk up the visible parents in which the tightest wins. Bits in present tell a measured 0 from
 * a figure that was not there. In the memory part the order counts: memsw figures include memory,
 * so memory's usage and limit have to be known before swap is worked out.
 */
#include "ext/cgroup_v1.h"

#include "kernel/saturating.h"
#include "kernel/text_scanner.h"

#include <cstring>

namespace corvane::ext {

namespace {

// memory.stat of v1: the total_* keys count the cgroup and its children.
struct v1_memory_stat {
    uint64_t anon, file, active_file, inactive_file, shmem;
    uint64_t hierarchical_limit, hierarchical_memsw_limit;
};

// Bits for stat_present alone. They must differ from the public bits in the table below, and are
// masked off before the rest goes into out.present.
constexpr uint64_t k_stat_limit = uint64_t{1} << 40;
constexpr uint64_t k_stat_memsw_limit = uint64_t{1} << 41;

// The values are bytes already, hence scale 1; a scale of 0 would make parse_keyed divide by zero.
constexpr keyed_field<v1_memory_stat> k_memory_stat[] = {
    {"total_rss", &v1_memory_stat::anon, CORVANE_EXT_CGROUP_MEMORY_ANON, 1},
    {"total_cache", &v1_memory_stat::file, CORVANE_EXT_CGROUP_MEMORY_FILE, 1},
    {"total_active_file", &v1_memory_stat::active_file, CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE, 1},
    {"total_inactive_file", &v1_memory_stat::inactive_file, CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE, 1},
    {"total_shmem", &v1_memory_stat::shmem, CORVANE_EXT_CGROUP_MEMORY_SHMEM, 1},
    {"hierarchical_memory_limit", &v1_memory_stat::hierarchical_limit, k_stat_limit, 1},
    {"hierarchical_memsw_limit", &v1_memory_stat::hierarchical_memsw_limit, k_stat_memsw_limit, 1},
};

// Keys are compared whole, so the file's "oom_kill_disable" line is not taken for "oom_kill".
constexpr keyed_field<corvane_ext_cgroup> k_oom_control[] = {
    {"oom_kill", &corvane_ext_cgroup::memory_events_oom_kill, CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, 1},
};

// Times in nanoseconds already.
constexpr keyed_field<corvane_ext_cgroup> k_cpu_stat[] = {
    {"nr_periods", &corvane_ext_cgroup::cpu_periods, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1},
    {"nr_throttled", &corvane_ext_cgroup::cpu_throttled_periods, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1},
    {"throttled_time", &corvane_ext_cgroup::cpu_throttled_ns, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1},
};

struct operation_name {
    const char *name;
    blkio_operation operation;
};

constexpr operation_name k_operations[] = {
    {"Read", blkio_operation::read},   {"Write", blkio_operation::write},     {"Sync", blkio_operation::sync},
    {"Async", blkio_operation::async}, {"Discard", blkio_operation::discard}, {"Total", blkio_operation::total},
};

// A row of the device, appended when it has none yet; nullptr when memory ran out.
corvane_ext_cgroup_io *row_of(table<corvane_ext_cgroup_io> &rows, uint32_t major, uint32_t minor) {
    // Both blkio files fill the same rows: "8:0" in the second file finds the row the first one
    // made, and bytes and operations end up side by side.
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].major == major && rows[i].minor == minor) return &rows[i];
    corvane_ext_cgroup_io *row = rows.append();
    if (row != nullptr) {
        row->major = major;
        row->minor = minor;
    }
    return row;
}

using io_row = corvane_ext_cgroup_io;

// A blkio file: the fields of its read, write and discard lines.
struct blkio_file {
    const char *name;
    uint64_t io_row::*read, io_row::*write, io_row::*discard;
    // Set for read and write lines; discard lines set a bit of their own.
    uint64_t bit;
};

constexpr blkio_file k_blkio_files[] = {
    {"blkio.throttle.io_service_bytes", &io_row::read_bytes, &io_row::write_bytes, &io_row::discard_bytes,
     CORVANE_EXT_CGROUP_IO_BYTES},
    {"blkio.throttle.io_serviced", &io_row::read_operations, &io_row::write_operations,
     &io_row::discard_operations, CORVANE_EXT_CGROUP_IO_OPERATIONS},
};

// The figure of a line into its device's row; false when memory ran out.
bool add_blkio_line(table<io_row> &rows, const blkio_file &file, const char *line) {
    uint32_t major = 0;
    uint32_t minor = 0;
    blkio_operation operation = blkio_operation::other;
    uint64_t value = 0;
    // True, because false is kept for memory running out. The closing "Total 4096" line, which has
    // no device, is skipped here.
    if (!parse_blkio_line(line, major, minor, operation, value)) return true;
    uint64_t io_row::*field = nullptr;
    uint64_t bit = file.bit;
    switch (operation) {
    case blkio_operation::read: field = file.read; break;
    case blkio_operation::write: field = file.write; break;
    case blkio_operation::discard:
        field = file.discard;
        // Shared by both files, so it says that bytes, operations or both were filled for
        // discards.
        bit = CORVANE_EXT_CGROUP_IO_DISCARDS;
        break;
    default: return true;  // Sync, Async and Total repeat them
    }
    // Looked up only once the operation is known to be wanted, so a device with nothing but
    // skipped lines gets no row.
    io_row *row = row_of(rows, major, minor);
    if (row == nullptr) return false;
    // Assigned, not summed: a repeated line for the same device and operation replaces the earlier
    // figure.
    row->*field = value;
    row->present |= bit;
    return true;
}

}  // namespace

// "8:0 Read 4096" gives 8, 0, read and 4096. On false, major and minor are 0 and operation is
// other, since they are set only after the whole line has passed.
bool parse_blkio_line(const char *line, uint32_t &major, uint32_t &minor, blkio_operation &operation,
                      uint64_t &value) {
    major = minor = 0;
    value = 0;
    operation = blkio_operation::other;
    kernel::text_scanner scan(line);
    // Read as 64 bits so that a major of 4294967296 is refused by the range check and not cut down
    // to 0.
    uint64_t a = 0;
    uint64_t b = 0;
    const char *p = line;
    while (kernel::text_scanner::is_blank(*p)) p++;
    if (!kernel::text_scanner::is_digit(*p)) return false;
    if (!scan.number(a) || !scan.literal(':') || !kernel::text_scanner::is_digit(*scan.rest()) || !scan.number(b) ||
        a > UINT32_MAX || b > UINT32_MAX)
        return false;
    char name[16];
    if (!scan.word(name, sizeof name)) return false;
    const char *digits = scan.rest();
    while (kernel::text_scanner::is_blank(*digits)) digits++;
    if (!kernel::text_scanner::is_digit(*digits) || !scan.number(value)) return false;
    // An unlisted name still makes a valid line, with operation left at other; the caller decides
    // to skip it.
    for (const operation_name &known : k_operations)
        if (strcmp(known.name, name) == 0) operation = known.operation;
    major = static_cast<uint32_t>(a);
    minor = static_cast<uint32_t>(b);
    return true;
}

void read_v1_memory(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out) {
    const cgroup_place own(folder);
    if (reader.number(own, "memory.usage_in_bytes", out.memory_usage_bytes) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_MEMORY_USAGE;
    v1_memory_stat stat{};
    uint64_t stat_present = 0;
    // The result is not needed: keys that were not found have no bit in stat_present, and their
    // fields stay 0 from the initialiser.
    reader.keyed(own, "memory.stat", k_memory_stat, stat, stat_present);
    out.memory_anon_bytes = stat.anon;
    out.memory_file_bytes = stat.file;
    out.memory_active_file_bytes = stat.active_file;
    out.memory_inactive_file_bytes = stat.inactive_file;
    out.memory_shmem_bytes = stat.shmem;
    out.present |= stat_present & ~(k_stat_limit | k_stat_memsw_limit);

    // The lowest limit of the visible folders, and of all the parents as
    // memory.stat counts them.
    uint64_t limit = 0;
    bool limited = reader.lowest_limit(folder, "memory.limit_in_bytes", limit);
    // The parents' figure can be lower than what the walk found, as the mount may not show them
    // all: 512 MiB on a visible folder and 256 MiB here give 256 MiB.
    if ((stat_present & k_stat_limit) != 0 && stat.hierarchical_limit < k_v1_unlimited &&
        (!limited || stat.hierarchical_limit < limit)) {
        limit = stat.hierarchical_limit;
        limited = true;
    }
    if (limited) {
        out.memory_limit_bytes = limit;
        out.present |= CORVANE_EXT_CGROUP_MEMORY_LIMIT;
    }

    // memsw counts memory and swap together.
    uint64_t memsw = 0;
    // Without the memory usage there is nothing to take off memsw, so swap is left unmeasured.
    if ((out.present & CORVANE_EXT_CGROUP_MEMORY_USAGE) != 0 &&
        reader.number(own, "memory.memsw.usage_in_bytes", memsw) == file_read::read) {
        // The two files are read one after the other, so memsw can come out below usage; hence
        // counter_step() and not a plain minus.
        out.swap_usage_bytes = kernel::counter_step(memsw, out.memory_usage_bytes);
        out.present |= CORVANE_EXT_CGROUP_SWAP_USAGE;
    }
    uint64_t memsw_limit = 0;
    bool memsw_limited = reader.lowest_limit(folder, "memory.memsw.limit_in_bytes", memsw_limit);
    if ((stat_present & k_stat_memsw_limit) != 0 && stat.hierarchical_memsw_limit < k_v1_unlimited &&
        (!memsw_limited || stat.hierarchical_memsw_limit < memsw_limit)) {
        memsw_limit = stat.hierarchical_memsw_limit;
        memsw_limited = true;
    }
    if (memsw_limited) {
        // A memsw limit of 3 GiB over a memory limit of 2 GiB leaves 1 GiB for swap. With no
        // memory limit, 0 is taken off. limit must already include memory.stat's figure.
        out.swap_limit_bytes = kernel::counter_step(memsw_limit, limited ? limit : 0);
        out.present |= CORVANE_EXT_CGROUP_SWAP_LIMIT;
    }

    if (reader.number(own, "memory.failcnt", out.memory_failcnt) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_MEMORY_FAILCNT;
    // Goes straight into the record; a file without an "oom_kill" line leaves the bit clear.
    reader.keyed(own, "memory.oom_control", k_oom_control, out, out.present);
    // number() zeroes its value first, so where this file is missing the field is 0 with its bit
    // clear.
    if (reader.number(own, "memory.kmem.usage_in_bytes", out.memory_kernel_bytes) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_MEMORY_KERNEL;
    if (reader.number(own, "memory.kmem.tcp.usage_in_bytes", out.memory_sock_bytes) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_MEMORY_SOCK;
}

// The two controllers may be in different folders, and either may be closed; its fields are then
// left alone.
void read_v1_cpu(folder_reader &reader, const cgroup_folder &cpu, const cgroup_folder &cpuacct,
                 corvane_ext_cgroup &out) {
    if (cpu) {
        quota_bound bound;
        bool own = true;
        reader.walk(cpu, [&](const cgroup_place &place) {
            const bool first = own;
            // Cleared before any return, so a parent is not taken for the cgroup itself when the
            // cgroup's own period could not be read.
            own = false;
            uint64_t period = 0;
            if (reader.number(place, "cpu.cfs_period_us", period) != file_read::read) return;
            if (first) {
                // Reported even without a quota; the period of the winning quota replaces it
                // below.
                out.cpu_period_us = period;
                out.present |= CORVANE_EXT_CGROUP_CPU_PERIOD;
            }
            uint64_t quota = 0;
            bool limited = false;
            // A quota of -1 comes back as not limited and is not offered, so it cannot win as a
            // small number.
            if (reader.limit(place, "cpu.cfs_quota_us", quota, limited) == file_read::read && limited)
                bound.offer(quota, period);
        });
        if (bound.set) {
            // Quota and period are taken from the same level, as only their ratio means anything.
            // 200000/100000 (2 CPUs) on the cgroup and 50000/50000 (1 CPU) on its parent give
            // 50000 and 50000.
            out.cpu_quota_us = bound.quota;
            out.cpu_period_us = bound.period;
            out.present |= CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD;
        }
        // Read from the cgroup's own folder, even when the quota above came from a parent.
        reader.keyed(cgroup_place(cpu), "cpu.stat", k_cpu_stat, out, out.present);
    }
    if (cpuacct) {
        const cgroup_place own(cpuacct);
        if (reader.number(own, "cpuacct.usage", out.cpu_usage_ns) == file_read::read)
            out.present |= CORVANE_EXT_CGROUP_CPU_USAGE;
        if (reader.number(own, "cpuacct.usage_user", out.cpu_user_ns) == file_read::read)
            out.present |= CORVANE_EXT_CGROUP_CPU_USER;
        if (reader.number(own, "cpuacct.usage_sys", out.cpu_system_ns) == file_read::read)
            out.present |= CORVANE_EXT_CGROUP_CPU_SYSTEM;
    }
}

// False only when memory ran out; trouble with a file is told on the sample by the reader.
bool read_v1_blkio(folder_reader &reader, const cgroup_folder &folder, table<corvane_ext_cgroup_io> &rows) {
    bool ok = true;
    for (const blkio_file &file : k_blkio_files) {
        reader.lines(cgroup_place(folder), file.name, [&](const char *line) {
            // lines() cannot be stopped from here, so after a failure the remaining lines, the
            // second file's too, are passed over.
            if (ok) ok = add_blkio_line(rows, file, line);
        });
    }
    return ok;
}

}  // namespace corvane::ext
