/*
 * Turns the loadavg text into a record whose present bits say which fields were found, and copies
 * it out through the C getter. Each sample starts from an empty record, so old figures never
 * outlive a failure. A failed read or parse is reported to the sample, while sample() still
 * returns true.
 */
#include "ext/load.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/text_scanner.h"

#include <cerrno>

namespace corvane::ext {

namespace {
constexpr char k_loadavg[] = "proc/loadavg";
}

bool parse_loadavg(const char *text, corvane_ext_load &out) {
    out = corvane_ext_load{};
    kernel::text_scanner scan(text);
    if (!scan.decimal(out.load1) || !scan.decimal(out.load5) || !scan.decimal(out.load15)) {
        out = corvane_ext_load{};
        return false;
    }
    out.present |= CORVANE_EXT_LOAD_AVERAGES;
    uint64_t runnable = 0;
    uint64_t tasks = 0;
    // The averages stand without this part: "0.52 0.58 0.59 2/" keeps them and marks no tasks. The
    // locals keep a half-read pair out of the record.
    if (!scan.number(runnable) || !scan.literal('/') || !scan.number(tasks)) return true;
    out.runnable = runnable;
    out.tasks = tasks;
    out.present |= CORVANE_EXT_LOAD_TASKS;
    if (scan.number(out.newest_pid)) out.present |= CORVANE_EXT_LOAD_NEWEST_PID;
    return true;
}

bool load_family::sample(family_sample &sample) {
    record = corvane_ext_load{};
    char text[256];
    if (!sample.read_kept(loadavg_, k_loadavg, text, sizeof text, kernel::record_end::zero_read)) {
        sample.unreadable(k_loadavg, errno);
        return true;
    }
    if (!parse_loadavg(text, record)) sample.unreadable(k_loadavg, "no load averages in it");
    return true;
}

}  // namespace corvane::ext

extern "C" int corvane_ext_get_load(const corvane_ext *handle, corvane_ext_load *out, size_t size) {
    using corvane::ext::load_family;
    const load_family *load = corvane::ext::read_family<load_family>(handle, CORVANE_EXT_FAMILY_LOAD);
    return corvane::ext::copy_record(handle, load != nullptr ? &load->record : nullptr, sizeof(corvane_ext_load),
                                     out, size, "load");
}
