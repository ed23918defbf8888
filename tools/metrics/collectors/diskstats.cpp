// diskstats: the counters of /proc/diskstats for each block device the
// filter keeps, as node_exporter's diskstats collector gives them.
#include "collectors.h"

#include <charconv>
#include <vector>

namespace corvane::metrics {

namespace {

// Copies the disk rows that pass the device filter into a vector, then writes them family by
// family: first the info family, then the counters from a table, then two flags. The rows are
// gathered beforehand because each family needs a pass over all the devices. Every row is read
// before the first write, so a failed read returns false with nothing written. Strings go through
// text, since building a string_view from a null pointer is undefined; null becomes an empty
// label.
std::string_view text(const char *value) { return value != nullptr ? value : ""; }


// How a column is written: as it is, milliseconds as seconds, bytes as
// 512-byte sectors.
enum class scale { none, milliseconds, sectors };

// A column is read through value when its bit is set in present, converted as the scale says and
// written under id.
struct disk_field {
    uint64_t corvane_ext_disk::*value;
    uint64_t bit;
    scale as;
    family_id id;
};

// Columns with the same bit come and go together: a device without CORVANE_EXT_DISK_DISCARDS loses
// all four discard families but keeps its reads and writes. The order here is the order of output.
constexpr disk_field disk_fields[] = {
    {&corvane_ext_disk::reads_completed, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_reads_completed_total},
    {&corvane_ext_disk::reads_merged, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_reads_merged_total},
    {&corvane_ext_disk::read_bytes, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_read_bytes_total},
    {&corvane_ext_disk::read_time_ms, CORVANE_EXT_DISK_IO, scale::milliseconds, family_id::corvane_disk_read_time_seconds_total},
    {&corvane_ext_disk::writes_completed, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_writes_completed_total},
    {&corvane_ext_disk::writes_merged, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_writes_merged_total},
    {&corvane_ext_disk::written_bytes, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_written_bytes_total},
    {&corvane_ext_disk::write_time_ms, CORVANE_EXT_DISK_IO, scale::milliseconds, family_id::corvane_disk_write_time_seconds_total},
    {&corvane_ext_disk::in_progress, CORVANE_EXT_DISK_IO, scale::none, family_id::corvane_disk_io_now},
    {&corvane_ext_disk::io_time_ms, CORVANE_EXT_DISK_IO, scale::milliseconds, family_id::corvane_disk_io_time_seconds_total},
    {&corvane_ext_disk::weighted_io_time_ms, CORVANE_EXT_DISK_IO, scale::milliseconds, family_id::corvane_disk_io_time_weighted_seconds_total},
    {&corvane_ext_disk::discards_completed, CORVANE_EXT_DISK_DISCARDS, scale::none, family_id::corvane_disk_discards_completed_total},
    {&corvane_ext_disk::discards_merged, CORVANE_EXT_DISK_DISCARDS, scale::none, family_id::corvane_disk_discards_merged_total},
    {&corvane_ext_disk::discarded_bytes, CORVANE_EXT_DISK_DISCARDS, scale::sectors, family_id::corvane_disk_discarded_sectors_total},
    {&corvane_ext_disk::discard_time_ms, CORVANE_EXT_DISK_DISCARDS, scale::milliseconds, family_id::corvane_disk_discard_time_seconds_total},
    {&corvane_ext_disk::flushes_completed, CORVANE_EXT_DISK_FLUSHES, scale::none, family_id::corvane_disk_flush_requests_total},
    {&corvane_ext_disk::flush_time_ms, CORVANE_EXT_DISK_FLUSHES, scale::milliseconds, family_id::corvane_disk_flush_requests_time_seconds_total},
    {&corvane_ext_disk::size_bytes, CORVANE_EXT_DISK_SIZE, scale::none, family_id::corvane_disk_size_bytes},
};

struct number_label {
    // A uint32_t has at most 10 digits, so 16 characters always suffice.
    char text[16];
    std::size_t length;
    explicit number_label(uint32_t n) : text{} {
        length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text);
    }
    std::string_view view() const { return {text, length}; }
};

void write_info(exposition_writer &out, const std::vector<corvane_ext_disk> &rows) {
    out.family(family_id::corvane_disk_info);
    for (const corvane_ext_disk &d : rows) {
        // Without the bit there is no major and minor to tell, so the device gets no info sample;
        // its counters are still written.
        if ((d.present & CORVANE_EXT_DISK_DEVICE_NUMBER) == 0) continue;
        // Named variables, because the views handed to sample point into their buffers.
        const number_label major(d.major), minor(d.minor);
        // device, major, minor, model, path, revision, serial, wwn: the
        // identity that udev keeps is not read here.
        out.sample({text(d.name), major.view(), minor.view(), "", "", "", "", ""}, uint64_t{1});
    }
}

void write_counters(exposition_writer &out, const std::vector<corvane_ext_disk> &rows) {
    // Fields are the outer loop and devices the inner one, since the text format wants all samples
    // of a family in one group.
    for (const disk_field &f : disk_fields) {
        out.family(f.id);
        for (const corvane_ext_disk &d : rows) {
            if ((d.present & f.bit) == 0) continue;
            const uint64_t v = d.*f.value;
            // The cast comes before the division to keep the fraction: 1500 ms gives 1.5, where
            // integers would give 1. Sectors stay integers: 4096 bytes give 8.
            if (f.as == scale::milliseconds) out.sample({text(d.name)}, static_cast<double>(v) / 1000.0);
            else if (f.as == scale::sectors) out.sample({text(d.name)}, v / 512);
            else out.sample({text(d.name)}, v);
        }
    }
    // Here 0 and absence differ: a device whose kind is known gets 0 or 1 in both families, one
    // whose kind is not known gets no sample.
    for (const auto &[id, flag] : {std::pair{family_id::corvane_disk_partition, CORVANE_EXT_DISK_IS_PARTITION},
                                   std::pair{family_id::corvane_disk_stacked, CORVANE_EXT_DISK_IS_STACKED}}) {
        out.family(id);
        for (const corvane_ext_disk &d : rows)
            if (d.present & CORVANE_EXT_DISK_KIND) out.sample({text(d.name)}, uint64_t{(d.flags & flag) ? 1U : 0U});
    }
}

} // namespace

bool collect_diskstats(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_DISKS);
    if (handle == nullptr) return false;
    std::vector<corvane_ext_disk> rows;
    const std::size_t count = corvane_ext_disk_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_disk d{};
        if (corvane_ext_get_disk_row(handle, i, &d, sizeof d) != 0) return false;
        // A device without a name is offered to the filter as an empty string.
        if (context.settings.diskstats_devices.passes(text(d.name))) rows.push_back(d);
    }
    write_info(context.out, rows);
    write_counters(context.out, rows);
    return true;
}

} // namespace corvane::metrics
