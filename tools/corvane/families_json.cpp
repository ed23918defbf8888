/*
 * Adds the extended records of a handle to a snapshot that is already JSON text.
 * append_snapshot_with_families parses the text, makes a mutable copy, lets add_families_json and
 * add_container_json hang their sections on its root, and writes the result out. Each family has a
 * writer in family_writers, called only when its status is "read"; otherwise the section carries
 * the error. The writers fill a record on the stack and emit only values whose `present` bit is
 * set, so an absent key means unknown, not zero. Keys and fixed texts are string literals because
 * yyjson keeps their pointers; texts from records are copied.
 */
#include "families_json.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace corvane::tool {

namespace {

// Like the other family writers, it fills an object that already holds "status". If the getter
// fails, nothing is added and the status stands alone.
void add_load(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_load load{};
    if (corvane_ext_get_load(handle, &load, sizeof load) != 0) return;
    // One bit covers the three averages, so they appear together or not at all.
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

// One row of a table that maps a record's field to a JSON key: the value is written when `bit` is
// set in the record's `present`. The member pointer admits only uint64_t fields, so doubles, texts
// and narrower integers need lines of their own in the writers.
template <typename Record>
struct count_field {
    const char *key;
    uint64_t bit;
    uint64_t Record::*value;
};

// Works for any record with a `present` mask. The table is taken by reference to an array, so its
// length N is deduced and a new row needs no other change. Keys come out in table order, and a
// field whose bit is clear leaves no key.
template <typename Record, std::size_t N>
void add_counts(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Record &r, const count_field<Record> (&fields)[N]) {
    for (const count_field<Record> &f : fields)
        if (r.present & f.bit) yyjson_mut_obj_add_uint(doc, obj, f.key, r.*f.value);
}

// The counterpart of count_field for the CPU times, which are doubles and so are written as reals.
struct mode_field {
    const char *key;
    uint64_t bit;
    double corvane_ext_cpu_times::*seconds;
};

// Shared by the total and the cores, so both use the same keys in the same order. Key, bit and
// member must agree within a row: the compiler accepts a row that pairs one mode's bit with
// another mode's member.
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

// Builds the object for one core or, with `core` false, for the whole machine, which gets neither
// a core number nor a frequency. The object belongs to `doc` but is attached to nothing yet; the
// caller has to add it somewhere for it to appear in the output.
yyjson_mut_val *cpu_times(yyjson_mut_doc *doc, const corvane_ext_cpu_times &t, bool core) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    // The number comes from the record, not from the position in the array, so a reader should
    // match cores by this key.
    if (core) yyjson_mut_obj_add_uint(doc, obj, "core", t.core);
    for (const mode_field &m : cpu_modes)
        if (t.present & m.bit) yyjson_mut_obj_add_real(doc, obj, m.key, t.*m.seconds);
    // The source goes with the frequency, under the same bit. Any source other than CPUFREQ is
    // written as "cpuinfo", so a further source would need its own case here.
    if (core && (t.present & CORVANE_EXT_CPU_TIMES_FREQUENCY)) {
        yyjson_mut_obj_add_real(doc, obj, "frequency_mhz", t.frequency_mhz);
        yyjson_mut_obj_add_str(doc, obj, "frequency_source",
                               t.frequency_source == CORVANE_EXT_FREQUENCY_CPUFREQ ? "cpufreq" : "cpuinfo");
    }
    return obj;
}

// The kernel-wide figures that stand directly in the "cpu" object, beside "total" and "cores".
// They share one record but each has its own bit, so one can be missing while the rest are
// written.
constexpr count_field<corvane_ext_cpu> cpu_counts[] = {
    {"context_switches", CORVANE_EXT_CPU_CONTEXT_SWITCHES, &corvane_ext_cpu::context_switches},
    {"interrupts", CORVANE_EXT_CPU_INTERRUPTS, &corvane_ext_cpu::interrupts},
    {"soft_interrupts", CORVANE_EXT_CPU_SOFT_INTERRUPTS, &corvane_ext_cpu::soft_interrupts},
    {"forks", CORVANE_EXT_CPU_FORKS, &corvane_ext_cpu::forks},
    {"running", CORVANE_EXT_CPU_RUNNING, &corvane_ext_cpu::running},
    {"blocked", CORVANE_EXT_CPU_BLOCKED, &corvane_ext_cpu::blocked},
    {"boot_time", CORVANE_EXT_CPU_BOOT_TIME, &corvane_ext_cpu::boot_time},
};

// Reads three kinds of record independently: a failure of the counts does not keep the total or
// the cores out.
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
        // A core whose getter fails is left out rather than written as an empty object, so the
        // array can be shorter than `count`.
        if (corvane_ext_get_cpu_core(handle, i, &core, sizeof core) == 0)
            yyjson_mut_arr_append(cores, cpu_times(doc, core, true));
    }
    // Added even when empty, so that a reader finds an array under "cores" whenever the family was
    // read.
    yyjson_mut_obj_add_val(doc, obj, "cores", cores);
}

