/*
 * Fills a cgroup record, a table of I/O rows and an array of pressure records from the text files
 * of one cgroup v2 folder. Each read_ function goes through the caller's folder_reader and marks
 * what it got in present bits, so a figure that couldn't be read stays distinct from a real zero.
 * Single numbers and keyed files are left to the reader, while cpu.max and io.stat lines go
 * through the two parsers here, which touch no files. Unreadable files don't stop a read; where a
 * function returns bool, false from read_cpuset and read_v2_io means that storage couldn't grow.
 */
#include "ext/cgroup_v2.h"

#include "ext/pressure.h"
#include "kernel/cpu_list.h"
#include "kernel/text_scanner.h"

#include <cstring>

namespace corvane::ext {

namespace {

// Each entry gives the key in the file, the field it fills, the present bit and a factor: 1 keeps
// the value as it stands, where k_cpu_stat uses 1000.
constexpr keyed_field<corvane_ext_cgroup> k_memory_stat[] = {
    {"anon", &corvane_ext_cgroup::memory_anon_bytes, CORVANE_EXT_CGROUP_MEMORY_ANON, 1},
    {"file", &corvane_ext_cgroup::memory_file_bytes, CORVANE_EXT_CGROUP_MEMORY_FILE, 1},
    {"active_file", &corvane_ext_cgroup::memory_active_file_bytes, CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE, 1},
    {"inactive_file", &corvane_ext_cgroup::memory_inactive_file_bytes, CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE, 1},
    {"shmem", &corvane_ext_cgroup::memory_shmem_bytes, CORVANE_EXT_CGROUP_MEMORY_SHMEM, 1},
    {"kernel", &corvane_ext_cgroup::memory_kernel_bytes, CORVANE_EXT_CGROUP_MEMORY_KERNEL, 1},
    {"sock", &corvane_ext_cgroup::memory_sock_bytes, CORVANE_EXT_CGROUP_MEMORY_SOCK, 1},
};

constexpr keyed_field<corvane_ext_cgroup> k_memory_events[] = {
    {"high", &corvane_ext_cgroup::memory_events_high, CORVANE_EXT_CGROUP_EVENTS_HIGH, 1},
    {"max", &corvane_ext_cgroup::memory_events_max, CORVANE_EXT_CGROUP_EVENTS_MAX, 1},
    {"oom", &corvane_ext_cgroup::memory_events_oom, CORVANE_EXT_CGROUP_EVENTS_OOM, 1},
    {"oom_kill", &corvane_ext_cgroup::memory_events_oom_kill, CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, 1},
};

// Times in microseconds, kept in nanoseconds.
constexpr keyed_field<corvane_ext_cgroup> k_cpu_stat[] = {
    {"usage_usec", &corvane_ext_cgroup::cpu_usage_ns, CORVANE_EXT_CGROUP_CPU_USAGE, 1000},
    {"user_usec", &corvane_ext_cgroup::cpu_user_ns, CORVANE_EXT_CGROUP_CPU_USER, 1000},
    {"system_usec", &corvane_ext_cgroup::cpu_system_ns, CORVANE_EXT_CGROUP_CPU_SYSTEM, 1000},
    {"nr_periods", &corvane_ext_cgroup::cpu_periods, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1},
    {"nr_throttled", &corvane_ext_cgroup::cpu_throttled_periods, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1},
    {"throttled_usec", &corvane_ext_cgroup::cpu_throttled_ns, CORVANE_EXT_CGROUP_CPU_THROTTLING, 1000},
};

using io_row = corvane_ext_cgroup_io;

// Pairs an io.stat key with the row's field through a member pointer, so one loop serves them all.
struct io_key {
    const char *key;
    uint64_t io_row::*field;
    uint64_t bit;
};

// Two keys share each bit, so a line with only rbytes still sets the bytes bit and leaves
// write_bytes as the caller had it.
constexpr io_key k_io_keys[] = {
    {"rbytes", &io_row::read_bytes, CORVANE_EXT_CGROUP_IO_BYTES},
    {"wbytes", &io_row::write_bytes, CORVANE_EXT_CGROUP_IO_BYTES},
    {"rios", &io_row::read_operations, CORVANE_EXT_CGROUP_IO_OPERATIONS},
    {"wios", &io_row::write_operations, CORVANE_EXT_CGROUP_IO_OPERATIONS},
    {"dbytes", &io_row::discard_bytes, CORVANE_EXT_CGROUP_IO_DISCARDS},
    {"dios", &io_row::discard_operations, CORVANE_EXT_CGROUP_IO_DISCARDS},
};

// Reads "8:0" as major 8 and minor 0. It works on a copy of the scanner, so on failure scan, major
// and minor are all unchanged.
bool device_number(kernel::text_scanner &scan, uint32_t &major, uint32_t &minor) {
    uint64_t a = 0;
    uint64_t b = 0;
    const char *p = scan.rest();
    while (kernel::text_scanner::is_blank(*p)) p++;
    if (!kernel::text_scanner::is_digit(*p)) return false;
    kernel::text_scanner at(p);
    // The digit check after the colon makes the minor follow at once: "8: 0" is refused.
    if (!at.number(a) || !at.literal(':') || !kernel::text_scanner::is_digit(*at.rest()) || !at.number(b))
        return false;
    // Checked before the casts, which would otherwise cut a larger number down to some other
    // device's.
    if (a > UINT32_MAX || b > UINT32_MAX) return false;
    major = static_cast<uint32_t>(a);
    minor = static_cast<uint32_t>(b);
    scan = at;
    return true;
}

}  // namespace

// The results are zeroed first and set only once the whole text has passed, so a false return
// leaves quota and period 0 and limited false.
bool parse_cpu_max(const char *text, uint64_t &quota, bool &limited, uint64_t &period) {
    quota = 0;
    period = 0;
    limited = false;
    const char *p = text;
    while (kernel::text_scanner::is_blank(*p)) p++;
    uint64_t q = 0;
    bool has_quota = false;
    // The blank after "max" is required: "maximum 100000" falls to the other branch and fails
    // there for want of a digit.
    if (strncmp(p, "max", 3) == 0 && kernel::text_scanner::is_blank(p[3])) {
        p += 3;
    } else {
        if (!kernel::text_scanner::is_digit(*p)) return false;
        kernel::text_scanner scan(p);
        scan.number(q);
        p = scan.rest();
        has_quota = true;
    }
    if (!kernel::text_scanner::is_blank(*p)) return false;
    while (*p == ' ' || *p == '\t') p++;
    // The period is mandatory, so a lone "max" or "50000" is refused.
    if (!kernel::text_scanner::is_digit(*p)) return false;
    kernel::text_scanner scan(p);
    uint64_t per = 0;
    scan.number(per);
    char rest[2];
    // Only whether another word follows matters, not its text, hence the tiny buffer. A zero
    // period is refused too, as a quota over it has no meaning.
    if (scan.word(rest, sizeof rest) || per == 0) return false;
    quota = has_quota ? q : 0;
    limited = has_quota;
    period = per;
    return true;
}

bool parse_io_stat_line(const char *line, corvane_ext_cgroup_io &row) {
    kernel::text_scanner scan(line);
    if (!device_number(scan, row.major, row.minor)) return false;
    char item[64];
    while (scan.word(item, sizeof item)) {
        char *eq = strchr(item, '=');
        // A word without '=' or without a digit after it is skipped rather than failing the line,
        // and so are keys missing from k_io_keys.
        if (eq == nullptr || !kernel::text_scanner::is_digit(eq[1])) continue;
        *eq = '\0';
        for (const io_key &key : k_io_keys) {
            if (strcmp(key.key, item) != 0) continue;
            kernel::text_scanner value(eq + 1);
            value.number(row.*key.field);
            row.present |= key.bit;
            break;
        }
    }
    return true;
}

// Usage and the keyed files come from the folder's own place, while limits are asked of
// lowest_limit with the whole folder. Each bit is set only after its read succeeded.
void read_v2_memory(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out) {
    const cgroup_place own(folder);
    if (reader.number(own, "memory.current", out.memory_usage_bytes) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_MEMORY_USAGE;
    if (reader.lowest_limit(folder, "memory.max", out.memory_limit_bytes))
        out.present |= CORVANE_EXT_CGROUP_MEMORY_LIMIT;
    if (reader.lowest_limit(folder, "memory.high", out.memory_high_bytes))
        out.present |= CORVANE_EXT_CGROUP_MEMORY_HIGH;
    if (reader.number(own, "memory.swap.current", out.swap_usage_bytes) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_SWAP_USAGE;
    if (reader.lowest_limit(folder, "memory.swap.max", out.swap_limit_bytes))
        out.present |= CORVANE_EXT_CGROUP_SWAP_LIMIT;
    reader.keyed(own, "memory.stat", k_memory_stat, out, out.present);
    reader.keyed(own, "memory.events", k_memory_events, out, out.present);
}

bool read_cpuset(folder_reader &reader, const cgroup_folder &folder, const char *name, corvane_ext_cgroup &out) {
    char text[4096];
    // A file that can't be read is not a failure: the record just lacks the cpuset bit.
    if (reader.text(cgroup_place(folder), name, text, sizeof text) != file_read::read) return true;
    text[strcspn(text, "\n")] = '\0';
    uint64_t count = 0;
    if (!kernel::count_cpu_list(text, count)) {
        reader.nonsense(folder.rel, name, "not a list of CPUs");
        return true;
    }
    // The record needs a copy in the sample's strings because text ends with this call.
    out.cpuset_cpus = reader.sample().strings().add(text);
    if (out.cpuset_cpus == nullptr) return false;
    out.cpuset_cpu_count = count;
    out.present |= CORVANE_EXT_CGROUP_CPUSET;
    return true;
}

void read_v2_cpu(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out) {
    quota_bound bound;
    bool own = true;
    reader.walk(folder, [&](const cgroup_place &place) {
        char text[128];
        const bool first = own;
        // Cleared before the read, so that if the first place has no readable cpu.max, the next
        // one isn't mistaken for the folder's own.
        own = false;
        if (reader.text(place, "cpu.max", text, sizeof text) != file_read::read) return;
        uint64_t quota = 0;
        uint64_t period = 0;
        bool limited = false;
        if (!parse_cpu_max(text, quota, limited, period)) {
            reader.nonsense(place.rel(), "cpu.max", "not a quota and a period");
            return;
        }
        // The folder's own period is reported even without a quota: "max 100000" gives a period of
        // 100000 and no quota bit.
        if (first) {
            out.cpu_period_us = period;
            out.present |= CORVANE_EXT_CGROUP_CPU_PERIOD;
        }
        if (limited) bound.offer(quota, period);
    });
    // Quota and period must come from the same pair. If the folder has "max 100000" and the only
    // limit met is "50000 200000", the period set above is replaced by 200000.
    if (bound.set) {
        out.cpu_quota_us = bound.quota;
        out.cpu_period_us = bound.period;
        out.present |= CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_PERIOD;
    }
    reader.keyed(cgroup_place(folder), "cpu.stat", k_cpu_stat, out, out.present);
}

void read_pids(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out) {
    if (reader.number(cgroup_place(folder), "pids.current", out.pids_current) == file_read::read)
        out.present |= CORVANE_EXT_CGROUP_PIDS_CURRENT;
    if (reader.lowest_limit(folder, "pids.max", out.pids_max)) out.present |= CORVANE_EXT_CGROUP_PIDS_MAX;
}

bool read_v2_io(folder_reader &reader, const cgroup_folder &folder, table<corvane_ext_cgroup_io> &rows) {
    bool ok = true;
    reader.lines(cgroup_place(folder), "io.stat", [&](const char *line) {
        corvane_ext_cgroup_io parsed{};
        // Parsing comes before the append, so a line naming no device leaves no empty row. After a
        // failed append the remaining lines are passed over, since the callback returns nothing
        // that could end the reading.
        if (!ok || !parse_io_stat_line(line, parsed)) return;
        corvane_ext_cgroup_io *row = rows.append();
        if (row == nullptr) {
            ok = false;
            return;
        }
        *row = parsed;
    });
    return ok;
}

void read_v2_pressure(folder_reader &reader, const cgroup_folder &folder,
                      corvane_ext_pressure (&out)[k_pressure_resources]) {
    // The index picks both the file name and the record, so k_cgroup_pressure_files must keep the
    // order of out. An unreadable file leaves its record untouched and the others are still read.
    for (int i = 0; i < k_pressure_resources; i++) {
        char text[512];
        const char *name = k_cgroup_pressure_files[i];
        if (reader.text(cgroup_place(folder), name, text, sizeof text) != file_read::read) continue;
        if (!parse_pressure(text, out[i])) reader.nonsense(folder.rel, name, "no pressure figures in it");
    }
}

}  // namespace corvane::ext
