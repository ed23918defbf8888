// The tables of the companion's block-device and interface families, one
// target each (CORVANE_FUZZ_ROWS names the family's entry below): each line
// of the input to the family's line parser, then the text as its file
// (/proc/diskstats, /proc/net/dev) of a tree with /sys/class/block or
// /sys/class/net entries, through a handle. A row per line the parser
// takes, with its name and the parser's counters; sysfs figures only for
// names that can be an entry there.
#include "corvane_ext.h"
#include "ext/disks.h"
#include "ext/net.h"
#include "kernel/paths.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Named, not anonymous: the entry the target leaves unused is no warning.
namespace corvane::fuzz::ext_rows {

// /proc/diskstats: groups of counters present only when the line holds
// them.
struct disk_rows {
    using line = corvane::ext::diskstats_line;
    using row = corvane_ext_disk;
    static constexpr char fixture[] = "ext-disks-kernel-4.14";
    static constexpr char file[] = "proc/diskstats";
    static constexpr uint64_t families = CORVANE_EXT_DISKS;
    static constexpr corvane_ext_family family = CORVANE_EXT_FAMILY_DISKS;
    static constexpr char row_per_line[] = "a row per device line";

    static bool parse(const char *text, line &out) { return corvane::ext::parse_diskstats_line(text, out); }
    static size_t count(const corvane_ext *handle) { return corvane_ext_disk_count(handle); }
    static int get_row(const corvane_ext *handle, size_t i, row &out) {
        return corvane_ext_get_disk_row(handle, i, &out, sizeof out);
    }
    // The fixture's diskstats, whatever it holds, is read.
    static std::string broken_status(corvane_ext_status status, const std::string &) {
        return status != CORVANE_EXT_READ ? "an existing diskstats unread" : "";
    }

    static constexpr uint64_t k_groups = CORVANE_EXT_DISK_IO | CORVANE_EXT_DISK_DISCARDS | CORVANE_EXT_DISK_FLUSHES;
    static constexpr uint64_t k_present =
        k_groups | CORVANE_EXT_DISK_KIND | CORVANE_EXT_DISK_SIZE | CORVANE_EXT_DISK_DEVICE_NUMBER;

    static std::string broken(const row &r, const line &parsed) {
        if ((r.present & ~k_present) != 0) return "a bit of no field in present";
        if ((r.flags & ~(CORVANE_EXT_DISK_IS_PARTITION | CORVANE_EXT_DISK_IS_STACKED)) != 0) return "an unknown flag";
        if (r.name == nullptr || std::string(r.name) != std::string(parsed.name, parsed.name_len))
            return "another name";
        row expected{};
        corvane::ext::fill_disk_counters(parsed, expected);
        if ((r.present & k_groups) != (expected.present & k_groups))
            return "groups of counters differ from the parser's";
        if (r.read_bytes != expected.read_bytes || r.flush_time_ms != expected.flush_time_ms)
            return "counters differ from the parser's";
        if ((r.present & CORVANE_EXT_DISK_IO) == 0 && (r.reads_completed | r.weighted_io_time_ms) != 0)
            return "counters of a group not present";
        if ((r.present & CORVANE_EXT_DISK_KIND) == 0 && (r.flags | r.size_bytes) != 0)
            return "sysfs figures of a device sysfs does not know";
        if (strchr(r.name, '\0') - r.name > 255 && (r.present & CORVANE_EXT_DISK_KIND) != 0)
            return "a name longer than an entry looked up";
        return "";
    }
};

// /proc/net/dev: operstate and duplex only as the kernel numbers them.
struct interface_rows {
    using line = corvane::ext::net_dev_line;
    using row = corvane_ext_interface;
    static constexpr char fixture[] = "ext-net-links";
    static constexpr char file[] = "proc/net/dev";
    static constexpr uint64_t families = CORVANE_EXT_NET;
    static constexpr corvane_ext_family family = CORVANE_EXT_FAMILY_NET;
    static constexpr char row_per_line[] = "a row per interface line";