// A field missing from the record costs only its own key, since every row here has its own bit. A
// new memory field needs just a row, as long as its member is a uint64_t; the order of rows is the
// order of keys in the output.
constexpr count_field<corvane_ext_memory> memory_counts[] = {
    {"total", CORVANE_EXT_MEMORY_TOTAL, &corvane_ext_memory::total},
    {"free", CORVANE_EXT_MEMORY_FREE, &corvane_ext_memory::free},
    {"available", CORVANE_EXT_MEMORY_AVAILABLE, &corvane_ext_memory::available},
    {"buffers", CORVANE_EXT_MEMORY_BUFFERS, &corvane_ext_memory::buffers},
    {"cached", CORVANE_EXT_MEMORY_CACHED, &corvane_ext_memory::cached},
    {"swap_cached", CORVANE_EXT_MEMORY_SWAP_CACHED, &corvane_ext_memory::swap_cached},
    {"active", CORVANE_EXT_MEMORY_ACTIVE, &corvane_ext_memory::active},
    {"inactive", CORVANE_EXT_MEMORY_INACTIVE, &corvane_ext_memory::inactive},
    {"active_anon", CORVANE_EXT_MEMORY_ACTIVE_ANON, &corvane_ext_memory::active_anon},
    {"inactive_anon", CORVANE_EXT_MEMORY_INACTIVE_ANON, &corvane_ext_memory::inactive_anon},
    {"active_file", CORVANE_EXT_MEMORY_ACTIVE_FILE, &corvane_ext_memory::active_file},
    {"inactive_file", CORVANE_EXT_MEMORY_INACTIVE_FILE, &corvane_ext_memory::inactive_file},
    {"shmem", CORVANE_EXT_MEMORY_SHMEM, &corvane_ext_memory::shmem},
    {"sreclaimable", CORVANE_EXT_MEMORY_SRECLAIMABLE, &corvane_ext_memory::sreclaimable},
    {"sunreclaim", CORVANE_EXT_MEMORY_SUNRECLAIM, &corvane_ext_memory::sunreclaim},
    {"dirty", CORVANE_EXT_MEMORY_DIRTY, &corvane_ext_memory::dirty},
    {"writeback", CORVANE_EXT_MEMORY_WRITEBACK, &corvane_ext_memory::writeback},
    {"mapped", CORVANE_EXT_MEMORY_MAPPED, &corvane_ext_memory::mapped},
    {"anon_pages", CORVANE_EXT_MEMORY_ANON_PAGES, &corvane_ext_memory::anon_pages},
    {"huge_pages_total", CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL, &corvane_ext_memory::huge_pages_total},
    {"huge_pages_free", CORVANE_EXT_MEMORY_HUGE_PAGES_FREE, &corvane_ext_memory::huge_pages_free},
    {"huge_pages_rsvd", CORVANE_EXT_MEMORY_HUGE_PAGES_RSVD, &corvane_ext_memory::huge_pages_rsvd},
    {"huge_pages_surp", CORVANE_EXT_MEMORY_HUGE_PAGES_SURP, &corvane_ext_memory::huge_pages_surp},
    {"huge_page_size", CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE, &corvane_ext_memory::huge_page_size},
    {"commit_limit", CORVANE_EXT_MEMORY_COMMIT_LIMIT, &corvane_ext_memory::commit_limit},
    {"committed_as", CORVANE_EXT_MEMORY_COMMITTED_AS, &corvane_ext_memory::committed_as},
    {"swap_total", CORVANE_EXT_MEMORY_SWAP_TOTAL, &corvane_ext_memory::swap_total},
    {"swap_free", CORVANE_EXT_MEMORY_SWAP_FREE, &corvane_ext_memory::swap_free},
    {"zswap", CORVANE_EXT_MEMORY_ZSWAP, &corvane_ext_memory::zswap},
    {"zswapped", CORVANE_EXT_MEMORY_ZSWAPPED, &corvane_ext_memory::zswapped},
    {"unevictable", CORVANE_EXT_MEMORY_UNEVICTABLE, &corvane_ext_memory::unevictable},
    {"mlocked", CORVANE_EXT_MEMORY_MLOCKED, &corvane_ext_memory::mlocked},
    {"kreclaimable", CORVANE_EXT_MEMORY_KRECLAIMABLE, &corvane_ext_memory::kreclaimable},
    {"slab", CORVANE_EXT_MEMORY_SLAB, &corvane_ext_memory::slab},
    {"kernel_stack", CORVANE_EXT_MEMORY_KERNEL_STACK, &corvane_ext_memory::kernel_stack},
    {"page_tables", CORVANE_EXT_MEMORY_PAGE_TABLES, &corvane_ext_memory::page_tables},
    {"sec_page_tables", CORVANE_EXT_MEMORY_SEC_PAGE_TABLES, &corvane_ext_memory::sec_page_tables},
    {"nfs_unstable", CORVANE_EXT_MEMORY_NFS_UNSTABLE, &corvane_ext_memory::nfs_unstable},
    {"bounce", CORVANE_EXT_MEMORY_BOUNCE, &corvane_ext_memory::bounce},
    {"writeback_tmp", CORVANE_EXT_MEMORY_WRITEBACK_TMP, &corvane_ext_memory::writeback_tmp},
    {"vmalloc_total", CORVANE_EXT_MEMORY_VMALLOC_TOTAL, &corvane_ext_memory::vmalloc_total},
    {"vmalloc_used", CORVANE_EXT_MEMORY_VMALLOC_USED, &corvane_ext_memory::vmalloc_used},
    {"vmalloc_chunk", CORVANE_EXT_MEMORY_VMALLOC_CHUNK, &corvane_ext_memory::vmalloc_chunk},
    {"percpu", CORVANE_EXT_MEMORY_PERCPU, &corvane_ext_memory::percpu},
    {"hardware_corrupted", CORVANE_EXT_MEMORY_HARDWARE_CORRUPTED, &corvane_ext_memory::hardware_corrupted},
    {"anon_huge_pages", CORVANE_EXT_MEMORY_ANON_HUGE_PAGES, &corvane_ext_memory::anon_huge_pages},
    {"shmem_huge_pages", CORVANE_EXT_MEMORY_SHMEM_HUGE_PAGES, &corvane_ext_memory::shmem_huge_pages},
    {"shmem_pmd_mapped", CORVANE_EXT_MEMORY_SHMEM_PMD_MAPPED, &corvane_ext_memory::shmem_pmd_mapped},
    {"file_huge_pages", CORVANE_EXT_MEMORY_FILE_HUGE_PAGES, &corvane_ext_memory::file_huge_pages},
    {"file_pmd_mapped", CORVANE_EXT_MEMORY_FILE_PMD_MAPPED, &corvane_ext_memory::file_pmd_mapped},
    {"cma_total", CORVANE_EXT_MEMORY_CMA_TOTAL, &corvane_ext_memory::cma_total},
    {"cma_free", CORVANE_EXT_MEMORY_CMA_FREE, &corvane_ext_memory::cma_free},
    {"unaccepted", CORVANE_EXT_MEMORY_UNACCEPTED, &corvane_ext_memory::unaccepted},
    {"hugetlb", CORVANE_EXT_MEMORY_HUGETLB, &corvane_ext_memory::hugetlb},
    {"direct_map_4k", CORVANE_EXT_MEMORY_DIRECT_MAP_4K, &corvane_ext_memory::direct_map_4k},
    {"direct_map_2m", CORVANE_EXT_MEMORY_DIRECT_MAP_2M, &corvane_ext_memory::direct_map_2m},
    {"direct_map_1g", CORVANE_EXT_MEMORY_DIRECT_MAP_1G, &corvane_ext_memory::direct_map_1g},
    {"balloon", CORVANE_EXT_MEMORY_BALLOON, &corvane_ext_memory::balloon},
    {"gpu_active", CORVANE_EXT_MEMORY_GPU_ACTIVE, &corvane_ext_memory::gpu_active},
    {"gpu_reclaim", CORVANE_EXT_MEMORY_GPU_RECLAIM, &corvane_ext_memory::gpu_reclaim},
};

