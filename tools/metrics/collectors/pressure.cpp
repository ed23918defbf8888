// pressure: the stall totals of /proc/pressure/ (no series where pressure
// stall information is off or a resource has no file).
#include "collectors.h"

namespace corvane::metrics {

namespace {

struct stall_total {
    family_id id;
    corvane_ext_pressure_resource resource;
    uint64_t line; // CORVANE_EXT_PRESSURE_SOME or _FULL
};

// Each row pairs an exported family with the resource and the line that feed it; cpu, memory and
// io have both lines, irq its full line alone.
constexpr stall_total totals[] = {
    {family_id::corvane_pressure_cpu_waiting_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_pressure_cpu_stalled_seconds_total, CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_FULL},
    {family_id::corvane_pressure_memory_waiting_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_pressure_memory_stalled_seconds_total, CORVANE_EXT_PRESSURE_MEMORY,
     CORVANE_EXT_PRESSURE_FULL},
    {family_id::corvane_pressure_io_waiting_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_SOME},
    {family_id::corvane_pressure_io_stalled_seconds_total, CORVANE_EXT_PRESSURE_IO, CORVANE_EXT_PRESSURE_FULL},
    {family_id::corvane_pressure_irq_stalled_seconds_total, CORVANE_EXT_PRESSURE_IRQ, CORVANE_EXT_PRESSURE_FULL},
};

} // namespace

bool collect_pressure(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_PRESSURE);
    if (handle == nullptr) return false;
    for (const stall_total &t : totals) {
        corvane_ext_pressure p{};
        // A failed read or an absent line skips the row before family() is reached, so one missing
        // resource costs no other row and leaves no header.
        if (corvane_ext_get_pressure(handle, t.resource, &p, sizeof p) != 0 || (p.present & t.line) == 0)
            continue;
        context.out.family(t.id);
        // The bit that passed the present test also picks the total: SOME takes some_total and the
        // other value in the table, FULL, takes full_total.
        context.out.sample(t.line == CORVANE_EXT_PRESSURE_SOME ? p.some_total : p.full_total);
    }
    return true;
}

} // namespace corvane::metrics
