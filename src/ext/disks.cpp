#include "ext/disks.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/saturating.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_diskstats[] = "proc/diskstats";
constexpr char k_block[] = "sys/class/block";
constexpr uint64_t k_sector_bytes = 512;

// Counter columns per group, in the order of the file.
constexpr size_t k_io_columns = 11;
constexpr size_t k_discard_columns = 15;
constexpr size_t k_flush_columns = 17;

uint64_t bytes_of(uint64_t sectors) { return kernel::multiply_saturating(sectors, k_sector_bytes); }

// The device's entry of /sys/class/block into out: the name with each '/'
// written as '!', as sysfs does. false when the name cannot be an entry
// there.
bool block_entry(char (&out)[NAME_MAX + 1], const char *name, size_t len) {
    if (len == 0 || len > NAME_MAX) return false;
    for (size_t i = 0; i < len; i++) out[i] = name[i] == '/' ? '!' : name[i];
    out[len] = '\0';
    return kernel::is_entry_name(out);
}

}  // namespace

bool parse_diskstats_line(const char *text, diskstats_line &out) {
    out = diskstats_line{};
    kernel::text_scanner scan(text);
    uint64_t major = 0;
    uint64_t minor = 0;
    if (!scan.number(major) || !scan.number(minor) || major > UINT32_MAX || minor > UINT32_MAX) return false;
    const char *name = scan.rest();
    while (kernel::text_scanner::is_blank(*name)) name++;
    const char *end = name;
    while (*end != '\0' && !kernel::text_scanner::is_blank(*end)) end++;
    if (end == name) return false;
    out.major = static_cast<uint32_t>(major);
    out.minor = static_cast<uint32_t>(minor);
    out.name = name;
    out.name_len = static_cast<size_t>(end - name);
    kernel::text_scanner counters(end);
    while (out.counter_count < diskstats_line::k_max_counters && counters.number(out.counters[out.counter_count]))
        out.counter_count++;
    return true;
}

void fill_disk_counters(const diskstats_line &line, corvane_ext_disk &row) {
    const uint64_t *v = line.counters;
    row.major = line.major;
    row.minor = line.minor;
    row.present |= CORVANE_EXT_DISK_DEVICE_NUMBER;
    if (line.counter_count >= k_io_columns) {
        row.reads_completed = v[0];
        row.reads_merged = v[1];
        row.read_bytes = bytes_of(v[2]);
        row.read_time_ms = v[3];
        row.writes_completed = v[4];
        row.writes_merged = v[5];
        row.written_bytes = bytes_of(v[6]);
        row.write_time_ms = v[7];
        row.in_progress = v[8];
        row.io_time_ms = v[9];
        row.weighted_io_time_ms = v[10];
        row.present |= CORVANE_EXT_DISK_IO;
    }
    if (line.counter_count >= k_discard_columns) {
        row.discards_completed = v[11];
        row.discards_merged = v[12];
        row.discarded_bytes = bytes_of(v[13]);
        row.discard_time_ms = v[14];
        row.present |= CORVANE_EXT_DISK_DISCARDS;
    }
    if (line.counter_count >= k_flush_columns) {
        row.flushes_completed = v[15];
        row.flush_time_ms = v[16];
        row.present |= CORVANE_EXT_DISK_FLUSHES;
    }
}

namespace {

bool read_size(const char *text, corvane_ext_disk &row) {
    uint64_t sectors = 0;
    if (!kernel::text_scanner(text).number(sectors)) return false;
    row.size_bytes = bytes_of(sectors);
    row.present |= CORVANE_EXT_DISK_SIZE;
    return true;
}

}  // namespace

// Whether the folder rel below dir lists anything; its descriptor kept in
// *keep when given and the budget allows.
bool disks_family::has_entries(int dir, const char *rel, kept_slot *keep, descriptor_budget &budget) {
    kernel::unique_fd folder(kernel::open_at(dir, rel, O_RDONLY | O_DIRECTORY));
    bool found = false;
    if (folder &&
        kernel::for_each_entry(folder.get(), entries,
                               [&found](const char *entry) {
                                   if (strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0) found = true;
                               }) &&
        keep != nullptr && keep->keep(folder.get(), budget))
        static_cast<void>(folder.release());
    return found;
}

// A kept device's size and slaves read again; false when one failed (both
// closed then).
bool disks_family::read_kept(known_device &device, corvane_ext_disk &row, descriptor_budget &budget) {
    char text[64];
    const kernel::record_end end = device.short_read ? kernel::record_end::short_read : kernel::record_end::zero_read;
    bool found = false;
    const auto any_entry = [&found](const char *entry) {
        if (strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0) found = true;
    };
    const bool read = read_through(device.size, -1, "size", true, budget, text, sizeof text, end) == kept_read::read &&
                      (device.partition ||
                       (device.slaves.open() &&
                        kernel::retry_interrupted([&] { return lseek(device.slaves.fd(), 0, SEEK_SET); }) == 0 &&
                        kernel::for_each_entry(device.slaves.fd(), entries, any_entry)));
    if (!read) {
        device.release(budget);
        return false;
    }
    row.present |= CORVANE_EXT_DISK_KIND;
    if (device.partition)
        row.flags |= CORVANE_EXT_DISK_IS_PARTITION;
    else if (found)
        row.flags |= CORVANE_EXT_DISK_IS_STACKED;
    read_size(text, row);
    return true;
}

