// Linux backend: one sampling cycle reads the kernel's text files under /proc
// and /sys, rewrites the public records in place and keeps the counters it
// needs for the next cycle's rates. Files are read with plain read(2) into
// fixed buffers and directories with getdents64, so a cycle allocates nothing.
#include "corvane.h"
#include "corvane_backend.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/listing.h"
#include "kernel/mount_fields.h"
#include "kernel/paths.h"
#include "kernel/processes.h"
#include "kernel/saturating.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace corvane::kernel;

// ---------------------------------------------------------------------------
// Reading kernel files

char s_root[256];  // kernel root prefix; empty on a real host

// Writes the root prefix and path into out; false when it does not fit.
bool rooted_path(char *out, size_t cap, const char *path) {
    return corvane::kernel::rooted_path(out, cap, s_root, path);
}

int open_rooted(const char *path, int flags) {
    char full[sizeof s_root + 64];  // the fixed kernel paths are short
    if (!rooted_path(full, sizeof full, path)) return -1;
    return open_file(full, flags);
}

int open_dir(const char *path) { return open_rooted(path, O_RDONLY | O_DIRECTORY); }

corvane::backend::cycle_path s_cycle_path;

bool on_plain_path() { return s_cycle_path == corvane::backend::cycle_path::plain; }

// Where a read of a sysfs attribute below dir ends on this cycle's path:
// the fast path stops at the first short read where dir is on sysfs (not
// on FUSE, as LXCFS serves /sys/devices/system/cpu in containers, nor on a
// fixture tree). /proc's files are read to the end: each may be on FUSE
// while /proc itself is procfs, and one fstatfs would cost what the last
// read does.
record_end attribute_end(int dir) { return on_plain_path() ? record_end::zero_read : record_end_of(dir); }

// A directory that only serves as the base of openat or fstatat: O_PATH
// needs search permission alone, as a direct open of the files would.
int open_base_dir(const char *path) { return open_rooted(path, O_PATH | O_DIRECTORY); }

// ---------------------------------------------------------------------------
// Arithmetic shared by the readers

uint64_t per_second(uint64_t difference, double interval) {
    return truncate_u64(static_cast<double>(difference) / interval);
}

constexpr double k_min_interval = 0.001;  // seconds; shorter intervals give no rate

// ---------------------------------------------------------------------------
// CPU: /proc/stat and cpufreq

struct cpu_times {
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
};

cpu_times s_prev_total_cpu;
cpu_times s_prev_cores[CORVANE_MAX_CORES];
uint64_t s_prev_ctxt;

uint64_t busy_ticks(const cpu_times &t) {
    return add_saturating(t.user, t.nice, t.system, t.irq, t.softirq, t.steal);
}
uint64_t idle_ticks(const cpu_times &t) { return add_saturating(t.idle, t.iowait); }

