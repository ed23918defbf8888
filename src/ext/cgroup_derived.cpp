/*
 * Turns what a cgroup sample has read into figures a caller can use: the CPUs and memory really
 * available, the working set, the throttled share and the names of block devices. read_host comes
 * first and needs the record's lxcfs bits already set, because they choose where the CPU count
 * shown by LXCFS is taken from. derive then works on the record alone, without touching a file, so
 * every cgroup figure and the host's must be in place by then. A figure that could not be had is
 * left without its bit in present, and later steps test those bits before using a value.
 */
#include "ext/cgroup_derived.h"

#include "ext/memory.h"
#include "kernel/cpu_list.h"
#include "kernel/file_reading.h"
#include "kernel/saturating.h"
#include "kernel/text_scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_online[] = "sys/devices/system/cpu/online";
constexpr char k_meminfo[] = "proc/meminfo";
constexpr char k_partitions[] = "proc/partitions";

// Whether line holds the end of its line; a line longer than the buffer
// arrives in pieces (a NUL in the file ends the text early).
bool whole(const char *line) {
    // An empty text counts as whole, which also keeps the index below from reading before the
    // buffer.
    const size_t len = strlen(line);
    return len == 0 || line[len - 1] == '\n';
}

// Lines of a file below the root for which counts is true, counted;
// false when it cannot be read. (A template: the library calls no function
// through a pointer.)
template <typename Counts>
bool count_lines(const family_sample &sample, const char *rel, Counts counts, uint64_t &count) {
    count = 0;
    kernel::line_reader reader(sample.files().open(rel));
    if (!reader) return false;
    char line[512];
    while (reader.next(line, sizeof line)) {
        if (counts(line)) count++;
        // Without this the tail of a long line would come back as a line of its own and could be
        // counted: the interrupt line of proc/stat can far exceed 512 bytes.
        if (!whole(line)) reader.skip_rest();
    }
    return true;
}

// The digit keeps the per-CPU lines and leaves out the total: "cpu0 ..." counts, "cpu  ..." does
// not.
bool is_cpu_line(const char *line) { return strncmp(line, "cpu", 3) == 0 && kernel::text_scanner::is_digit(line[3]); }

bool is_processor_line(const char *line) {
    // The colon must follow the word directly or after blanks, so "processor\t: 0" counts and
    // "processor 0: ..." does not.
    if (strncmp(line, "processor", 9) != 0) return false;
    const char *p = line + 9;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':';
}

// "DEVNAME=sda" of a uevent file.
bool uevent_name(const family_sample &sample, uint32_t major, uint32_t minor, char *name, size_t cap) {
    // Two 32-bit numbers take at most 10 digits each, so the longest path is 42 characters and its
    // NUL.
    char rel[64];
    snprintf(rel, sizeof rel, "sys/dev/block/%u:%u/uevent", major, minor);
    kernel::line_reader reader(sample.files().open(rel));
    if (!reader) return false;
    char line[512];
    while (reader.next(line, sizeof line)) {
        if (strncmp(line, "DEVNAME=", 8) == 0) {
            const size_t len = strcspn(line + 8, "\n");
            // A name that would not fit with its NUL is refused rather than cut, since a shortened
            // name could be that of another device.
            if (len == 0 || len >= cap) return false;
            memcpy(name, line + 8, len);
            name[len] = '\0';
            return true;
        }
        if (!whole(line)) reader.skip_rest();
    }
    return false;
}

}  // namespace