// This sample's entry of the device (learnt; nullptr for a name too long
// to be known), carried over from the last sample when its name and number
// were there; read through its kept descriptors where it has them.
disks_family::taken disks_family::take_device(const diskstats_line &d, corvane_ext_disk &row,
                                              descriptor_budget &budget, known_device *&learnt, bool &carried) {
    learnt = nullptr;
    carried = false;
    if (d.name_len >= sizeof known_device{}.name) return taken::by_path;
    const auto same = [&d](const known_device &k) {
        return k.major == d.major && k.minor == d.minor && strncmp(k.name, d.name, d.name_len) == 0 &&
               k.name[d.name_len] == '\0';
    };
    if ((learnt = devices.take(same, carried)) == nullptr) return taken::out_of_memory;
    if (carried && learnt->size.open()) {
        if (read_kept(*learnt, row, budget)) return taken::read;
        carried = false;  // gone since: another device may have its name and number now
    }
    learnt->release(budget);
    if (!carried) {
        memcpy(learnt->name, d.name, d.name_len);  // the rest zeroed
        learnt->major = d.major;
        learnt->minor = d.minor;
    }
    return taken::by_path;
}

// What /sys/class/block says of the device: whether it is known there, a
// partition, stacked on others, and its size. false when memory ran out.
bool disks_family::read_block_entry(int block, const diskstats_line &d, corvane_ext_disk &row,
                                    descriptor_budget &budget) {
    char entry[NAME_MAX + 1];
    if (!block_entry(entry, d.name, d.name_len)) return true;
    known_device *learnt = nullptr;
    bool carried = false;  // whether the device is known from the last sample
    switch (take_device(d, row, budget, learnt, carried)) {
    case taken::out_of_memory:
        return false;
    case taken::read:
        return true;
    case taken::by_path:
        break;
    }
    known_device unknown{};  // of a name too long to be known: never kept
    read_by_path(block, entry, learnt != nullptr ? *learnt : unknown, learnt != nullptr, carried, row, budget);
    return true;
}

// The device's sysfs figures by path; its descriptors kept in device when
// it may be known (on procfs or sysfs, within the budget), whole: the size
// only with the slaves folder of a whole disk.
void disks_family::read_by_path(int block, const char *entry, known_device &device, bool known, bool carried,
                                corvane_ext_disk &row, descriptor_budget &budget) {
    // The device's folder, opened once: the names below it are short walks.
    const kernel::unique_fd folder(kernel::open_at(block, entry, O_PATH | O_DIRECTORY));
    if (!folder) return;
    row.present |= CORVANE_EXT_DISK_KIND;
    const bool partition =
        carried ? device.partition : kernel::access_at(folder.get(), "partition", F_OK, 0) == 0;
    const bool keep = known && budget.has_room(partition ? 1 : 2) && budget.may_keep_below(folder.get());
    device.partition = partition;
    device.short_read = keep && kernel::record_end_of(folder.get()) == kernel::record_end::short_read;
    if (partition)
        row.flags |= CORVANE_EXT_DISK_IS_PARTITION;  // which stands on its disk alone: no slaves folder
    else if (has_entries(folder.get(), "slaves", keep ? &device.slaves : nullptr, budget))
        row.flags |= CORVANE_EXT_DISK_IS_STACKED;
    char text[64];
    if (read_through(device.size, folder.get(), "size", keep && (partition || device.slaves.open()), budget, text,
                     sizeof text, kernel::record_end::zero_read) == kept_read::read)
        read_size(text, row);
    if (!device.size.open()) device.slaves.release(budget);
}

bool disks_family::sample(family_sample &sample) {
    rows.clear();
    devices.start(sample.kept_descriptors());
    bool read = true;
    if (!sample.read_kept_lines(diskstats, k_diskstats,
                                [&](kernel::line_reader &file) { read = read_devices(sample, file); }))
        sample.unreadable(k_diskstats, errno);
    // Devices not seen in this sample free their descriptors; a sample cut
    // short saw only some: none is known after it.
    return devices.finish(read);
}

bool disks_family::read_devices(family_sample &sample, kernel::line_reader &file) {
    const kernel::unique_fd block(read_sysfs ? sample.files().open_folder(k_block) : -1);
    for (;;) {
        const whole_lines::outcome got = line.next(file);
        if (got == whole_lines::out_of_memory) return false;
        if (got == whole_lines::end) break;
        diskstats_line d;
        if (!parse_diskstats_line(line.text(), d)) continue;
        corvane_ext_disk *row = rows.append();
        if (row == nullptr || (row->name = sample.strings().add(d.name, d.name_len)) == nullptr) return false;
        fill_disk_counters(d, *row);

        if (block && !read_block_entry(block.get(), d, *row, sample.kept_descriptors())) return false;
    }
    return true;
}

}  // namespace corvane::ext

extern "C" {

size_t corvane_ext_disk_count(const corvane_ext *handle) {
    const auto *family = corvane::ext::read_family<corvane::ext::disks_family>(handle, CORVANE_EXT_FAMILY_DISKS);
    return family != nullptr ? family->rows.size() : 0;
}

int corvane_ext_get_disk_row(const corvane_ext *handle, size_t index, corvane_ext_disk *out, size_t size) {
    const auto *family = corvane::ext::read_family<corvane::ext::disks_family>(handle, CORVANE_EXT_FAMILY_DISKS);
    return corvane::ext::copy_row(handle, family != nullptr ? &family->rows : nullptr, index, out, size, "disks");
}

}  // extern "C"