// Scans up to eight tick counters; those that do not convert stay 0.
cpu_times parse_times(const char *text) {
    uint64_t v[8] = {};
    text_scanner scan(text);
    for (uint64_t &counter : v)
        if (!scan.number(counter)) break;
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// busy / total as a percentage, within 0..100 whatever the counters held.
double share_percent(uint64_t busy, uint64_t total) {
    const double percent = static_cast<double>(busy) / static_cast<double>(total) * 100.0;
    return percent > 100.0 ? 100.0 : percent;
}

// Busy share between two readings. Each busy counter, and idle with iowait as
// one sum (the kernel moves time between the two), is differenced on its own,
// so one counter stepping back cannot fake a busy core. Without ticks between
// the readings: the average since boot, else the old value.
double usage_percent(const cpu_times &now, const cpu_times &prev, double old) {
    if (add_saturating(busy_ticks(prev), idle_ticks(prev)) != 0) {
        const uint64_t busy = add_saturating(
            counter_step(now.user, prev.user), counter_step(now.nice, prev.nice),
            counter_step(now.system, prev.system), counter_step(now.irq, prev.irq),
            counter_step(now.softirq, prev.softirq), counter_step(now.steal, prev.steal));
        const uint64_t total =
            add_saturating(busy, counter_step(idle_ticks(now), idle_ticks(prev)));
        if (total > 0) return share_percent(busy, total);
    }
    const uint64_t total = add_saturating(busy_ticks(now), idle_ticks(now));
    if (total == 0) return old;
    return share_percent(busy_ticks(now), total);
}

// The core number of a per-core line, which starts at its first digit; false
// for a number past the last row (however many digits it has), and then the
// line is not a core. rest is where the tick counters start.
bool parse_core_number(const char *digits, uint32_t &number, const char *&rest) {
    uint32_t n = 0;
    bool fits = true;
    for (; *digits >= '0' && *digits <= '9'; digits++) {
        if (n < CORVANE_MAX_CORES) n = n * 10 + static_cast<uint32_t>(*digits - '0');
        fits = fits && n < CORVANE_MAX_CORES;
    }
    number = n;
    rest = digits;
    return fits;
}

void parse_core_line(const char *digits, double ticks_per_sec, uint32_t &highest) {
    uint32_t n;
    const char *counters;
    if (!parse_core_number(digits, n, counters)) return;
    const cpu_times t = parse_times(counters);
    corvane_core_info &core = g_cpu_info.cores[n];
    const auto seconds = [ticks_per_sec](uint64_t ticks) {
        return static_cast<double>(ticks) / ticks_per_sec;
    };
    core.user_seconds = seconds(add_saturating(t.user, t.nice));
    core.system_seconds = seconds(t.system);
    core.idle_seconds = seconds(idle_ticks(t));
    core.interrupt_seconds = seconds(t.irq);
    core.dpc_seconds = seconds(t.softirq);
    core.usage_percent = usage_percent(t, s_prev_cores[n], core.usage_percent);
    s_prev_cores[n] = t;
    if (n + 1 > highest) highest = n + 1;
}

void parse_ctxt_line(const char *text, double interval, uint64_t &ctxt) {
    text_scanner(text).number(ctxt);
    if (s_prev_ctxt != 0 && ctxt >= s_prev_ctxt && interval > k_min_interval)
        g_sys_info.context_switches_sec = per_second(ctxt - s_prev_ctxt, interval);
    s_prev_ctxt = ctxt;
}

uint32_t fallback_core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= CORVANE_MAX_CORES ? static_cast<uint32_t>(n) : 1;
}

// Each core's frequency from its own file: cpuN/cpufreq is a directory on
// kernels before 4.3 and a link to a policy under cpu/cpufreq since, so no
// other file tells whether a core has one.
void read_frequencies() {
    const unique_fd dir(open_base_dir("/sys/devices/system/cpu"));
    const record_end end = attribute_end(dir.get());
    for (uint32_t i = 0; i < g_cpu_info.core_count; i++) {
        corvane_core_info &core = g_cpu_info.cores[i];
        char rel[128];
        char text[32];
        uint64_t khz = 0;
        snprintf(rel, sizeof rel, "cpu%u/cpufreq/scaling_cur_freq", i);
        if (dir && read_small_file(open_at(dir.get(), rel, O_RDONLY), text, sizeof text, end) &&
            text_scanner(text).number(khz))
            core.frequency_mhz = static_cast<uint32_t>(khz) / 1000;  // as %u keeps it
        if (core.frequency_mhz == 0) core.frequency_mhz = 2500;
    }
}

void read_cpu_stats(double interval) {
    line_reader file(open_rooted("/proc/stat", O_RDONLY));
    if (!file) return;
    const long clk = sysconf(_SC_CLK_TCK);
    const double ticks_per_sec = clk > 0 ? static_cast<double>(clk) : 100.0;
    uint32_t highest = 0;
    uint64_t ctxt = 0;
    char line[1024];
    while (file.next(line, sizeof line)) {
        if (starts_with(line, "cpu ")) {
            const cpu_times t = parse_times(line + 4);
            g_cpu_info.total_usage_percent =
                usage_percent(t, s_prev_total_cpu, g_cpu_info.total_usage_percent);
            s_prev_total_cpu = t;
        } else if (starts_with(line, "cpu") && line[3] >= '0' && line[3] <= '9') {
            parse_core_line(line + 3, ticks_per_sec, highest);
        } else if (starts_with(line, "ctxt ")) {
            parse_ctxt_line(line + 5, interval, ctxt);
        }
    }
    g_cpu_info.core_count = highest != 0 ? highest : fallback_core_count();
    read_frequencies();
}