// The keys are the names that Linux uses in /proc/vmstat. They go into a nested "vmstat" object,
// apart from the memory sizes.
constexpr count_field<corvane_ext_vmstat> vmstat_counts[] = {
    {"pswpin", CORVANE_EXT_VMSTAT_PSWPIN, &corvane_ext_vmstat::pswpin},
    {"pswpout", CORVANE_EXT_VMSTAT_PSWPOUT, &corvane_ext_vmstat::pswpout},
    {"pgfault", CORVANE_EXT_VMSTAT_PGFAULT, &corvane_ext_vmstat::pgfault},
    {"pgmajfault", CORVANE_EXT_VMSTAT_PGMAJFAULT, &corvane_ext_vmstat::pgmajfault},
    {"oom_kill", CORVANE_EXT_VMSTAT_OOM_KILL, &corvane_ext_vmstat::oom_kill},
};

// Two records feed this family. The memory fields go straight into `obj`, while "vmstat" appears
// only if its getter succeeds; it may then be an empty object if no bit is set.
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

// Writes one object per resource, with "some" and "full" inside it, such as "io": {"some":
// {"avg10": ...}}. A resource that cannot be read or has nothing present gets no key at all, so a
// reader must not expect all of them.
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
        // Captures by reference the record and the object of the current resource, so it is
        // defined inside the loop and used only there. The values are passed even when the line is
        // absent; the bit test drops them before anything is written.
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
        // The finished object is attached under the resource's key only now, after both lines had
        // their chance to be added.
        yyjson_mut_obj_add_val(doc, obj, key, lines);
    }
}

