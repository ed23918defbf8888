// meminfo and vmstat: the memory family's two records.
#include "collectors.h"

namespace corvane::metrics {

namespace {

// Writes two records of unsigned figures, both taken from the memory family's handle, as families
// of one unlabelled sample. Each table row ties a family to a presence bit and a member, and
// write_present walks a table against a filled record. The record type is a template parameter, so
// a table cannot be used with the other record by mistake. Both collectors return false before
// writing when the handle is null or the getter fails. They part over a record with no bits set:
// collect_vmstat fails, while collect_meminfo succeeds with no output.
template <typename Record>
struct field {
    // Opened just before the value is written, so that the sample falls under this family.
    family_id id;
    // Tested against the record's present mask. It has to stay 64 bits wide: the meminfo table
    // alone has 60 rows, each with a constant of its own, more than 32 bits could tell apart.
    uint64_t bit;
    // A pointer to member names a place within the record, not an address, so the tables can be
    // constexpr and serve whichever record is passed in. Only uint64_t members fit; one of another
    // type does not compile.
    uint64_t Record::*value;
};

using meminfo_field = field<corvane_ext_memory>;

// Values go out as they stand in the record, with no scaling, so a family ending in _bytes relies
// on its member holding bytes already. The four HugePages_ families are counts of pages: a
// huge_pages_total of 128 is written as 128, and its size in bytes is that times huge_page_size.
// The three parts of a row must agree; the compiler accepts a wrong bit or another uint64_t member
// without complaint.
constexpr meminfo_field meminfo_fields[] = {
    {family_id::corvane_memory_MemTotal_bytes, CORVANE_EXT_MEMORY_TOTAL, &corvane_ext_memory::total},
    {family_id::corvane_memory_MemFree_bytes, CORVANE_EXT_MEMORY_FREE, &corvane_ext_memory::free},
    {family_id::corvane_memory_MemAvailable_bytes, CORVANE_EXT_MEMORY_AVAILABLE, &corvane_ext_memory::available},
    {family_id::corvane_memory_Buffers_bytes, CORVANE_EXT_MEMORY_BUFFERS, &corvane_ext_memory::buffers},
    {family_id::corvane_memory_Cached_bytes, CORVANE_EXT_MEMORY_CACHED, &corvane_ext_memory::cached},
    {family_id::corvane_memory_SwapCached_bytes, CORVANE_EXT_MEMORY_SWAP_CACHED, &corvane_ext_memory::swap_cached},
    {family_id::corvane_memory_Active_bytes, CORVANE_EXT_MEMORY_ACTIVE, &corvane_ext_memory::active},
    {family_id::corvane_memory_Inactive_bytes, CORVANE_EXT_MEMORY_INACTIVE, &corvane_ext_memory::inactive},
    {family_id::corvane_memory_Active_anon_bytes, CORVANE_EXT_MEMORY_ACTIVE_ANON, &corvane_ext_memory::active_anon},
    {family_id::corvane_memory_Inactive_anon_bytes, CORVANE_EXT_MEMORY_INACTIVE_ANON, &corvane_ext_memory::inactive_anon},
    {family_id::corvane_memory_Active_file_bytes, CORVANE_EXT_MEMORY_ACTIVE_FILE, &corvane_ext_memory::active_file},
    {family_id::corvane_memory_Inactive_file_bytes, CORVANE_EXT_MEMORY_INACTIVE_FILE, &corvane_ext_memory::inactive_file},
    {family_id::corvane_memory_Shmem_bytes, CORVANE_EXT_MEMORY_SHMEM, &corvane_ext_memory::shmem},
    {family_id::corvane_memory_SReclaimable_bytes, CORVANE_EXT_MEMORY_SRECLAIMABLE, &corvane_ext_memory::sreclaimable},
    {family_id::corvane_memory_SUnreclaim_bytes, CORVANE_EXT_MEMORY_SUNRECLAIM, &corvane_ext_memory::sunreclaim},
    {family_id::corvane_memory_Dirty_bytes, CORVANE_EXT_MEMORY_DIRTY, &corvane_ext_memory::dirty},
    {family_id::corvane_memory_Writeback_bytes, CORVANE_EXT_MEMORY_WRITEBACK, &corvane_ext_memory::writeback},
    {family_id::corvane_memory_Mapped_bytes, CORVANE_EXT_MEMORY_MAPPED, &corvane_ext_memory::mapped},
    {family_id::corvane_memory_AnonPages_bytes, CORVANE_EXT_MEMORY_ANON_PAGES, &corvane_ext_memory::anon_pages},
    {family_id::corvane_memory_HugePages_Total, CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL, &corvane_ext_memory::huge_pages_total},
    {family_id::corvane_memory_HugePages_Free, CORVANE_EXT_MEMORY_HUGE_PAGES_FREE, &corvane_ext_memory::huge_pages_free},
    {family_id::corvane_memory_HugePages_Rsvd, CORVANE_EXT_MEMORY_HUGE_PAGES_RSVD, &corvane_ext_memory::huge_pages_rsvd},
    {family_id::corvane_memory_HugePages_Surp, CORVANE_EXT_MEMORY_HUGE_PAGES_SURP, &corvane_ext_memory::huge_pages_surp},
    {family_id::corvane_memory_Hugepagesize_bytes, CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE, &corvane_ext_memory::huge_page_size},
    {family_id::corvane_memory_CommitLimit_bytes, CORVANE_EXT_MEMORY_COMMIT_LIMIT, &corvane_ext_memory::commit_limit},
    {family_id::corvane_memory_Committed_AS_bytes, CORVANE_EXT_MEMORY_COMMITTED_AS, &corvane_ext_memory::committed_as},
    {family_id::corvane_memory_SwapTotal_bytes, CORVANE_EXT_MEMORY_SWAP_TOTAL, &corvane_ext_memory::swap_total},
    {family_id::corvane_memory_SwapFree_bytes, CORVANE_EXT_MEMORY_SWAP_FREE, &corvane_ext_memory::swap_free},
    {family_id::corvane_memory_Zswap_bytes, CORVANE_EXT_MEMORY_ZSWAP, &corvane_ext_memory::zswap},
    {family_id::corvane_memory_Zswapped_bytes, CORVANE_EXT_MEMORY_ZSWAPPED, &corvane_ext_memory::zswapped},
    {family_id::corvane_memory_Unevictable_bytes, CORVANE_EXT_MEMORY_UNEVICTABLE, &corvane_ext_memory::unevictable},
    {family_id::corvane_memory_Mlocked_bytes, CORVANE_EXT_MEMORY_MLOCKED, &corvane_ext_memory::mlocked},
    {family_id::corvane_memory_KReclaimable_bytes, CORVANE_EXT_MEMORY_KRECLAIMABLE, &corvane_ext_memory::kreclaimable},
    {family_id::corvane_memory_Slab_bytes, CORVANE_EXT_MEMORY_SLAB, &corvane_ext_memory::slab},
    {family_id::corvane_memory_KernelStack_bytes, CORVANE_EXT_MEMORY_KERNEL_STACK, &corvane_ext_memory::kernel_stack},
    {family_id::corvane_memory_PageTables_bytes, CORVANE_EXT_MEMORY_PAGE_TABLES, &corvane_ext_memory::page_tables},
    {family_id::corvane_memory_SecPageTables_bytes, CORVANE_EXT_MEMORY_SEC_PAGE_TABLES, &corvane_ext_memory::sec_page_tables},
    {family_id::corvane_memory_NFS_Unstable_bytes, CORVANE_EXT_MEMORY_NFS_UNSTABLE, &corvane_ext_memory::nfs_unstable},
    {family_id::corvane_memory_Bounce_bytes, CORVANE_EXT_MEMORY_BOUNCE, &corvane_ext_memory::bounce},
    {family_id::corvane_memory_WritebackTmp_bytes, CORVANE_EXT_MEMORY_WRITEBACK_TMP, &corvane_ext_memory::writeback_tmp},
    {family_id::corvane_memory_VmallocTotal_bytes, CORVANE_EXT_MEMORY_VMALLOC_TOTAL, &corvane_ext_memory::vmalloc_total},
    {family_id::corvane_memory_VmallocUsed_bytes, CORVANE_EXT_MEMORY_VMALLOC_USED, &corvane_ext_memory::vmalloc_used},
    {family_id::corvane_memory_VmallocChunk_bytes, CORVANE_EXT_MEMORY_VMALLOC_CHUNK, &corvane_ext_memory::vmalloc_chunk},
    {family_id::corvane_memory_Percpu_bytes, CORVANE_EXT_MEMORY_PERCPU, &corvane_ext_memory::percpu},
    {family_id::corvane_memory_HardwareCorrupted_bytes, CORVANE_EXT_MEMORY_HARDWARE_CORRUPTED, &corvane_ext_memory::hardware_corrupted},
    {family_id::corvane_memory_AnonHugePages_bytes, CORVANE_EXT_MEMORY_ANON_HUGE_PAGES, &corvane_ext_memory::anon_huge_pages},
    {family_id::corvane_memory_ShmemHugePages_bytes, CORVANE_EXT_MEMORY_SHMEM_HUGE_PAGES, &corvane_ext_memory::shmem_huge_pages},
    {family_id::corvane_memory_ShmemPmdMapped_bytes, CORVANE_EXT_MEMORY_SHMEM_PMD_MAPPED, &corvane_ext_memory::shmem_pmd_mapped},
    {family_id::corvane_memory_FileHugePages_bytes, CORVANE_EXT_MEMORY_FILE_HUGE_PAGES, &corvane_ext_memory::file_huge_pages},
    {family_id::corvane_memory_FilePmdMapped_bytes, CORVANE_EXT_MEMORY_FILE_PMD_MAPPED, &corvane_ext_memory::file_pmd_mapped},
    {family_id::corvane_memory_CmaTotal_bytes, CORVANE_EXT_MEMORY_CMA_TOTAL, &corvane_ext_memory::cma_total},
    {family_id::corvane_memory_CmaFree_bytes, CORVANE_EXT_MEMORY_CMA_FREE, &corvane_ext_memory::cma_free},
    {family_id::corvane_memory_Unaccepted_bytes, CORVANE_EXT_MEMORY_UNACCEPTED, &corvane_ext_memory::unaccepted},
    {family_id::corvane_memory_Hugetlb_bytes, CORVANE_EXT_MEMORY_HUGETLB, &corvane_ext_memory::hugetlb},
    {family_id::corvane_memory_DirectMap4k_bytes, CORVANE_EXT_MEMORY_DIRECT_MAP_4K, &corvane_ext_memory::direct_map_4k},
    {family_id::corvane_memory_DirectMap2M_bytes, CORVANE_EXT_MEMORY_DIRECT_MAP_2M, &corvane_ext_memory::direct_map_2m},
    {family_id::corvane_memory_DirectMap1G_bytes, CORVANE_EXT_MEMORY_DIRECT_MAP_1G, &corvane_ext_memory::direct_map_1g},
    {family_id::corvane_memory_Balloon_bytes, CORVANE_EXT_MEMORY_BALLOON, &corvane_ext_memory::balloon},
    {family_id::corvane_memory_GPUActive_bytes, CORVANE_EXT_MEMORY_GPU_ACTIVE, &corvane_ext_memory::gpu_active},
    {family_id::corvane_memory_GPUReclaim_bytes, CORVANE_EXT_MEMORY_GPU_RECLAIM, &corvane_ext_memory::gpu_reclaim},
};

// Has the same shape as the meminfo table but its own set of bits: these are tested against the
// present mask of corvane_ext_vmstat, so the constants of the two records must not be mixed.
constexpr field<corvane_ext_vmstat> vmstat_fields[] = {
    {family_id::corvane_vmstat_pswpin, CORVANE_EXT_VMSTAT_PSWPIN, &corvane_ext_vmstat::pswpin},
    {family_id::corvane_vmstat_pswpout, CORVANE_EXT_VMSTAT_PSWPOUT, &corvane_ext_vmstat::pswpout},
    {family_id::corvane_vmstat_pgfault, CORVANE_EXT_VMSTAT_PGFAULT, &corvane_ext_vmstat::pgfault},
    {family_id::corvane_vmstat_pgmajfault, CORVANE_EXT_VMSTAT_PGMAJFAULT, &corvane_ext_vmstat::pgmajfault},
    {family_id::corvane_vmstat_oom_kill, CORVANE_EXT_VMSTAT_OOM_KILL, &corvane_ext_vmstat::oom_kill},
};

// Record is deduced from both the record and the table, so the two must agree or the call does not
// compile. N comes from the table's length, which lets one body serve both tables. It reports
// nothing back: absent fields are not an error here, and the caller decides whether an empty
// record is one.
template <typename Record, std::size_t N>
void write_present(exposition_writer &out, const Record &record, const field<Record> (&fields)[N]) {
    for (const field<Record> &f : fields) {
        // Keeps a zero apart from a missing figure. On a host without swap, swap_total is written
        // as 0 if its bit is set; with the bit clear there is no family at all, instead of a false
        // 0.
        if ((record.present & f.bit) == 0) continue;
        out.family(f.id);
        // Each family gets this one sample without labels, as the figures are for the whole host.
        out.sample(record.*f.value);
    }
}

} // namespace

bool collect_meminfo(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_MEMORY);
    // Zeroed first, so present starts with no bits set and a field the getter does not fill cannot
    // be taken for a reading.
    corvane_ext_memory memory{};
    // The null test must come first: the short circuit keeps the getter from being called without
    // a handle.
    if (handle == nullptr || corvane_ext_get_memory(handle, &memory, sizeof memory) != 0) return false;
    // The result does not depend on how many fields were present; a record that was read counts as
    // success.
    write_present(context.out, memory, meminfo_fields);
    return true;
}

bool collect_vmstat(scrape_context &context) {
    // Asks for the same family as collect_meminfo but takes the other record from it, so either
    // collector can run without the other.
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_MEMORY);
    corvane_ext_vmstat vmstat{};
    if (handle == nullptr || corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat) != 0) return false;
    // A kernel without /proc/vmstat leaves every bit clear: nothing read.
    if (vmstat.present == 0) return false;
    // At least one bit is set by now, though not necessarily one in the table. A kernel that lacks
    // a single counter, such as oom_kill, loses just that family and the collector still succeeds.
    write_present(context.out, vmstat, vmstat_fields);
    return true;
}

} // namespace corvane::metrics