void read_host(family_sample &sample, corvane_ext_cgroup &out, shown_cpus &lxcfs_cpus, kept_host_files *kept) {
    // Through a kept descriptor where one is given, else by path.
    const auto read = [&sample](kept_descriptor *through, const char *rel, char *buf, size_t cap) {
        return through != nullptr ? sample.read_kept(*through, rel, buf, cap, kernel::record_end::zero_read)
                                  : kernel::read_small_file(sample.files().open(rel), buf, cap);
    };
    char text[4096];
    if (read(kept != nullptr ? &kept->online : nullptr, k_online, text, sizeof text)) {
        text[strcspn(text, "\n")] = '\0';
        // A list that gives no CPU is treated as unknown, and the count goes back to zero to agree
        // with the missing bit.
        if (kernel::count_cpu_list(text, out.online_cpu_count) && out.online_cpu_count > 0)
            out.present |= CORVANE_EXT_CGROUP_ONLINE_CPUS;
        else
            out.online_cpu_count = 0;
    }
    char meminfo[8192];  // MemTotal is its first line
    corvane_ext_memory memory{};
    if (read(kept != nullptr ? &kept->meminfo : nullptr, k_meminfo, meminfo, sizeof meminfo) &&
        parse_meminfo(meminfo, memory) && (memory.present & CORVANE_EXT_MEMORY_TOTAL) != 0) {
        out.memtotal_bytes = memory.total;
        out.present |= CORVANE_EXT_CGROUP_MEMTOTAL;
    }

    lxcfs_cpus = shown_cpus{};
    // The sources are tried by which file LXCFS covers, and the first one covered decides: if it
    // cannot be read, the others are not tried. For the online list the count read above is
    // already the one LXCFS shows, so nothing is read again.
    if ((out.lxcfs & CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE) != 0) {
        lxcfs_cpus.known = (out.present & CORVANE_EXT_CGROUP_ONLINE_CPUS) != 0;
        lxcfs_cpus.count = out.online_cpu_count;
    } else if ((out.lxcfs & CORVANE_EXT_CGROUP_LXCFS_STAT) != 0) {
        lxcfs_cpus.known = count_lines(sample, "proc/stat", [](const char *l) { return is_cpu_line(l); }, lxcfs_cpus.count);
    } else if ((out.lxcfs & CORVANE_EXT_CGROUP_LXCFS_CPUINFO) != 0) {
        lxcfs_cpus.known = count_lines(sample, "proc/cpuinfo", [](const char *l) { return is_processor_line(l); }, lxcfs_cpus.count);
    }
    // Zero CPUs cannot be true of a running caller; marking it unknown sends derive_cpus to the
    // host, cpuset and quota figures instead.
    if (lxcfs_cpus.count == 0) lxcfs_cpus.known = false;
}

bool name_devices(family_sample &sample, table<corvane_ext_cgroup_io> &rows) {
    char name[256];
    bool unnamed = false;
    for (size_t i = 0; i < rows.size(); i++) {
        corvane_ext_cgroup_io &row = rows[i];
        // A row without a usable uevent is not a failure; it waits for the single pass over the
        // partitions below.
        if (!uevent_name(sample, row.major, row.minor, name, sizeof name)) {
            unnamed = true;
            continue;
        }
        // A null here ends the whole call with false, unlike a device that merely has no name.
        if ((row.device = sample.strings().add(name)) == nullptr) return false;
        row.present |= CORVANE_EXT_CGROUP_IO_DEVICE;
    }
    if (!unnamed) return true;
    // "major minor #blocks name"
    kernel::line_reader partitions(sample.files().open(k_partitions));
    char line[512];
    // If the table cannot be opened the loop is skipped, and the rows stay unnamed with the result
    // still true.
    while (partitions && partitions.next(line, sizeof line)) {
        if (!whole(line)) partitions.skip_rest();
        kernel::text_scanner scan(line);
        uint64_t major = 0;
        uint64_t minor = 0;
        uint64_t blocks = 0;
        // This also drops the heading and the blank line after it, as neither starts with a
        // number.
        if (!scan.number(major) || !scan.number(minor) || !scan.number(blocks) || !scan.word(name, sizeof name))
            continue;
        for (size_t i = 0; i < rows.size(); i++) {
            corvane_ext_cgroup_io &row = rows[i];
            // Names already found through uevent are kept. The loop goes on after a match, so rows
            // sharing the same numbers all get the name.
            if ((row.present & CORVANE_EXT_CGROUP_IO_DEVICE) != 0 || row.major != major || row.minor != minor) continue;
            if ((row.device = sample.strings().add(name)) == nullptr) return false;
            row.present |= CORVANE_EXT_CGROUP_IO_DEVICE;
        }
    }
    return true;
}

