/*
 * Reads meminfo and vmstat with one table-driven loop: a key table gives each name the offset of
 * its field and the present bit that marks it. The loop takes its lines from text in memory or
 * from a kept file, and fills a record from zero. A sample reads meminfo first and goes on to
 * vmstat only when meminfo gave at least one key and vmstat is wanted. Problems are reported to
 * the sample rather than returned, and the C getters copy the two records out.
 */
#include "ext/memory.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/saturating.h"
#include "kernel/text_lines.h"
#include "kernel/text_scanner.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_meminfo[] = "proc/meminfo";
constexpr char k_vmstat[] = "proc/vmstat";

// Ties a key's text to the place of its value. An offset holds only for the record type its table
// was built from, so a table must be used with that record, and each field named must be a
// uint64_t, which is what field_at() writes.
struct key {
    const char *name;
    size_t offset;
    uint64_t bit;
};

// The name is given apart from the field because a key such as "Active(anon)" is no C identifier.
// The bit is pasted onto the prefix: TOTAL gives CORVANE_EXT_MEMORY_TOTAL.
#define CORVANE_MEMINFO_KEY(name, field, bit) {name, offsetof(corvane_ext_memory, field), CORVANE_EXT_MEMORY_##bit}
// In the order the kernel writes them, which makes the search short.
constexpr key k_meminfo_keys[] = {
    CORVANE_MEMINFO_KEY("MemTotal", total, TOTAL),
    CORVANE_MEMINFO_KEY("MemFree", free, FREE),
    CORVANE_MEMINFO_KEY("MemAvailable", available, AVAILABLE),
    CORVANE_MEMINFO_KEY("Buffers", buffers, BUFFERS),
    CORVANE_MEMINFO_KEY("Cached", cached, CACHED),
    CORVANE_MEMINFO_KEY("SwapCached", swap_cached, SWAP_CACHED),
    CORVANE_MEMINFO_KEY("Active", active, ACTIVE),
    CORVANE_MEMINFO_KEY("Inactive", inactive, INACTIVE),
    CORVANE_MEMINFO_KEY("Active(anon)", active_anon, ACTIVE_ANON),
    CORVANE_MEMINFO_KEY("Inactive(anon)", inactive_anon, INACTIVE_ANON),
    CORVANE_MEMINFO_KEY("Active(file)", active_file, ACTIVE_FILE),
    CORVANE_MEMINFO_KEY("Inactive(file)", inactive_file, INACTIVE_FILE),
    CORVANE_MEMINFO_KEY("Unevictable", unevictable, UNEVICTABLE),
    CORVANE_MEMINFO_KEY("Mlocked", mlocked, MLOCKED),
    CORVANE_MEMINFO_KEY("SwapTotal", swap_total, SWAP_TOTAL),
    CORVANE_MEMINFO_KEY("SwapFree", swap_free, SWAP_FREE),
    CORVANE_MEMINFO_KEY("Zswap", zswap, ZSWAP),
    CORVANE_MEMINFO_KEY("Zswapped", zswapped, ZSWAPPED),
    CORVANE_MEMINFO_KEY("Dirty", dirty, DIRTY),
    CORVANE_MEMINFO_KEY("Writeback", writeback, WRITEBACK),
    CORVANE_MEMINFO_KEY("AnonPages", anon_pages, ANON_PAGES),
    CORVANE_MEMINFO_KEY("Mapped", mapped, MAPPED),
    CORVANE_MEMINFO_KEY("Shmem", shmem, SHMEM),
    CORVANE_MEMINFO_KEY("KReclaimable", kreclaimable, KRECLAIMABLE),
    CORVANE_MEMINFO_KEY("Slab", slab, SLAB),
    CORVANE_MEMINFO_KEY("SReclaimable", sreclaimable, SRECLAIMABLE),
    CORVANE_MEMINFO_KEY("SUnreclaim", sunreclaim, SUNRECLAIM),
    CORVANE_MEMINFO_KEY("KernelStack", kernel_stack, KERNEL_STACK),
    CORVANE_MEMINFO_KEY("PageTables", page_tables, PAGE_TABLES),
    CORVANE_MEMINFO_KEY("SecPageTables", sec_page_tables, SEC_PAGE_TABLES),
    CORVANE_MEMINFO_KEY("NFS_Unstable", nfs_unstable, NFS_UNSTABLE),
    CORVANE_MEMINFO_KEY("Bounce", bounce, BOUNCE),
    CORVANE_MEMINFO_KEY("WritebackTmp", writeback_tmp, WRITEBACK_TMP),
    CORVANE_MEMINFO_KEY("CommitLimit", commit_limit, COMMIT_LIMIT),
    CORVANE_MEMINFO_KEY("Committed_AS", committed_as, COMMITTED_AS),
    CORVANE_MEMINFO_KEY("VmallocTotal", vmalloc_total, VMALLOC_TOTAL),
    CORVANE_MEMINFO_KEY("VmallocUsed", vmalloc_used, VMALLOC_USED),
    CORVANE_MEMINFO_KEY("VmallocChunk", vmalloc_chunk, VMALLOC_CHUNK),
    CORVANE_MEMINFO_KEY("Percpu", percpu, PERCPU),
    CORVANE_MEMINFO_KEY("HardwareCorrupted", hardware_corrupted, HARDWARE_CORRUPTED),
    CORVANE_MEMINFO_KEY("AnonHugePages", anon_huge_pages, ANON_HUGE_PAGES),
    CORVANE_MEMINFO_KEY("ShmemHugePages", shmem_huge_pages, SHMEM_HUGE_PAGES),
    CORVANE_MEMINFO_KEY("ShmemPmdMapped", shmem_pmd_mapped, SHMEM_PMD_MAPPED),
    CORVANE_MEMINFO_KEY("FileHugePages", file_huge_pages, FILE_HUGE_PAGES),
    CORVANE_MEMINFO_KEY("FilePmdMapped", file_pmd_mapped, FILE_PMD_MAPPED),
    CORVANE_MEMINFO_KEY("Balloon", balloon, BALLOON),
    CORVANE_MEMINFO_KEY("GPUActive", gpu_active, GPU_ACTIVE),
    CORVANE_MEMINFO_KEY("GPUReclaim", gpu_reclaim, GPU_RECLAIM),
    CORVANE_MEMINFO_KEY("CmaTotal", cma_total, CMA_TOTAL),
    CORVANE_MEMINFO_KEY("CmaFree", cma_free, CMA_FREE),
    CORVANE_MEMINFO_KEY("Unaccepted", unaccepted, UNACCEPTED),
    CORVANE_MEMINFO_KEY("HugePages_Total", huge_pages_total, HUGE_PAGES_TOTAL),
    CORVANE_MEMINFO_KEY("HugePages_Free", huge_pages_free, HUGE_PAGES_FREE),
    CORVANE_MEMINFO_KEY("HugePages_Rsvd", huge_pages_rsvd, HUGE_PAGES_RSVD),
    CORVANE_MEMINFO_KEY("HugePages_Surp", huge_pages_surp, HUGE_PAGES_SURP),
    CORVANE_MEMINFO_KEY("Hugepagesize", huge_page_size, HUGE_PAGE_SIZE),
    CORVANE_MEMINFO_KEY("Hugetlb", hugetlb, HUGETLB),
    CORVANE_MEMINFO_KEY("DirectMap4k", direct_map_4k, DIRECT_MAP_4K),
    CORVANE_MEMINFO_KEY("DirectMap2M", direct_map_2m, DIRECT_MAP_2M),
    CORVANE_MEMINFO_KEY("DirectMap1G", direct_map_1g, DIRECT_MAP_1G),
};
#undef CORVANE_MEMINFO_KEY