// Texts and counts need different treatment: the texts are copied into the document, the counts go
// through add_counts.
void add_host(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_host host{};
    if (corvane_ext_get_host(handle, &host, sizeof host) != 0) return;
    // Not constexpr, unlike the table of counts below, because it holds pointers taken from the
    // record that was just read.
    const std::pair<uint64_t, std::pair<const char *, const char *>> names[] = {
        {CORVANE_EXT_HOST_HOSTNAME, {"hostname", host.hostname}},
        {CORVANE_EXT_HOST_RELEASE, {"release", host.release}},
        {CORVANE_EXT_HOST_VERSION, {"version", host.version}},
        {CORVANE_EXT_HOST_MACHINE, {"machine", host.machine}}};
    for (const auto &[bit, name] : names)
        if ((host.present & bit) && name.second != nullptr) yyjson_mut_obj_add_strcpy(doc, obj, name.first, name.second);
    // The open file handles and their maximum share one bit, so both are written or neither.
    constexpr count_field<corvane_ext_host> counts[] = {
        {"file_handles", CORVANE_EXT_HOST_FILE_HANDLES, &corvane_ext_host::file_handles},
        {"file_handles_max", CORVANE_EXT_HOST_FILE_HANDLES, &corvane_ext_host::file_handles_max},
        {"processes", CORVANE_EXT_HOST_PROCESSES, &corvane_ext_host::processes},
        {"threads", CORVANE_EXT_HOST_THREADS, &corvane_ext_host::threads}};
    add_counts(doc, obj, host, counts);
}

// For the row writers, where a text key should be there in each row: a null pointer becomes ""
// instead of a missing key.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Writes the "mounts" array. Rows are asked for by index, from 0 up to a count taken once before
// the loop.
void add_filesystems(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    yyjson_mut_val *rows = yyjson_mut_arr(doc);
    const std::size_t count = corvane_ext_mount_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_mount m{};
        if (corvane_ext_get_mount_row(handle, i, &m, sizeof m) != 0) continue;
        // The row object is created, and appended in the same call, only after the getter
        // succeeded. Creating it earlier would leave an empty object in the array for a skipped
        // row.
        yyjson_mut_val *row = yyjson_mut_arr_add_obj(doc, rows);
        yyjson_mut_obj_add_strcpy(doc, row, "mount_point", or_empty(m.mount_point));
        yyjson_mut_obj_add_strcpy(doc, row, "source", or_empty(m.source));
        yyjson_mut_obj_add_strcpy(doc, row, "type", or_empty(m.type));
        // Space and file counts have separate bits, so a mount can show its sizes without its
        // files or the other way round. A mount with neither still gets a row with its three
        // texts.
        if (m.present & CORVANE_EXT_MOUNT_SPACE) {
            yyjson_mut_obj_add_uint(doc, row, "size_bytes", m.size_bytes);
            yyjson_mut_obj_add_uint(doc, row, "free_bytes", m.free_bytes);
            yyjson_mut_obj_add_uint(doc, row, "available_bytes", m.available_bytes);
        }
        if (m.present & CORVANE_EXT_MOUNT_FILES) {
            yyjson_mut_obj_add_uint(doc, row, "files", m.files);
            yyjson_mut_obj_add_uint(doc, row, "files_free", m.files_free);
        }
    }
    yyjson_mut_obj_add_val(doc, obj, "mounts", rows);
}

// Same pattern as add_filesystems, under the key "devices". A disk without the IO bit is listed by
// name alone, which tells a reader that it exists but has no figures.
void add_disks(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    yyjson_mut_val *rows = yyjson_mut_arr(doc);
    const std::size_t count = corvane_ext_disk_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_disk d{};
        if (corvane_ext_get_disk_row(handle, i, &d, sizeof d) != 0) continue;
        yyjson_mut_val *row = yyjson_mut_arr_add_obj(doc, rows);
        yyjson_mut_obj_add_strcpy(doc, row, "name", or_empty(d.name));
        // The whole group hangs on one bit; there is no row with reads but no writes.
        if (d.present & CORVANE_EXT_DISK_IO) {
            yyjson_mut_obj_add_uint(doc, row, "reads_completed", d.reads_completed);
            yyjson_mut_obj_add_uint(doc, row, "read_bytes", d.read_bytes);
            yyjson_mut_obj_add_uint(doc, row, "writes_completed", d.writes_completed);
            yyjson_mut_obj_add_uint(doc, row, "written_bytes", d.written_bytes);
            yyjson_mut_obj_add_uint(doc, row, "io_time_ms", d.io_time_ms);
            yyjson_mut_obj_add_uint(doc, row, "in_progress", d.in_progress);
        }
    }
    yyjson_mut_obj_add_val(doc, obj, "devices", rows);
}