// ---------------------------------------------------------------------------
// Memory: /proc/meminfo

enum mem_key { MemTotal, MemFree, MemAvailable, Buffers, Cached, SReclaimable, SUnreclaim,
               CommitLimit, Committed_AS, mem_key_count };

constexpr const char *k_mem_keys[mem_key_count] = {
    "MemTotal:", "MemFree:",     "MemAvailable:", "Buffers:",      "Cached:",
    "SReclaimable:", "SUnreclaim:", "CommitLimit:", "Committed_AS:",
};

// Token triples "key value unit" until one does not scan; values are KiB,
// and a count of bytes too large for 64 bits reads as the largest one.
// Returns the keys found, one bit each.
unsigned parse_meminfo(const char *text, uint64_t (&kb)[mem_key_count]) {
    char key[64];
    char unit[32];
    uint64_t value;
    unsigned found = 0;
    text_scanner scan(text);
    while (scan.word(key, sizeof key) && scan.number(value) && scan.word(unit, sizeof unit)) {
        for (int k = 0; k < mem_key_count; k++) {
            if (strcmp(key, k_mem_keys[k]) != 0) continue;
            kb[k] = multiply_saturating(value, 1024);
            found |= 1U << k;
        }
    }
    return found;
}

void read_memory_stats() {
    char text[8192];  // /proc/meminfo is under 2 KiB; every key read stands early
    if (!read_small_file(open_rooted("/proc/meminfo", O_RDONLY), text, sizeof text)) return;
    uint64_t m[mem_key_count] = {};
    const unsigned found = parse_meminfo(text, m);
    corvane_mem_info &out = g_mem_info;
    out.total_physical_bytes = m[MemTotal];
    // A MemAvailable of 0 is the kernel's estimate (nothing can be freed);
    // only kernels without the key (before 3.14) need the sum.
    out.available_physical_bytes = (found & (1U << MemAvailable)) != 0
                                       ? m[MemAvailable]
                                       : add_saturating(m[MemFree], m[Cached], m[Buffers]);
    out.total_commit_bytes = m[CommitLimit] != 0 ? m[CommitLimit] : m[MemTotal];
    out.committed_bytes = m[Committed_AS];
    out.pool_paged_bytes = m[SReclaimable];
    out.pool_nonpaged_bytes = m[SUnreclaim];
    out.cache_bytes = add_saturating(m[Cached], m[Buffers]);
    if (m[MemTotal] != 0) {
        const uint64_t avail = out.available_physical_bytes;
        const uint64_t used = avail < m[MemTotal] ? m[MemTotal] - avail : 0;
        out.memory_load_percent =
            static_cast<double>(used) / static_cast<double>(m[MemTotal]) * 100.0;
    }
}

// ---------------------------------------------------------------------------
// Disks: /proc/mounts, statvfs, /proc/diskstats, /sys/class/block

// What sysfs says of a device, learnt once, as it cannot change for a name:
// a partition; a disk on hardware (it has a "device" link), which stands on
// no other device; or a whole device that may stand on others
// (device-mapper, md, any device without hardware beneath). Unknown while
// /sys/class/block could not be opened.
enum class device_kind : uint8_t { unknown, partition, hardware_disk, may_stack };

struct disk_sample {
    char name[32];
    uint64_t reads_completed;
    uint64_t sectors_read;
    uint64_t writes_completed;
    uint64_t sectors_written;
    uint32_t ios_in_progress;
    device_kind kind;
    bool stacked;  // on other devices, when last looked up
};

disk_sample s_prev_disks[CORVANE_MAX_DISKS];
int s_prev_disk_count;

constexpr uint64_t k_sector_bytes = 512;
constexpr const char *k_ignored_devices[] = {"loop", "ram"};