// Here key and field share one spelling, so #name makes the text from the field's own name.
#define CORVANE_VMSTAT_KEY(name, bit) {#name, offsetof(corvane_ext_vmstat, name), CORVANE_EXT_VMSTAT_##bit}
constexpr key k_vmstat_keys[] = {
    CORVANE_VMSTAT_KEY(pswpin, PSWPIN),         CORVANE_VMSTAT_KEY(pswpout, PSWPOUT),
    CORVANE_VMSTAT_KEY(pgfault, PGFAULT),       CORVANE_VMSTAT_KEY(pgmajfault, PGMAJFAULT),
    CORVANE_VMSTAT_KEY(oom_kill, OOM_KILL),
};
#undef CORVANE_VMSTAT_KEY

constexpr size_t k_line = 256;

// Searches from hint and wraps round, so keys that come in table order match at the first step:
// after MemTotal at index 0 hint is 1, where MemFree is. An unknown name costs a full round and
// leaves hint where it was.
template <size_t N>
const key *find_key(const key (&keys)[N], const char *name, size_t len, size_t &hint) {
    for (size_t step = 0; step < N; step++) {
        const key &k = keys[(hint + step) % N];
        // The second test refuses a mere prefix: "Active" agrees with the first six characters of
        // "Active(anon)", but that name goes on with '(' there. Reading name[len] stays in bounds,
        // since a table name shorter than len already differs at its NUL.
        if (strncmp(k.name, name, len) == 0 && k.name[len] == '\0') {
            hint = (hint + step + 1) % N;
            return &k;
        }
    }
    return nullptr;
}

// The offset counts bytes, hence the step through unsigned char. It must come from offsetof on
// this same record type.
template <typename Record>
uint64_t &field_at(Record &record, size_t offset) {
    return *reinterpret_cast<uint64_t *>(reinterpret_cast<unsigned char *>(&record) + offset);
}

