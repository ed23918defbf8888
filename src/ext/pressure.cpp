/*
 * Reads the kernel's pressure files into one record per resource and hands them out by index. A
 * sample clears the records, makes sure the folder exists unless a descriptor is still kept, then
 * reads and parses each file in turn. What goes wrong is noted in the family_sample, not in the
 * return value, which is true on every path. The getter copies from the records the last sample
 * left.
 */
#include "ext/pressure.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/text_lines.h"
#include "kernel/text_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace corvane::ext {

namespace {

constexpr char k_folder[] = "proc/pressure";
// The order is part of the interface: sample stores file i in resources[i], and callers of
// corvane_ext_get_pressure pick by the same index, so 0 is cpu and 3 is irq.
constexpr const char *k_files[k_pressure_resources] = {"proc/pressure/cpu", "proc/pressure/memory",
                                                       "proc/pressure/io", "proc/pressure/irq"};

// " name=" and a decimal after it; nullptr when the text has not that.
const char *named_decimal(const char *p, const char *name, double &out) {
    while (kernel::text_scanner::is_blank(*p)) p++;
    const size_t len = strlen(name);
    if (strncmp(p, name, len) != 0 || p[len] != '=') return nullptr;
    kernel::text_scanner scan(p + len + 1);
    // The digit must follow the '=' directly, so "avg10= 1" and "avg10=-1" are refused whatever
    // the scanner itself would skip or accept.
    if (!kernel::text_scanner::is_digit(p[len + 1]) || !scan.decimal(out)) return nullptr;
    return scan.rest();
}

const char *named_number(const char *p, const char *name, uint64_t &out) {
    while (kernel::text_scanner::is_blank(*p)) p++;
    const size_t len = strlen(name);
    if (strncmp(p, name, len) != 0 || p[len] != '=') return nullptr;
    kernel::text_scanner scan(p + len + 1);
    if (!kernel::text_scanner::is_digit(p[len + 1]) || !scan.number(out)) return nullptr;
    return scan.rest();
}

// "avg10=0.00 avg60=0.00 avg300=0.00 total=0" into the four fields.
bool read_line(const char *p, double &avg10, double &avg60, double &avg300, double &total) {
    // Values are gathered in locals and stored only when all four have parsed, so a line cut off
    // after avg60 leaves the caller's fields as they were.
    double a10 = 0, a60 = 0, a300 = 0;
    uint64_t microseconds = 0;
    if ((p = named_decimal(p, "avg10", a10)) == nullptr || (p = named_decimal(p, "avg60", a60)) == nullptr ||
        (p = named_decimal(p, "avg300", a300)) == nullptr || named_number(p, "total", microseconds) == nullptr)
        return false;
    avg10 = a10;
    avg60 = a60;
    avg300 = a300;
    // The kernel counts total in microseconds and the record holds seconds: total=2500000 becomes
    // 2.5.
    total = static_cast<double>(microseconds) / 1e6;
    return true;
}

}  // namespace

bool parse_pressure(const char *text, corvane_ext_pressure &out) {
    out = corvane_ext_pressure{};
    kernel::text_lines lines(text);
    char line[256];
    while (lines.next_line(line, sizeof line)) {
        // The present bit is set only after a full parse, so the first good line of each kind wins
        // and a malformed one does not block a later good one.
        if (strncmp(line, "some ", 5) == 0 && (out.present & CORVANE_EXT_PRESSURE_SOME) == 0 &&
            read_line(line + 5, out.some_avg10, out.some_avg60, out.some_avg300, out.some_total))
            out.present |= CORVANE_EXT_PRESSURE_SOME;
        else if (strncmp(line, "full ", 5) == 0 && (out.present & CORVANE_EXT_PRESSURE_FULL) == 0 &&
                 read_line(line + 5, out.full_avg10, out.full_avg60, out.full_avg300, out.full_total))
            out.present |= CORVANE_EXT_PRESSURE_FULL;
    }
    // One kind is enough: a text with only a "some" line returns true with only that bit set, and
    // the "full" fields stay 0.
    return out.present != 0;
}

namespace {

// Whether the folder of the pressure files is there; false with the reason
// in sample.
bool have_folder(family_sample &sample) {
    // Opened only to learn whether it exists; the descriptor closes on return.
    const kernel::unique_fd folder(sample.files().open(k_folder));
    if (folder) return true;
    if (errno == ENOENT)
        sample.unsupported(k_folder, "no pressure stall information in this kernel");
    else
        sample.unreadable(k_folder, errno);
    return false;
}

}  // namespace

bool pressure_family::sample(family_sample &sample) {
    // Cleared before anything can return, so a resource not read this time shows no present bits
    // instead of the last sample's figures.
    for (corvane_ext_pressure &resource : resources) resource = corvane_ext_pressure{};
    // A file kept open says the folder is there.
    const bool kept_any =
        std::any_of(std::begin(kept_), std::end(kept_), [](const kept_descriptor &k) { return bool(k); });
    if (!kept_any && !have_folder(sample)) return true;
    bool any_read = false;
    const char *switched_off = nullptr;  // the first file that answered EOPNOTSUPP
    for (int i = 0; i < k_pressure_resources; i++) {
        char text[512];
        if (!sample.read_kept(kept_[i], k_files[i], text, sizeof text, kernel::record_end::zero_read)) {
            if (errno == ENOENT) continue;  // irq before 6.1: not available
            // Remembered rather than reported at once, since another file may still be readable;
            // it matters only if none is.
            if (errno == EOPNOTSUPP) {
                if (switched_off == nullptr) switched_off = k_files[i];
                continue;
            }
            // Any other error ends the sample: resources already read keep their values, the later
            // ones stay cleared.
            sample.unreadable(k_files[i], errno);
            return true;
        }
        if (!parse_pressure(text, resources[i])) {
            sample.unreadable(k_files[i], "no pressure line in it");
            return true;
        }
        any_read = true;
    }
    // If cpu is missing and memory answers EOPNOTSUPP, the report names proc/pressure/memory; if
    // all four are missing, it names the folder.
    if (!any_read)
        sample.unsupported(switched_off != nullptr ? switched_off : k_folder,
                           switched_off != nullptr ? "pressure stall information is off (psi=0)"
                                                   : "no pressure file in it");
    return true;
}

}  // namespace corvane::ext

extern "C" int corvane_ext_get_pressure(const corvane_ext *handle, int index, corvane_ext_pressure *out,
                                        size_t size) {
    using corvane::ext::pressure_family;
    if (handle != nullptr && (index < 0 || index >= corvane::ext::k_pressure_resources)) {
        // Its result is dropped: the caller gets what fail returns for the bad index. Returning
        // here also keeps that index from reaching resources[index] below.
        corvane::ext::copy_record(handle, nullptr, sizeof(corvane_ext_pressure), out, size, "pressure");
        return corvane::ext::fail(handle, -EINVAL, "pressure: no resource %d", index);
    }
    const pressure_family *pressure = corvane::ext::read_family<pressure_family>(handle, CORVANE_EXT_FAMILY_PRESSURE);
    return corvane::ext::copy_record(handle, pressure != nullptr ? &pressure->resources[index] : nullptr,
                                     sizeof(corvane_ext_pressure), out, size, "pressure");
}