namespace {

void derive_cpus(corvane_ext_cgroup &out, const shown_cpus &lxcfs_cpus) {
    // A count from LXCFS is taken as it stands, with no comparison against the cpuset or quota.
    if (lxcfs_cpus.known) {
        out.effective_cpus = static_cast<double>(lxcfs_cpus.count);
        out.effective_cpus_bound = CORVANE_EXT_CGROUP_BOUND_LXCFS;
        out.present |= CORVANE_EXT_CGROUP_EFFECTIVE_CPUS;
    } else {
        bool known = false;
        auto offer = [&](double cpus, corvane_ext_cgroup_bound bound) {
            // The smallest offer wins, and on a tie the earlier one keeps the bound. With 8 CPUs
            // online, a cpuset of 4 and a quota of 150000 us per 100000 us, the result goes 8, 4,
            // 1.5 and the bound ends as the quota.
            if (known && cpus >= out.effective_cpus) return;
            out.effective_cpus = cpus;
            out.effective_cpus_bound = bound;
            known = true;
        };
        if ((out.present & CORVANE_EXT_CGROUP_ONLINE_CPUS) != 0)
            offer(static_cast<double>(out.online_cpu_count), CORVANE_EXT_CGROUP_BOUND_HOST);
        if ((out.present & CORVANE_EXT_CGROUP_CPUSET) != 0 && out.cpuset_cpu_count > 0)
            offer(static_cast<double>(out.cpuset_cpu_count), CORVANE_EXT_CGROUP_BOUND_CPUSET);
        // A period of zero would make the division meaningless, so such a quota makes no offer.
        if ((out.present & CORVANE_EXT_CGROUP_CPU_QUOTA) != 0 && out.cpu_period_us > 0)
            offer(static_cast<double>(out.cpu_quota_us) / static_cast<double>(out.cpu_period_us),
                  CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA);
        if (known) out.present |= CORVANE_EXT_CGROUP_EFFECTIVE_CPUS;
    }
}

// LXCFS's MemTotal is the limit already.
void derive_memory(corvane_ext_cgroup &out) {
    const bool memtotal = (out.present & CORVANE_EXT_CGROUP_MEMTOTAL) != 0;
    const bool limit = (out.present & CORVANE_EXT_CGROUP_MEMORY_LIMIT) != 0;
    if (memtotal && (out.lxcfs & CORVANE_EXT_CGROUP_LXCFS_MEMINFO) != 0) {
        out.effective_memory_bytes = out.memtotal_bytes;
        // A limit counts only when strictly below MemTotal or when MemTotal is unknown: 2 GiB on a
        // 16 GiB host gives 2 GiB, while a limit equal to or above the host's memory gives the
        // host's figure and bound.
        out.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_LXCFS;
    } else if (limit && (!memtotal || out.memory_limit_bytes < out.memtotal_bytes)) {
        out.effective_memory_bytes = out.memory_limit_bytes;
        out.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT;
    } else if (memtotal) {
        out.effective_memory_bytes = out.memtotal_bytes;
        out.effective_memory_bound = CORVANE_EXT_CGROUP_BOUND_HOST;
    }
    // The bound doubles as the sign that a branch was taken, so the record must arrive with it
    // still at NONE.
    if (out.effective_memory_bound != CORVANE_EXT_CGROUP_BOUND_NONE) out.present |= CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY;
}

}  // namespace

void derive(corvane_ext_cgroup &out, const shown_cpus &lxcfs_cpus) {
    derive_cpus(out, lxcfs_cpus);
    derive_memory(out);

    constexpr uint64_t k_working_set_inputs = CORVANE_EXT_CGROUP_MEMORY_USAGE | CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE;
    // Both bits must be set; a plain test for non-zero would pass with only one of the two figures
    // read.
    if ((out.present & k_working_set_inputs) == k_working_set_inputs) {
        out.working_set_bytes = kernel::counter_step(out.memory_usage_bytes, out.memory_inactive_file_bytes);
        out.present |= CORVANE_EXT_CGROUP_WORKING_SET;
    }
    // Before the first period has elapsed there is no share to give, and the division would be by
    // zero. With 25 of 200 periods throttled the share is 0.125.
    if ((out.present & CORVANE_EXT_CGROUP_CPU_THROTTLING) != 0 && out.cpu_periods > 0) {
        out.throttled_share = static_cast<double>(out.cpu_throttled_periods) / static_cast<double>(out.cpu_periods);
        out.present |= CORVANE_EXT_CGROUP_THROTTLED_SHARE;
    }
}

}  // namespace corvane::ext
