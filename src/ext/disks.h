// The block-device family: /proc/diskstats, and of each device what
// /sys/class/block says: partition, stacked, size.
#ifndef CORVANE_EXT_DISKS_H
#define CORVANE_EXT_DISKS_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_descriptors.h"
#include "ext/lines.h"
#include "ext/storage.h"
#include "kernel/listing.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

struct diskstats_line {
    static constexpr size_t k_max_counters = 17;
    uint32_t major = 0;
    uint32_t minor = 0;
    const char *name = nullptr;  // into the text, not ended
    size_t name_len = 0;
    uint64_t counters[k_max_counters] = {};
    size_t counter_count = 0;  // 11, 15 or 17 on kernels since 2.6.25, 4.18 and 5.5
};

// Parses a line of /proc/diskstats: "   8       0 sda 1 2 3 ...". false when
// it names no device (no major, minor and name).
bool parse_diskstats_line(const char *text, diskstats_line &out);

// The row of a parsed line: its counters in the record's fields, each group
// marked in present when the line holds all of it. The name is not set.
void fill_disk_counters(const diskstats_line &line, corvane_ext_disk &row);

struct disks_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_DISKS;
    static constexpr char name[] = "disks";

    explicit disks_family(const corvane_ext_options &options)
        : read_sysfs((options.disks & CORVANE_EXT_DISKS_SKIP_SYSFS) == 0) {}
    bool read_sysfs;  // /sys/class/block too, not /proc/diskstats alone

    table<corvane_ext_disk> rows;
    whole_lines line;
    kernel::dirent_buffer<2048> entries{};
    kept_table diskstats;  // where the handle keeps descriptors
    bool sample(family_sample &sample);

    // Whether a device is a partition, learnt when its name and number first
    // appear: that cannot change while the device exists. Kept for the
    // devices of the last sample only, so a device removed and added again
    // (absent from one sample, or back under another number) is looked up
    // anew. The kernel's device names fit 31 bytes; a longer one is looked
    // up each time. Where the handle's budget allows (on sysfs only), the
    // device's `size` and, for a whole disk, its `slaves/` folder stay open
    // too, read again (and listed again from its start) at each sample; a
    // device that goes away makes them fail with ENODEV, and it is read by
    // path then, as one never kept.
    struct known_device {
        char name[32];
        uint32_t major;
        uint32_t minor;
        bool partition;
        bool short_read;  // its attributes end at their first short read (sysfs)
        kept_slot size;
        kept_slot slaves;  // whole disks only

        void release(descriptor_budget &budget) {
            size.release(budget);
            slaves.release(budget);
        }
    };

private:
    kept_rows<known_device> devices;

    enum class taken { by_path, read, out_of_memory };

    bool read_devices(family_sample &sample, kernel::line_reader &file);
    taken take_device(const diskstats_line &d, corvane_ext_disk &row, descriptor_budget &budget,
                      known_device *&learnt, bool &carried);
    bool read_block_entry(int block, const diskstats_line &d, corvane_ext_disk &row, descriptor_budget &budget);
    bool read_kept(known_device &device, corvane_ext_disk &row, descriptor_budget &budget);
    void read_by_path(int block, const char *entry, known_device &device, bool known, bool carried,
                      corvane_ext_disk &row, descriptor_budget &budget);
    bool has_entries(int dir, const char *rel, kept_slot *keep, descriptor_budget &budget);
};

}  // namespace corvane::ext

#endif
