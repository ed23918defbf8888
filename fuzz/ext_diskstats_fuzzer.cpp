// /proc/diskstats for the companion library: each line to the parser, then
// the text as the file of a tree with /sys/class/block entries through a
// handle. A row per line the parser takes, with its name; groups of
// counters present only when the line holds them; sysfs figures only for
// names that can be an entry there.
#include "corvane_ext.h"
#include "ext/disks.h"
#include "require.h"
#include "scratch_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bits a row may set in present. A new bit in the disk record has to be added here too, or
// broken() rejects the first row that carries it.
constexpr uint64_t k_present = CORVANE_EXT_DISK_IO | CORVANE_EXT_DISK_DISCARDS | CORVANE_EXT_DISK_FLUSHES |
                               CORVANE_EXT_DISK_KIND | CORVANE_EXT_DISK_SIZE | CORVANE_EXT_DISK_DEVICE_NUMBER;

// Returns the first rule the row breaks, or an empty string when it keeps them all. The null check
// on the name comes early because the length check at the end reads through that pointer.
std::string broken(const corvane_ext_disk &row, const corvane::ext::diskstats_line &line) {
    if ((row.present & ~k_present) != 0) return "a bit of no field in present";
    if ((row.flags & ~(CORVANE_EXT_DISK_IS_PARTITION | CORVANE_EXT_DISK_IS_STACKED)) != 0) return "an unknown flag";
    if (row.name == nullptr || std::string(row.name) != std::string(line.name, line.name_len)) return "another name";
    // Starts from zero, so a group the line lacks stays zero in expected, and the comparisons
    // below also catch a row that has values where the parser found none.
    corvane_ext_disk expected{};
    corvane::ext::fill_disk_counters(line, expected);
    if ((row.present & (CORVANE_EXT_DISK_IO | CORVANE_EXT_DISK_DISCARDS | CORVANE_EXT_DISK_FLUSHES)) !=
        (expected.present & (CORVANE_EXT_DISK_IO | CORVANE_EXT_DISK_DISCARDS | CORVANE_EXT_DISK_FLUSHES)))
        return "groups of counters differ from the parser's";
    if (row.read_bytes != expected.read_bytes || row.flush_time_ms != expected.flush_time_ms)
        return "counters differ from the parser's";
    // The OR of the two counters is 0 only when both are 0, so one test covers the pair.
    if ((row.present & CORVANE_EXT_DISK_IO) == 0 && (row.reads_completed | row.weighted_io_time_ms) != 0)
        return "counters of a group not present";
    if ((row.present & CORVANE_EXT_DISK_KIND) == 0 && (row.flags | row.size_bytes) != 0)
        return "sysfs figures of a device sysfs does not know";
    // strchr finds the terminator, so the difference is the length of the name: 255 bytes may
    // still have sysfs figures, 256 may not.
    if (strchr(row.name, '\0') - row.name > 255 && (row.present & CORVANE_EXT_DISK_KIND) != 0)
        return "a name longer than an entry looked up";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    std::vector<corvane::ext::diskstats_line> parsed;
    // The bound is <= so that the text after the last newline counts as a line, even when empty:
    // "a\n" gives "a" and "", and an empty input gives one empty line.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Parsing waits until lines is complete: a parsed line points into its string, and a push_back
    // that reallocates could move the characters.
    for (const std::string &line : lines) {
        corvane::ext::diskstats_line d;
        if (corvane::ext::parse_diskstats_line(line.c_str(), d)) parsed.push_back(d);
    }

    static const std::string &root = corvane::fuzz::scratch_tree("ext-disks-kernel-4.14");
    corvane::fuzz::write_file(root + "/proc/diskstats", text);
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root.c_str();
    options.families = CORVANE_EXT_DISKS;
    corvane_ext *handle = nullptr;
    if (corvane_ext_open(&options, &handle) != 0) corvane::fuzz::require("open failed", "at open");
    if (corvane_ext_sample(handle) != 0) corvane::fuzz::require(corvane_ext_error(handle), "at sample");
    if (corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_DISKS) != CORVANE_EXT_READ)
        corvane::fuzz::require("an existing diskstats unread", "");
    const size_t count = corvane_ext_disk_count(handle);
    if (text.find('\0') == std::string::npos) {
        if (count != parsed.size()) corvane::fuzz::require("a row per device line", "of the handle");
        // Rows and parsed lines are paired by index, so the handle has to keep the order of the
        // file.
        for (size_t i = 0; i < count; i++) {
            corvane_ext_disk row{};
            if (corvane_ext_get_disk_row(handle, i, &row, sizeof row) != 0) corvane::fuzz::require("a row", "copied");
            corvane::fuzz::require(broken(row, parsed[i]), "of a row");
        }
    }
    corvane_ext_close(handle);
    return 0;
}