// Same pattern again, under "interfaces". The traffic counters come as one group, while the state
// and the MTU each have their own bit and can appear without them.
void add_net(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    yyjson_mut_val *rows = yyjson_mut_arr(doc);
    const std::size_t count = corvane_ext_interface_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_interface n{};
        if (corvane_ext_get_interface_row(handle, i, &n, sizeof n) != 0) continue;
        yyjson_mut_val *row = yyjson_mut_arr_add_obj(doc, rows);
        yyjson_mut_obj_add_strcpy(doc, row, "name", or_empty(n.name));
        if (n.present & CORVANE_EXT_INTERFACE_COUNTERS) {
            yyjson_mut_obj_add_uint(doc, row, "rx_bytes", n.rx_bytes);
            yyjson_mut_obj_add_uint(doc, row, "rx_packets", n.rx_packets);
            yyjson_mut_obj_add_uint(doc, row, "rx_errors", n.rx_errors);
            yyjson_mut_obj_add_uint(doc, row, "tx_bytes", n.tx_bytes);
            yyjson_mut_obj_add_uint(doc, row, "tx_packets", n.tx_packets);
            yyjson_mut_obj_add_uint(doc, row, "tx_errors", n.tx_errors);
        }
        // Written as a signed number, unlike the other figures of the row.
        if (n.present & CORVANE_EXT_INTERFACE_OPERSTATE) yyjson_mut_obj_add_int(doc, row, "operstate", n.operstate);
        if (n.present & CORVANE_EXT_INTERFACE_MTU) yyjson_mut_obj_add_uint(doc, row, "mtu", n.mtu);
    }
    yyjson_mut_obj_add_val(doc, obj, "interfaces", rows);
}

// The short form of the cgroup record, in "families". The same record is written in more detail by
// add_container_record; here the version is a bare number, a null path becomes "", and the
// effective figures stand beside the others instead of in an object of their own.
void add_cgroup(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_cgroup g{};
    if (corvane_ext_get_cgroup(handle, &g, sizeof g) != 0) return;
    yyjson_mut_obj_add_uint(doc, obj, "version", g.version);
    yyjson_mut_obj_add_strcpy(doc, obj, "path", or_empty(g.path));
    constexpr count_field<corvane_ext_cgroup> counts[] = {
        {"memory_usage_bytes", CORVANE_EXT_CGROUP_MEMORY_USAGE, &corvane_ext_cgroup::memory_usage_bytes},
        {"memory_limit_bytes", CORVANE_EXT_CGROUP_MEMORY_LIMIT, &corvane_ext_cgroup::memory_limit_bytes},
        {"working_set_bytes", CORVANE_EXT_CGROUP_WORKING_SET, &corvane_ext_cgroup::working_set_bytes},
        {"cpu_usage_ns", CORVANE_EXT_CGROUP_CPU_USAGE, &corvane_ext_cgroup::cpu_usage_ns},
        {"cpu_quota_us", CORVANE_EXT_CGROUP_CPU_QUOTA, &corvane_ext_cgroup::cpu_quota_us},
        {"cpu_period_us", CORVANE_EXT_CGROUP_CPU_PERIOD, &corvane_ext_cgroup::cpu_period_us},
        {"pids_current", CORVANE_EXT_CGROUP_PIDS_CURRENT, &corvane_ext_cgroup::pids_current},
        {"pids_max", CORVANE_EXT_CGROUP_PIDS_MAX, &corvane_ext_cgroup::pids_max},
        {"effective_memory_bytes", CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY, &corvane_ext_cgroup::effective_memory_bytes},
    };
    add_counts(doc, obj, g, counts);
    // A double, because a quota can leave a fraction of a CPU, so it cannot be a row of `counts`.
    if (g.present & CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) yyjson_mut_obj_add_real(doc, obj, "effective_cpus", g.effective_cpus);
}

// Names what sets an effective figure. "host" is an answer of its own, whereas NONE and values
// outside the enum give null, on which the caller leaves the key out. There is no default case, so
// a compiler that checks enum switches can point out a new enumerator.
const char *bound_text(uint32_t bound) {
    switch (static_cast<corvane_ext_cgroup_bound>(bound)) {
    case CORVANE_EXT_CGROUP_BOUND_HOST: return "host";
    case CORVANE_EXT_CGROUP_BOUND_CPUSET: return "cpuset";
    case CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA: return "cpu quota";
    case CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT: return "memory limit";
    case CORVANE_EXT_CGROUP_BOUND_LXCFS: return "lxcfs";
    case CORVANE_EXT_CGROUP_BOUND_NONE: break;
    }
    return nullptr;
}

