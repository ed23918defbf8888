// loadavg: the load averages of the load family.
#include "collectors.h"

namespace corvane::metrics {

// Writes the 1, 5 and 15 minute load averages as three families of one unlabelled sample each. One
// presence bit covers them all, so either all three are written or the collector returns false
// with none.
bool collect_loadavg(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_LOAD);
    corvane_ext_load load{};
    if (handle == nullptr || corvane_ext_get_load(handle, &load, sizeof load) != 0) return false;
    if ((load.present & CORVANE_EXT_LOAD_AVERAGES) == 0) return false;
    exposition_writer &out = context.out;
    out.family(family_id::corvane_load1);
    out.sample(load.load1);
    out.family(family_id::corvane_load5);
    out.sample(load.load5);
    out.family(family_id::corvane_load15);
    out.sample(load.load15);
    return true;
}

} // namespace corvane::metrics