// Copies at most cap - 1 bytes, never splitting a UTF-8 sequence.
void copy_name(char *out, size_t cap, const char *name) {
    size_t len = strlen(name);
    if (len > cap - 1) {
        len = cap - 1;
        // back up over continuation bytes to the start of the split character
        for (size_t back = 0; back < 3 && len > 0 &&
                              (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80;
             back++)
            len--;
    }
    memcpy(out, name, len);
    out[len] = '\0';
}

// The full mount point of each row, as a hash: rows hold only its first 63
// bytes, and two mount points alike in those are two file systems.
uint64_t s_row_paths[CORVANE_MAX_DISKS];

constexpr uint64_t path_hash(const char *path) {
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (; *path != '\0'; path++) h = (h ^ static_cast<unsigned char>(*path)) * 1099511628211ULL;
    return h;
}

// A later entry for the same mount point covers the earlier file system:
// its row goes, and the later entry is examined as any other.
void drop_covered_row(const char *name, uint64_t path) {
    for (int i = 0; i < g_disk_count; i++) {
        if (s_row_paths[i] != path || strcmp(g_disks[i].name, name) != 0) continue;
        const size_t after = static_cast<size_t>(g_disk_count - i - 1);
        memmove(&g_disks[i], &g_disks[i + 1], after * sizeof g_disks[0]);
        memmove(&s_row_paths[i], &s_row_paths[i + 1], after * sizeof s_row_paths[0]);
        g_disk_count--;
        return;
    }
}

bool add_disk_row(const char *mount_point, uint64_t path) {
    char name[sizeof g_disks[0].name] = {};  // copied whole into the exported row
    copy_name(name, sizeof name, mount_point);
    for (int i = 0; i < g_disk_count; i++)
        if (strcmp(g_disks[i].name, name) == 0) return false;  // another path, cut alike
    char full[sizeof s_root + PATH_MAX];
    struct statvfs fs;
    if (!rooted_path(full, sizeof full, mount_point) || statvfs_of(full, fs) != 0 ||
        fs.f_blocks == 0)
        return false;
    s_row_paths[g_disk_count] = path;
    corvane_disk_info &row = g_disks[g_disk_count++];
    memset(&row, 0, sizeof row);
    memcpy(row.name, name, sizeof name);
    row.total_bytes = multiply_saturating(fs.f_blocks, fs.f_frsize);
    row.free_bytes = multiply_saturating(fs.f_bavail, fs.f_frsize);
    return true;
}

// Whether the procfs on /proc shows every process to every reader, by its
// mount options: hidepid= (other than 0 or off) hides the processes of
// other users from some callers, subset= hides all but the processes.
// From the mount table the disk rows are read from, in the same cycle.
bool s_proc_shows_every_process;

bool procfs_shows_every_process(const char *type, const char *options) {
    return type != nullptr && strcmp(type, "proc") == 0 && options != nullptr &&
           corvane::kernel::procfs_shows_every_process(options);
}

// The rows are the mount points that the last entry for each leaves
// visible, in the order of those entries, at most 64.
void read_mounts() {
    s_proc_shows_every_process = false;
    line_reader file(open_rooted("/proc/mounts", O_RDONLY));
    char line[4096];
    while (file && file.next(line, sizeof line)) {
        if (strchr(line, '\n') == nullptr) file.skip_rest();  // only the first fields matter
        char *cursor = line;
        char *device = next_field(cursor);
        char *dir = next_field(cursor);
        if (device == nullptr || device[0] == '#' || dir == nullptr) continue;
        decode_octal(device);
        decode_octal(dir);
        if (strcmp(dir, "/proc") == 0) {
            const char *type = next_field(cursor);
            s_proc_shows_every_process = procfs_shows_every_process(type, next_field(cursor));
        }
        char shown[sizeof g_disks[0].name];  // the name its row would have
        copy_name(shown, sizeof shown, dir);
        const uint64_t path = path_hash(dir);
        drop_covered_row(shown, path);
        if (g_disk_count < CORVANE_MAX_DISKS && (starts_with(device, "/dev/") || strcmp(dir, "/") == 0))
            add_disk_row(dir, path);
    }
    if (g_disk_count == 0) add_disk_row("/", path_hash("/"));
}

bool parse_diskstats_line(const char *line, disk_sample &out) {
    // major, minor, name, then the first eight counters and the I/Os in
    // progress; the columns after them are not needed
    uint64_t major, minor, v[8], in_progress;
    text_scanner scan(line);
    if (!scan.number(major) || !scan.number(minor) || !scan.word(out.name, sizeof out.name))
        return false;
    for (uint64_t &counter : v)
        if (!scan.number(counter)) return false;
    if (!scan.number(in_progress)) return false;
    for (const char *prefix : k_ignored_devices)
        if (starts_with(out.name, prefix)) return false;
    out.reads_completed = v[0];
    out.sectors_read = v[2];
    out.writes_completed = v[4];
    out.sectors_written = v[6];
    out.ios_in_progress = static_cast<uint32_t>(in_progress);  // as %u keeps it
    return true;
}

const disk_sample *find_prev_disk(const char *name) {
    for (int i = 0; i < s_prev_disk_count; i++)
        if (strcmp(s_prev_disks[i].name, name) == 0) return &s_prev_disks[i];
    return nullptr;
}

// A device's entry under /sys/class/block followed by leaf ("/partition",
// "/slaves"); sysfs writes a '/' of a device name as '!'.
template <size_t M>
void block_entry(char (&rel)[64], const char *device, const char (&leaf)[M]) {
    constexpr size_t k_max_name = sizeof disk_sample::name - 1;
    const size_t len = strnlen(device, k_max_name);
    join_path(rel, device, k_max_name, leaf);
    for (size_t i = 0; i < len; i++)
        if (rel[i] == '/') rel[i] = '!';
}

device_kind classify_device(int block_dir, const char *device) {
    if (block_dir < 0) return device_kind::unknown;
    char rel[64];
    block_entry(rel, device, "/partition");
    if (access_at(block_dir, rel, F_OK, 0) == 0) return device_kind::partition;
    block_entry(rel, device, "/device");
    if (access_at(block_dir, rel, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return device_kind::hardware_disk;
    return device_kind::may_stack;
}

dirent_buffer<1024> s_slave_entries;

// Whether a whole device stands on others (device-mapper, md): its slaves
// directory lists them. Members come and go (an array assembled, a table
// loaded), so this is looked up in every cycle; while /sys/class/block cannot
// be opened the last answer stands, and a device without that directory
// stands on nothing. The directory is opened by its whole path, so that
// /sys/class/block itself is opened only when that fails.
template <typename F>
bool is_stacked(const disk_sample &d, bool last_known, F &&block_dir) {
    char rel[64];
    block_entry(rel, d.name, "/slaves");
    char full[sizeof s_root + 96];
    const int n = snprintf(full, sizeof full, "%s/sys/class/block/%s", s_root, rel);
    const unique_fd slaves(n > 0 && static_cast<size_t>(n) < sizeof full
                               ? open_file(full, O_RDONLY | O_DIRECTORY)
                               : -1);
    if (!slaves) return block_dir() < 0 ? last_known : false;
    bool stacked = false;
    for_each_entry(slaves.get(), s_slave_entries, [&stacked](const char *entry) {
        if (strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0) stacked = true;
    });
    return stacked;
}

// Whether a device's I/O is its own: partitions repeat their disk's I/O and
// device-mapper or md devices repeat their members'. Devices sysfs does not
// know count.
bool counts_io(const disk_sample &d) { return d.kind != device_kind::partition && !d.stacked; }

void read_disk_stats(double interval) {
    g_disk_count = 0;
    read_mounts();

    line_reader file(open_rooted("/proc/diskstats", O_RDONLY));
    if (!file) return;
    disk_sample current[CORVANE_MAX_DISKS] = {};
    const disk_sample *previous[CORVANE_MAX_DISKS] = {};  // of the same device, or null
    int count = 0;
    unique_fd block_dir(-1);  // /sys/class/block, opened when first needed
    bool block_dir_tried = false;
    const auto block = [&block_dir, &block_dir_tried]() {
        if (!block_dir_tried) block_dir.reset(open_base_dir("/sys/class/block"));
        block_dir_tried = true;
        return block_dir.get();
    };
    char line[512];
    while (file.next(line, sizeof line) && count < CORVANE_MAX_DISKS) {
        disk_sample &d = current[count];
        if (!parse_diskstats_line(line, d)) {
            d = disk_sample{};
            continue;
        }
        const disk_sample *prev = previous[count++] = find_prev_disk(d.name);
        d.kind = prev != nullptr ? prev->kind : device_kind::unknown;
        if (d.kind == device_kind::unknown) d.kind = classify_device(block(), d.name);
        if (d.kind == device_kind::may_stack)
            d.stacked = is_stacked(d, prev != nullptr && prev->stacked, block);
    }

    uint64_t read_bytes = 0, write_bytes = 0, reads = 0, writes = 0;
    double queue = 0;
    if (interval > k_min_interval) {
        for (int i = 0; i < count; i++) {
            const disk_sample &d = current[i];
            const disk_sample *prev = previous[i];
            if (prev == nullptr || !counts_io(d)) continue;
            read_bytes = add_saturating(
                read_bytes,
                per_second(multiply_saturating(counter_step(d.sectors_read, prev->sectors_read),
                                               k_sector_bytes),
                           interval));
            write_bytes = add_saturating(
                write_bytes,
                per_second(multiply_saturating(
                               counter_step(d.sectors_written, prev->sectors_written),
                               k_sector_bytes),
                           interval));
            reads = add_saturating(
                reads, per_second(counter_step(d.reads_completed, prev->reads_completed), interval));
            writes = add_saturating(
                writes,
                per_second(counter_step(d.writes_completed, prev->writes_completed), interval));
            queue += d.ios_in_progress;
        }
    }
    for (int i = 0; i < g_disk_count; i++) {
        corvane_disk_info &row = g_disks[i];
        row.read_bytes_sec = read_bytes;
        row.write_bytes_sec = write_bytes;
        row.read_iops = static_cast<uint32_t>(reads);
        row.write_iops = static_cast<uint32_t>(writes);
        row.queue_length = queue;
    }
    memcpy(s_prev_disks, current, sizeof current);
    s_prev_disk_count = count;
}

// ---------------------------------------------------------------------------
// Network: /proc/net/dev and /sys/class/net/NAME/operstate

struct net_sample {
    char name[64];
    uint64_t rx_bytes;
    uint64_t rx_packets;
    uint64_t rx_errors;
    uint64_t tx_bytes;
    uint64_t tx_packets;
    uint64_t tx_errors;
};

net_sample s_prev_nets[CORVANE_MAX_NETS];
int s_prev_net_count;

constexpr const char *k_up_states[] = {"up", "unknown"};

bool parse_net_line(char *line, net_sample &out) {
    char *colon = strchr(line, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    // the first eleven counters are needed, up to the transmit errors
    uint64_t v[11];
    text_scanner scan(colon + 1);
    for (uint64_t &counter : v)
        if (!scan.number(counter)) return false;
    const char *name = line + strspn(line, " \t");
    const size_t len = strnlen(name, sizeof out.name - 1);
    memcpy(out.name, name, len);
    out.name[len] = '\0';
    out.rx_bytes = v[0];
    out.rx_packets = v[1];
    out.rx_errors = v[2];
    out.tx_bytes = v[8];
    out.tx_packets = v[9];
    out.tx_errors = v[10];
    return true;
}

int32_t link_is_up(int net_dir, record_end end, const char *name) {
    char rel[128];
    char text[64];
    char word[32];
    if (net_dir < 0 || !is_entry_name(name)) return 1;  // as for a missing state file
    join_path(rel, name, 63, "/operstate");
    if (!read_small_file(open_at(net_dir, rel, O_RDONLY), text, sizeof text, end) ||
        !text_scanner(text).word(word, sizeof word))
        return 1;
    for (const char *state : k_up_states)
        if (strcmp(word, state) == 0) return 1;
    return 0;
}

const net_sample *find_prev_net(const char *name) {
    for (int i = 0; i < s_prev_net_count; i++)
        if (strcmp(s_prev_nets[i].name, name) == 0) return &s_prev_nets[i];
    return nullptr;
}

void read_net_stats(double interval) {
    line_reader file(open_rooted("/proc/net/dev", O_RDONLY));
    char line[512];
    if (!file || !file.next(line, sizeof line) || !file.next(line, sizeof line)) return;
    const unique_fd net_dir(open_base_dir("/sys/class/net"));
    const record_end operstate_end = attribute_end(net_dir.get());
    const int old_count = g_net_count;
    net_sample current[CORVANE_MAX_NETS] = {};
    int count = 0;
    while (count < CORVANE_MAX_NETS && file.next(line, sizeof line)) {
        net_sample &cur = current[count];
        if (!parse_net_line(line, cur)) continue;
        corvane_net_info &row = g_nets[count];
        // A row that showed this interface last cycle keeps its rates when
        // none can be computed; any other row starts from 0.
        const bool same_row = count < old_count && strncmp(row.name, cur.name, sizeof row.name) == 0;
        memset(row.name, 0, sizeof row.name);
        memcpy(row.name, cur.name, sizeof cur.name);
        row.errors_in = cur.rx_errors;
        row.errors_out = cur.tx_errors;
        row.is_up = link_is_up(net_dir.get(), operstate_end, cur.name);
        const net_sample *prev = find_prev_net(cur.name);
        if (prev != nullptr && interval > k_min_interval) {
            row.bytes_recv_sec = per_second(counter_step(cur.rx_bytes, prev->rx_bytes), interval);
            row.bytes_sent_sec = per_second(counter_step(cur.tx_bytes, prev->tx_bytes), interval);
            row.packets_recv_sec =
                per_second(counter_step(cur.rx_packets, prev->rx_packets), interval);
            row.packets_sent_sec =
                per_second(counter_step(cur.tx_packets, prev->tx_packets), interval);
        } else if (!same_row) {
            row.bytes_recv_sec = row.bytes_sent_sec = 0;
            row.packets_recv_sec = row.packets_sent_sec = 0;
        }
        count++;
    }
    memcpy(s_prev_nets, current, sizeof current);
    s_prev_net_count = count;
    g_net_count = count;
}

// ---------------------------------------------------------------------------
// System: uptime, processes and threads, file handles

dirent_buffer<65536> s_proc_entries;  // getdents64 buffers: /proc, and one task directory
task_entries s_task_entries;

corvane::backend::thread_count_method s_thread_count_method;

using corvane::backend::thread_count_source;

thread_count_source s_thread_count_source;

// Whether the thread total of /proc/loadavg (the kernel's count of every
// task) is the sum over the processes this /proc lists. That holds when the
// procfs belongs to the initial PID namespace and shows every process:
// - /proc/self resolves only for a caller with a PID in the namespace of
//   that procfs, so a caller in the initial namespace that finds it there
//   reads the initial namespace's procfs, which holds every task (a child
//   namespace's procfs, or a caller inside a child namespace, fails this and
//   walks);
// - no hidepid= or subset= option hides processes from this caller (the
//   mount table says so; the walk stays where any is set, even for a caller
//   who could see everything).
// One fstatat, in each cycle: the caller may enter another namespace.
bool loadavg_counts_every_thread(int proc_dir) {
    return s_proc_shows_every_process && in_initial_pid_namespace(proc_dir);
}

// How this cycle counts threads, decided once per cycle.
thread_count_source thread_source(int proc_dir) {
    using method = corvane::backend::thread_count_method;
    if (on_plain_path()) return thread_count_source::listing;
    switch (s_thread_count_method) {
    case method::link_count: return thread_count_source::link_count;
    case method::listing: return thread_count_source::listing;
    case method::automatic: break;
    }
    if (!is_procfs(proc_dir)) return thread_count_source::listing;  // a copy of /proc: no link counts
    return loadavg_counts_every_thread(proc_dir) ? thread_count_source::loadavg
                                                 : thread_count_source::link_count;
}

void count_processes() {
    const unique_fd proc(open_dir("/proc"));
    s_thread_count_source = thread_count_source::none;
    if (!proc) return;
    thread_count_source source = thread_source(proc.get());
    uint64_t loadavg_threads = 0;
    if (source == thread_count_source::loadavg && !read_loadavg_total(proc.get(), loadavg_threads))
        source = thread_count_source::link_count;
    const thread_walk walk = source == thread_count_source::loadavg      ? thread_walk::none
                             : source == thread_count_source::link_count ? thread_walk::link_count
                                                                         : thread_walk::listing;
    const process_count count = count_processes(proc.get(), s_proc_entries, s_task_entries, walk);
    const uint64_t threads = source == thread_count_source::loadavg ? loadavg_threads : count.threads;
    s_thread_count_source = source;
    auto to_u32 = [](uint64_t n) { return static_cast<uint32_t>(n < UINT32_MAX ? n : UINT32_MAX); };
    g_sys_info.process_count = count.processes != 0 ? to_u32(count.processes) : 1;
    g_sys_info.thread_count = threads != 0 ? to_u32(threads) : g_sys_info.process_count;
}

void read_system_stats() {
    corvane_sys_info &sys = g_sys_info;
    char text[128];
    if (read_small_file(open_rooted("/proc/uptime", O_RDONLY), text, sizeof text)) {
        char *end = nullptr;
        const double uptime = strtod(text, &end);
        if (end != text) sys.uptime_seconds = truncate_u64(uptime);
    }
    count_processes();
    uint64_t handles;
    if (read_small_file(open_rooted("/proc/sys/fs/file-nr", O_RDONLY), text, sizeof text) &&
        text_scanner(text).number(handles))
        sys.handle_count = static_cast<uint32_t>(handles);
    if (sys.handle_count == 0) sys.handle_count = sys.process_count * 16;
    // Linux counts no system calls; estimated afresh from this cycle's rate.
    sys.system_calls_sec = sys.context_switches_sec * 2;
}

// ---------------------------------------------------------------------------
// The sampling cycle

timespec s_prev_time;  // monotonic: setting the wall clock moves no rate

double seconds_since(const timespec &before, const timespec &now) {
    return static_cast<double>(static_cast<int64_t>(now.tv_nsec) - before.tv_nsec) / 1e9 +
           static_cast<double>(static_cast<int64_t>(now.tv_sec) - before.tv_sec);
}

}  // namespace

namespace corvane::backend {

void set_kernel_root(const char *root) {
    snprintf(s_root, sizeof s_root, "%s", root != nullptr ? root : "");
}

void run_cpu_reader(double interval) { read_cpu_stats(interval); }
void run_memory_reader() { read_memory_stats(); }
void run_disk_reader(double interval) { read_disk_stats(interval); }
void run_net_reader(double interval) { read_net_stats(interval); }
void run_system_reader() { read_system_stats(); }

void set_thread_count_method(thread_count_method method) { s_thread_count_method = method; }

void set_cycle_path(cycle_path path) { s_cycle_path = path; }

thread_count_source last_thread_count_source() { return s_thread_count_source; }

}  // namespace corvane::backend

extern "C" {

CORVANE_API int corvane_platform_init(void) {
    clock_gettime(CLOCK_MONOTONIC, &s_prev_time);
    return 0;
}

CORVANE_API int corvane_platform_collect(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double interval = seconds_since(s_prev_time, now);
    s_prev_time = now;
    read_cpu_stats(interval);
    read_memory_stats();
    read_disk_stats(interval);
    read_net_stats(interval);
    read_system_stats();
    return 0;
}

CORVANE_API void corvane_platform_cleanup(void) {
    s_prev_time = timespec{};
    s_prev_ctxt = 0;
    s_prev_total_cpu = cpu_times{};
    memset(s_prev_cores, 0, sizeof s_prev_cores);
    memset(s_prev_disks, 0, sizeof s_prev_disks);
    s_prev_disk_count = 0;
    memset(s_prev_nets, 0, sizeof s_prev_nets);
    s_prev_net_count = 0;
    s_proc_shows_every_process = false;
    s_thread_count_source = thread_count_source::none;
}

}  // extern "C"