// Never returns null: a value outside the enum becomes "unknown", so the caller can add the text
// without a test.
const char *version_text(uint32_t version) {
    switch (static_cast<corvane_ext_cgroup_version>(version)) {
    case CORVANE_EXT_CGROUP_V1: return "v1";
    case CORVANE_EXT_CGROUP_V2: return "v2";
    case CORVANE_EXT_CGROUP_HYBRID: return "hybrid";
    }
    return "unknown";
}

// A bit of the record's `lxcfs` mask and the path written for it. That mask is separate from
// `present`, so these bits must not be tested there.
struct lxcfs_file {
    uint32_t bit;
    const char *name;
};

constexpr lxcfs_file lxcfs_files[] = {
    {CORVANE_EXT_CGROUP_LXCFS_MEMINFO, "/proc/meminfo"},     {CORVANE_EXT_CGROUP_LXCFS_CPUINFO, "/proc/cpuinfo"},
    {CORVANE_EXT_CGROUP_LXCFS_STAT, "/proc/stat"},           {CORVANE_EXT_CGROUP_LXCFS_UPTIME, "/proc/uptime"},
    {CORVANE_EXT_CGROUP_LXCFS_DISKSTATS, "/proc/diskstats"}, {CORVANE_EXT_CGROUP_LXCFS_SWAPS, "/proc/swaps"},
    {CORVANE_EXT_CGROUP_LXCFS_LOADAVG, "/proc/loadavg"},
    {CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE, "/sys/devices/system/cpu/online"},
};

// The figures of the "container" section, a longer list than the one in add_cgroup. The period and
// throttling counters share one bit and so appear together. A key used in both lists should keep
// its bit and member in both, or the two sections would disagree about the same record.
constexpr count_field<corvane_ext_cgroup> container_counts[] = {
    {"memory_usage_bytes", CORVANE_EXT_CGROUP_MEMORY_USAGE, &corvane_ext_cgroup::memory_usage_bytes},
    {"memory_limit_bytes", CORVANE_EXT_CGROUP_MEMORY_LIMIT, &corvane_ext_cgroup::memory_limit_bytes},
    {"memory_high_bytes", CORVANE_EXT_CGROUP_MEMORY_HIGH, &corvane_ext_cgroup::memory_high_bytes},
    {"swap_usage_bytes", CORVANE_EXT_CGROUP_SWAP_USAGE, &corvane_ext_cgroup::swap_usage_bytes},
    {"swap_limit_bytes", CORVANE_EXT_CGROUP_SWAP_LIMIT, &corvane_ext_cgroup::swap_limit_bytes},
    {"memory_anon_bytes", CORVANE_EXT_CGROUP_MEMORY_ANON, &corvane_ext_cgroup::memory_anon_bytes},
    {"memory_file_bytes", CORVANE_EXT_CGROUP_MEMORY_FILE, &corvane_ext_cgroup::memory_file_bytes},
    {"memory_active_file_bytes", CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE,
     &corvane_ext_cgroup::memory_active_file_bytes},
    {"memory_inactive_file_bytes", CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE,
     &corvane_ext_cgroup::memory_inactive_file_bytes},
    {"memory_shmem_bytes", CORVANE_EXT_CGROUP_MEMORY_SHMEM, &corvane_ext_cgroup::memory_shmem_bytes},
    {"memory_kernel_bytes", CORVANE_EXT_CGROUP_MEMORY_KERNEL, &corvane_ext_cgroup::memory_kernel_bytes},
    {"memory_sock_bytes", CORVANE_EXT_CGROUP_MEMORY_SOCK, &corvane_ext_cgroup::memory_sock_bytes},
    {"memory_events_high", CORVANE_EXT_CGROUP_EVENTS_HIGH, &corvane_ext_cgroup::memory_events_high},
    {"memory_events_max", CORVANE_EXT_CGROUP_EVENTS_MAX, &corvane_ext_cgroup::memory_events_max},
    {"memory_events_oom", CORVANE_EXT_CGROUP_EVENTS_OOM, &corvane_ext_cgroup::memory_events_oom},
    {"memory_events_oom_kill", CORVANE_EXT_CGROUP_EVENTS_OOM_KILL, &corvane_ext_cgroup::memory_events_oom_kill},
    {"memory_failcnt", CORVANE_EXT_CGROUP_MEMORY_FAILCNT, &corvane_ext_cgroup::memory_failcnt},
    {"cpu_quota_us", CORVANE_EXT_CGROUP_CPU_QUOTA, &corvane_ext_cgroup::cpu_quota_us},
    {"cpu_period_us", CORVANE_EXT_CGROUP_CPU_PERIOD, &corvane_ext_cgroup::cpu_period_us},
    {"cpuset_cpu_count", CORVANE_EXT_CGROUP_CPUSET, &corvane_ext_cgroup::cpuset_cpu_count},
    {"cpu_usage_ns", CORVANE_EXT_CGROUP_CPU_USAGE, &corvane_ext_cgroup::cpu_usage_ns},
    {"cpu_user_ns", CORVANE_EXT_CGROUP_CPU_USER, &corvane_ext_cgroup::cpu_user_ns},
    {"cpu_system_ns", CORVANE_EXT_CGROUP_CPU_SYSTEM, &corvane_ext_cgroup::cpu_system_ns},
    {"cpu_periods", CORVANE_EXT_CGROUP_CPU_THROTTLING, &corvane_ext_cgroup::cpu_periods},
    {"cpu_throttled_periods", CORVANE_EXT_CGROUP_CPU_THROTTLING, &corvane_ext_cgroup::cpu_throttled_periods},
    {"cpu_throttled_ns", CORVANE_EXT_CGROUP_CPU_THROTTLING, &corvane_ext_cgroup::cpu_throttled_ns},
    {"pids_current", CORVANE_EXT_CGROUP_PIDS_CURRENT, &corvane_ext_cgroup::pids_current},
    {"pids_max", CORVANE_EXT_CGROUP_PIDS_MAX, &corvane_ext_cgroup::pids_max},
    {"online_cpu_count", CORVANE_EXT_CGROUP_ONLINE_CPUS, &corvane_ext_cgroup::online_cpu_count},
    {"memtotal_bytes", CORVANE_EXT_CGROUP_MEMTOTAL, &corvane_ext_cgroup::memtotal_bytes},
};

