// meminfo and vmstat: the memory family's two records.
#include "collectors.h"

namespace corvane::metrics {

namespace {

template <typename Record>
struct field {
    family_id id;
    uint64_t bit;
    uint64_t Record::*value;
};

using meminfo_field = field<corvane_ext_memory>;
using F = family_id;
using M = corvane_ext_memory;

constexpr meminfo_field meminfo_fields[] = {
    {F::corvane_memory_MemTotal_bytes, CORVANE_EXT_MEMORY_TOTAL, &M::total},
    {F::corvane_memory_MemFree_bytes, CORVANE_EXT_MEMORY_FREE, &M::free},
    {F::corvane_memory_MemAvailable_bytes, CORVANE_EXT_MEMORY_AVAILABLE, &M::available},
    {F::corvane_memory_Buffers_bytes, CORVANE_EXT_MEMORY_BUFFERS, &M::buffers},
    {F::corvane_memory_Cached_bytes, CORVANE_EXT_MEMORY_CACHED, &M::cached},
    {F::corvane_memory_SwapCached_bytes, CORVANE_EXT_MEMORY_SWAP_CACHED, &M::swap_cached},
    {F::corvane_memory_Active_bytes, CORVANE_EXT_MEMORY_ACTIVE, &M::active},
    {F::corvane_memory_Inactive_bytes, CORVANE_EXT_MEMORY_INACTIVE, &M::inactive},
    {F::corvane_memory_Active_anon_bytes, CORVANE_EXT_MEMORY_ACTIVE_ANON, &M::active_anon},
    {F::corvane_memory_Inactive_anon_bytes, CORVANE_EXT_MEMORY_INACTIVE_ANON, &M::inactive_anon},
    {F::corvane_memory_Active_file_bytes, CORVANE_EXT_MEMORY_ACTIVE_FILE, &M::active_file},
    {F::corvane_memory_Inactive_file_bytes, CORVANE_EXT_MEMORY_INACTIVE_FILE, &M::inactive_file},
    {F::corvane_memory_Shmem_bytes, CORVANE_EXT_MEMORY_SHMEM, &M::shmem},
    {F::corvane_memory_SReclaimable_bytes, CORVANE_EXT_MEMORY_SRECLAIMABLE, &M::sreclaimable},
    {F::corvane_memory_SUnreclaim_bytes, CORVANE_EXT_MEMORY_SUNRECLAIM, &M::sunreclaim},
    {F::corvane_memory_Dirty_bytes, CORVANE_EXT_MEMORY_DIRTY, &M::dirty},
    {F::corvane_memory_Writeback_bytes, CORVANE_EXT_MEMORY_WRITEBACK, &M::writeback},
    {F::corvane_memory_Mapped_bytes, CORVANE_EXT_MEMORY_MAPPED, &M::mapped},
    {F::corvane_memory_AnonPages_bytes, CORVANE_EXT_MEMORY_ANON_PAGES, &M::anon_pages},
    {F::corvane_memory_HugePages_Total, CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL, &M::huge_pages_total},
    {F::corvane_memory_HugePages_Free, CORVANE_EXT_MEMORY_HUGE_PAGES_FREE, &M::huge_pages_free},
    {F::corvane_memory_HugePages_Rsvd, CORVANE_EXT_MEMORY_HUGE_PAGES_RSVD, &M::huge_pages_rsvd},
    {F::corvane_memory_HugePages_Surp, CORVANE_EXT_MEMORY_HUGE_PAGES_SURP, &M::huge_pages_surp},
    {F::corvane_memory_Hugepagesize_bytes, CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE, &M::huge_page_size},
    {F::corvane_memory_CommitLimit_bytes, CORVANE_EXT_MEMORY_COMMIT_LIMIT, &M::commit_limit},
    {F::corvane_memory_Committed_AS_bytes, CORVANE_EXT_MEMORY_COMMITTED_AS, &M::committed_as},
    {F::corvane_memory_SwapTotal_bytes, CORVANE_EXT_MEMORY_SWAP_TOTAL, &M::swap_total},
    {F::corvane_memory_SwapFree_bytes, CORVANE_EXT_MEMORY_SWAP_FREE, &M::swap_free},
    {F::corvane_memory_Zswap_bytes, CORVANE_EXT_MEMORY_ZSWAP, &M::zswap},
    {F::corvane_memory_Zswapped_bytes, CORVANE_EXT_MEMORY_ZSWAPPED, &M::zswapped},
};

using V = corvane_ext_vmstat;
constexpr field<V> vmstat_fields[] = {
    {F::corvane_vmstat_pswpin, CORVANE_EXT_VMSTAT_PSWPIN, &V::pswpin},
    {F::corvane_vmstat_pswpout, CORVANE_EXT_VMSTAT_PSWPOUT, &V::pswpout},
    {F::corvane_vmstat_pgfault, CORVANE_EXT_VMSTAT_PGFAULT, &V::pgfault},
    {F::corvane_vmstat_pgmajfault, CORVANE_EXT_VMSTAT_PGMAJFAULT, &V::pgmajfault},
    {F::corvane_vmstat_oom_kill, CORVANE_EXT_VMSTAT_OOM_KILL, &V::oom_kill},
};

template <typename Record, std::size_t N>
void write_present(exposition_writer &out, const Record &record, const field<Record> (&fields)[N]) {
    for (const field<Record> &f : fields) {
        if ((record.present & f.bit) == 0) continue;
        out.family(f.id);
        out.sample(record.*f.value);
    }
}

} // namespace

bool collect_meminfo(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_MEMORY);
    corvane_ext_memory memory{};
    if (handle == nullptr || corvane_ext_get_memory(handle, &memory, sizeof memory) != 0) return false;
    write_present(context.out, memory, meminfo_fields);
    return true;
}

bool collect_vmstat(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_MEMORY);
    corvane_ext_vmstat vmstat{};
    if (handle == nullptr || corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat) != 0) return false;
    // A kernel without /proc/vmstat leaves every bit clear: nothing read.
    if (vmstat.present == 0) return false;
    write_present(context.out, vmstat, vmstat_fields);
    return true;
}

} // namespace corvane::metrics
