// /proc/net/dev for the companion library: each line to the parser, then
// the text as the file of a tree with /sys/class/net entries through a
// handle. A row per line the parser takes, with its name and counters;
// sysfs figures only for names that can be an entry there; operstate and
// duplex only as the kernel numbers them.
#include "corvane_ext.h"
#include "ext/net.h"
#include "kernel/paths.h"
#include "require.h"
#include "scratch_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bits that sysfs provides, kept apart from the counters bit because broken() uses them twice:
// joined with it as the full set of known bits, and alone to tell whether sysfs was consulted for
// the name.
constexpr uint64_t k_sysfs = CORVANE_EXT_INTERFACE_OPERSTATE | CORVANE_EXT_INTERFACE_CARRIER |
                             CORVANE_EXT_INTERFACE_MTU | CORVANE_EXT_INTERFACE_SPEED | CORVANE_EXT_INTERFACE_DUPLEX |
                             CORVANE_EXT_INTERFACE_TYPE | CORVANE_EXT_INTERFACE_ADDRESS |
                             CORVANE_EXT_INTERFACE_VIRTUAL;

std::string broken(const corvane_ext_interface &row, const corvane::ext::net_dev_line &line) {
    if ((row.present & ~(k_sysfs | CORVANE_EXT_INTERFACE_COUNTERS)) != 0) return "a bit of no field in present";
    if (row.name == nullptr || std::string(row.name) != std::string(line.name, line.name_len)) return "another name";
    corvane_ext_interface expected{};
    corvane::ext::fill_interface_counters(line, expected);
    // expected.present is compared whole, so this also fails if filling the counters marks
    // anything besides the counters bit.
    if ((row.present & CORVANE_EXT_INTERFACE_COUNTERS) != expected.present) return "counters present differ";
    // Compares 16 adjacent 8-byte counters, 128 bytes from rx_bytes on. This relies on the record
    // keeping them together in one run; a field moved into or out of that run changes what is
    // compared.
    if (memcmp(&row.rx_bytes, &expected.rx_bytes, 16 * sizeof(uint64_t)) != 0) return "counters differ";
    if ((row.present & k_sysfs) != 0 && !corvane::kernel::is_entry_name(row.name)) return "sysfs of no entry";
    // Not tied to the operstate bit: a row without that bit must hold a value in this range too,
    // while duplex below is checked only when marked.
    if (row.operstate < CORVANE_EXT_OPER_UNKNOWN || row.operstate > CORVANE_EXT_OPER_UP) return "no such operstate";
    if ((row.present & CORVANE_EXT_INTERFACE_DUPLEX) != 0 && row.duplex != CORVANE_EXT_DUPLEX_HALF &&
        row.duplex != CORVANE_EXT_DUPLEX_FULL)
        return "no such duplex";
    if ((row.present & CORVANE_EXT_INTERFACE_ADDRESS) == 0 && row.address != nullptr) return "an address not present";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    std::vector<corvane::ext::net_dev_line> parsed;
    // Ends once end reaches the size, as start then becomes size + 1. For "ab\n" (size 3) start
    // goes 0, 3, 4, giving "ab" and "".
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A separate pass, because parsed entries point into the strings of lines, which must not move
    // any more.
    for (const std::string &line : lines) {
        corvane::ext::net_dev_line n;
        if (corvane::ext::parse_net_dev_line(line.c_str(), n)) parsed.push_back(n);
    }

    static const std::string &root = corvane::fuzz::scratch_tree("ext-net-links");
    corvane::fuzz::write_file(root + "/proc/net/dev", text);
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root.c_str();
    options.families = CORVANE_EXT_NET;
    corvane_ext *handle = nullptr;
    if (corvane_ext_open(&options, &handle) != 0) corvane::fuzz::require("open failed", "at open");
    if (corvane_ext_sample(handle) != 0) corvane::fuzz::require(corvane_ext_error(handle), "at sample");
    const size_t count = corvane_ext_interface_count(handle);
    // Both sides are booleans, so this demands read for any text of at least one byte, even when
    // no line parses, and another status for an empty file.
    if ((corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_NET) == CORVANE_EXT_READ) != !text.empty())
        corvane::fuzz::require("read unless empty", "");
    // With a NUL in the text, the parser, given a C string, and the reader may split it
    // differently, so rows are compared only without one.
    if (text.find('\0') == std::string::npos) {
        if (count != parsed.size()) corvane::fuzz::require("a row per interface line", "of the handle");
        for (size_t i = 0; i < count; i++) {
            corvane_ext_interface row{};
            if (corvane_ext_get_interface_row(handle, i, &row, sizeof row) != 0)
                corvane::fuzz::require("a row", "copied");
            corvane::fuzz::require(broken(row, parsed[i]), "of a row");
        }
    }
    corvane_ext_close(handle);
    return 0;
}