// Fills the "container" section from a record that the caller has read. Null texts are left out
// here, not written as "". The plain figures go directly into `obj`; what was derived from them
// goes into "effective".
void add_container_record(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext_cgroup &g) {
    yyjson_mut_obj_add_str(doc, obj, "version", version_text(g.version));
    for (const auto &[key, value] : {std::pair{"path", g.path}, std::pair{"memory_folder", g.memory_folder},
                                     std::pair{"cpu_folder", g.cpu_folder}})
        if (value != nullptr) yyjson_mut_obj_add_strcpy(doc, obj, key, value);
    // The array is added even with no bit set, so [] says that no file on the list is marked in
    // the mask.
    yyjson_mut_val *lxcfs = yyjson_mut_arr(doc);
    for (const lxcfs_file &f : lxcfs_files)
        if (g.lxcfs & f.bit) yyjson_mut_arr_add_str(doc, lxcfs, f.name);
    yyjson_mut_obj_add_val(doc, obj, "lxcfs", lxcfs);
    add_counts(doc, obj, g, container_counts);
    // The text of the CPU list shares its bit with cpuset_cpu_count, but as a pointer it needs its
    // own null test.
    if ((g.present & CORVANE_EXT_CGROUP_CPUSET) && g.cpuset_cpus != nullptr)
        yyjson_mut_obj_add_strcpy(doc, obj, "cpuset_cpus", g.cpuset_cpus);

    // Added in any case, possibly empty. Under a CPU quota of two CPUs it would hold "cpus": 2.0
    // and "cpus_bound": "cpu quota".
    yyjson_mut_val *effective = yyjson_mut_obj(doc);
    if (g.present & CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) {
        yyjson_mut_obj_add_real(doc, effective, "cpus", g.effective_cpus);
        // The bound is written only next to its figure, and only if it has a name.
        if (const char *by = bound_text(g.effective_cpus_bound)) yyjson_mut_obj_add_str(doc, effective, "cpus_bound", by);
    }
    if (g.present & CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY) {
        yyjson_mut_obj_add_uint(doc, effective, "memory_bytes", g.effective_memory_bytes);
        if (const char *by = bound_text(g.effective_memory_bound))
            yyjson_mut_obj_add_str(doc, effective, "memory_bound", by);
    }
    if (g.present & CORVANE_EXT_CGROUP_WORKING_SET)
        yyjson_mut_obj_add_uint(doc, effective, "working_set_bytes", g.working_set_bytes);
    if (g.present & CORVANE_EXT_CGROUP_THROTTLED_SHARE)
        yyjson_mut_obj_add_real(doc, effective, "throttled_share", g.throttled_share);
    yyjson_mut_obj_add_val(doc, obj, "effective", effective);
}

// Ties a family to its key in "families" and to the function that fills its object. The shared
// signature lets add_families_json treat all families alike.
struct family_json {
    corvane_ext_family family;
    const char *key;
    void (*add)(yyjson_mut_doc *, yyjson_mut_val *, const corvane_ext *);
};