// Lines "Key: value [kB]" (meminfo) or "key value" (vmstat). A key's first
// line counts; a value in kB is turned into bytes.
template <typename Record, size_t N, typename Lines>
bool parse_keys(Lines &lines, const key (&keys)[N], char separator, Record &out) {
    // A missing key thus reads 0 with its bit clear, and present tells it from a key whose value
    // is 0.
    out = Record{};
    char line[k_line];
    size_t hint = 0;
    while (lines.next_line(line, sizeof line)) {
        const size_t len = strcspn(line, separator == ':' ? ":\n" : " \t\n");
        // A meminfo line without a colon stops at its newline or its end, and is skipped here.
        if (len == 0 || (separator == ':' && line[len] != ':')) continue;
        const key *k = find_key(keys, line, len, hint);
        if (k == nullptr || (out.present & k->bit) != 0) continue;
        const char *rest = line + len + (separator == ':' ? 1 : 0);
        kernel::text_scanner scan(rest);
        uint64_t value = 0;
        // The fields are unsigned, so a value with a minus sign is left out rather than stored.
        if (!scan.number(value) || rest[strspn(rest, " \t")] == '-') continue;
        char unit[8];
        // A line with no unit, such as a HugePages_Total count, keeps its number as it stands; "16
        // kB" becomes 16 * 1024 = 16384.
        if (scan.word(unit, sizeof unit)) {
            if (strcmp(unit, "kB") != 0) continue;  // a unit this reader does not know
            value = kernel::multiply_saturating(value, 1024);
        }
        field_at(out, k->offset) = value;
        // Set only once the value is accepted, so a line skipped above leaves its key open to a
        // later one.
        out.present |= k->bit;
    }
    return out.present != 0;
}

}  // namespace

// Runs the sampler's own loop over text in memory; false means no key was accepted.
bool parse_meminfo(const char *text, corvane_ext_memory &out) {
    kernel::text_lines lines(text);
    return parse_keys(lines, k_meminfo_keys, ':', out);
}

bool parse_vmstat(const char *text, corvane_ext_vmstat &out) {
    kernel::text_lines lines(text);
    return parse_keys(lines, k_vmstat_keys, ' ', out);
}

bool memory_family::sample(family_sample &sample) {
    // Cleared before anything can return, so a sample that stops at meminfo does not leave the
    // last sample's vmstat figures behind.
    vmstat = corvane_ext_vmstat{};
    bool found = false;
    if (!sample.read_kept_lines(meminfo_file, k_meminfo, [&](kernel::line_reader &lines) {
            found = parse_keys(lines, k_meminfo_keys, ':', memory);
        })) {
        // Drops whatever was parsed before the read failed, or the last sample's record if nothing
        // was.
        memory = corvane_ext_memory{};
        sample.unreadable(k_meminfo, errno);
        return true;
    }
    if (!found) {
        sample.unreadable(k_meminfo, "no key of meminfo in it");
        return true;
    }
    // With vmstat not wanted its record stays empty, as cleared above, and nothing is reported.
    if (!read_vmstat) return true;
    if (!sample.read_kept_lines(vmstat_file, k_vmstat, [&](kernel::line_reader &lines) {
            found = parse_keys(lines, k_vmstat_keys, ' ', vmstat);
        })) {
        if (errno != ENOENT) sample.unreadable(k_vmstat, errno);  // a kernel without it: nothing present
        return true;
    }
    if (!found) sample.unreadable(k_vmstat, "no key of vmstat in it");
    return true;
}

}  // namespace corvane::ext

using corvane::ext::memory_family;
using corvane::ext::read_family;

extern "C" int corvane_ext_get_memory(const corvane_ext *handle, corvane_ext_memory *out, size_t size) {
    const memory_family *memory = read_family<memory_family>(handle, CORVANE_EXT_FAMILY_MEMORY);
    // With no family to read, a null record goes to copy_record(), which settles the result for
    // both cases.
    return corvane::ext::copy_record(handle, memory != nullptr ? &memory->memory : nullptr,
                                     sizeof(corvane_ext_memory), out, size, "memory");
}

// Takes its record from the memory family too, which has no separate vmstat family beside it. When
// vmstat was not read, the record has no present bits.
extern "C" int corvane_ext_get_vmstat(const corvane_ext *handle, corvane_ext_vmstat *out, size_t size) {
    const memory_family *memory = read_family<memory_family>(handle, CORVANE_EXT_FAMILY_MEMORY);
    return corvane::ext::copy_record(handle, memory != nullptr ? &memory->vmstat : nullptr,
                                     sizeof(corvane_ext_vmstat), out, size, "vmstat");
}