    static bool parse(const char *text, line &out) { return corvane::ext::parse_net_dev_line(text, out); }
    static size_t count(const corvane_ext *handle) { return corvane_ext_interface_count(handle); }
    static int get_row(const corvane_ext *handle, size_t i, row &out) {
        return corvane_ext_get_interface_row(handle, i, &out, sizeof out);
    }
    static std::string broken_status(corvane_ext_status status, const std::string &text) {
        return (status == CORVANE_EXT_READ) != !text.empty() ? "read unless empty" : "";
    }

    static constexpr uint64_t k_sysfs = CORVANE_EXT_INTERFACE_OPERSTATE | CORVANE_EXT_INTERFACE_CARRIER |
                                        CORVANE_EXT_INTERFACE_MTU | CORVANE_EXT_INTERFACE_SPEED |
                                        CORVANE_EXT_INTERFACE_DUPLEX | CORVANE_EXT_INTERFACE_TYPE |
                                        CORVANE_EXT_INTERFACE_ADDRESS | CORVANE_EXT_INTERFACE_VIRTUAL;

    static std::string broken(const row &r, const line &parsed) {
        if ((r.present & ~(k_sysfs | CORVANE_EXT_INTERFACE_COUNTERS)) != 0) return "a bit of no field in present";
        if (r.name == nullptr || std::string(r.name) != std::string(parsed.name, parsed.name_len))
            return "another name";
        row expected{};
        corvane::ext::fill_interface_counters(parsed, expected);
        if ((r.present & CORVANE_EXT_INTERFACE_COUNTERS) != expected.present) return "counters present differ";
        if (memcmp(&r.rx_bytes, &expected.rx_bytes, 16 * sizeof(uint64_t)) != 0) return "counters differ";
        if ((r.present & k_sysfs) != 0 && !corvane::kernel::is_entry_name(r.name)) return "sysfs of no entry";
        if (r.operstate < CORVANE_EXT_OPER_UNKNOWN || r.operstate > CORVANE_EXT_OPER_UP) return "no such operstate";
        if ((r.present & CORVANE_EXT_INTERFACE_DUPLEX) != 0 && r.duplex != CORVANE_EXT_DUPLEX_HALF &&
            r.duplex != CORVANE_EXT_DUPLEX_FULL)
            return "no such duplex";
        if ((r.present & CORVANE_EXT_INTERFACE_ADDRESS) == 0 && r.address != nullptr) return "an address not present";
        return "";
    }
};

}  // namespace corvane::fuzz::ext_rows

namespace {
using rows = corvane::fuzz::ext_rows::CORVANE_FUZZ_ROWS;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using corvane::fuzz::require;
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;  // kept: a parsed line points into its text
    std::vector<rows::line> parsed;  // of each line the parser takes
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string &line : lines) {
        rows::line p;
        if (rows::parse(line.c_str(), p)) parsed.push_back(p);
    }

    static const std::string &root = corvane::fuzz::scratch_tree(rows::fixture);
    corvane::fuzz::write_file(root + "/" + rows::file, text);
    corvane_ext *handle = corvane::fuzz::sampled_handle(corvane::fuzz::ext_options(root, rows::families));
    require(rows::broken_status(corvane_ext_family_status(handle, rows::family), text), "");
    const size_t count = rows::count(handle);
    // The reader ends a line at a NUL the parser's text never holds.
    if (text.find('\0') == std::string::npos) {
        if (count != parsed.size()) require(rows::row_per_line, "of the handle");
        for (size_t i = 0; i < count; i++) {
            rows::row row{};
            if (rows::get_row(handle, i, row) != 0) require("a row", "copied");
            require(rows::broken(row, parsed[i]), "of a row");
        }
    }
    corvane_ext_close(handle);
    return 0;
}