// The order here is the order of the keys in the output. A family without a row is never written,
// even if the handle has read it, so a new family needs both a writer and a row.
constexpr family_json family_writers[] = {
    {CORVANE_EXT_FAMILY_LOAD, "load", add_load},
    {CORVANE_EXT_FAMILY_CPU, "cpu", add_cpu},
    {CORVANE_EXT_FAMILY_MEMORY, "memory", add_memory},
    {CORVANE_EXT_FAMILY_PRESSURE, "pressure", add_pressure},
    {CORVANE_EXT_FAMILY_HOST, "host", add_host},
    {CORVANE_EXT_FAMILY_FILESYSTEMS, "filesystems", add_filesystems},
    {CORVANE_EXT_FAMILY_DISKS, "disks", add_disks},
    {CORVANE_EXT_FAMILY_NET, "net", add_net},
    {CORVANE_EXT_FAMILY_CGROUP, "cgroup", add_cgroup},
};

// "not asked" also covers a value outside the enum. Both callers have dealt with NOT_ASKED before
// they ask for a text.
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

// `root` must be an object of `doc`. Families that were not asked for leave no key, but "families"
// itself is added even if it ends up empty. yyjson does not look for an existing key, so a second
// call on the same root would write the section twice.
void add_families_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle) {
    yyjson_mut_val *section = yyjson_mut_obj(doc);
    for (const family_json &f : family_writers) {
        const corvane_ext_status status = corvane_ext_family_status(handle, f.family);
        if (status == CORVANE_EXT_NOT_ASKED) continue;
        yyjson_mut_val *record = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, record, "status", status_text(status));
        // The status decides between data and an error text, never both. The error is copied, so
        // the document does not depend on how long the library keeps it.
        if (status == CORVANE_EXT_READ) f.add(doc, record, handle);
        else yyjson_mut_obj_add_strcpy(doc, record, "error", corvane_ext_family_error(handle, f.family));
        yyjson_mut_obj_add_val(doc, section, f.key, record);
    }
    yyjson_mut_obj_add_val(doc, root, "families", section);
}

// Options for a handle that is to feed these sections: every family the library knows except the
// processes, for which family_writers has no row. The remaining fields stay zero from the
// initializer.
corvane_ext_options families_json_options() {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.families = corvane_ext_known_families() & ~CORVANE_EXT_PROCESSES;
    // Asks for the core frequencies, which cpu_times writes when they are present.
    options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
    return options;
}

// Adds "container" beside "families", from the status and record of the cgroup family. If that
// family was not asked for, the key is left out; if it could not be read, the section holds the
// status and the error.
void add_container_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle) {
    const corvane_ext_status status = corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_CGROUP);
    if (status == CORVANE_EXT_NOT_ASKED) return;
    yyjson_mut_val *section = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_str(doc, section, "status", status_text(status));
    corvane_ext_cgroup g{};
    if (status != CORVANE_EXT_READ)
        yyjson_mut_obj_add_strcpy(doc, section, "error", corvane_ext_family_error(handle, CORVANE_EXT_FAMILY_CGROUP));
    else if (corvane_ext_get_cgroup(handle, &g, sizeof g) == 0)
        add_container_record(doc, section, g);
    yyjson_mut_obj_add_val(doc, root, "container", section);
}

// `json` must be a NUL-terminated text whose root is an object. On success the new text is
// appended, without a final newline, to what `out` already holds. On failure the result is false
// and `out` is unchanged, so the caller can still fall back on the plain snapshot.
bool append_snapshot_with_families(const char *json, const corvane_ext *handle, bool pretty, std::string &out) {
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    yyjson_mut_doc *mut = doc != nullptr ? yyjson_doc_mut_copy(doc, nullptr) : nullptr;
    // The mutable copy is a deep one, so the parsed document can go at once; freeing null is
    // allowed, which covers a failed parse.
    yyjson_doc_free(doc);
    yyjson_mut_val *root = mut != nullptr ? yyjson_mut_doc_get_root(mut) : nullptr;
    char *text = nullptr;
    std::size_t len = 0;
    if (root != nullptr && yyjson_mut_is_obj(root)) {
        add_families_json(mut, root, handle);
        add_container_json(mut, root, handle);
        // Returns null on failure, for instance for a real that is NaN or infinite, which JSON
        // cannot express.
        text = yyjson_mut_write(mut, pretty ? YYJSON_WRITE_PRETTY_TWO_SPACES : 0, &len);
    }
    // The written text is a separate allocation, so it outlives the document.
    yyjson_mut_doc_free(mut);
    if (text == nullptr) return false;
    out.append(text, len);
    // No allocator was given to yyjson, so the text comes from malloc and is released with free.
    std::free(text);
    return true;
}

} // namespace corvane::tool
