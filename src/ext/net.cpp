#include "ext/net.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_net_dev[] = "proc/net/dev";
constexpr char k_class_net[] = "sys/class/net";
// The kernel's SPEED_UNKNOWN (-1), written signed or, by older kernels, unsigned.
constexpr uint64_t k_speed_unknown_unsigned = 4294967295U;

struct named_value {
    const char *word;
    int32_t value;
};
constexpr named_value k_operstates[] = {
    {"unknown", CORVANE_EXT_OPER_UNKNOWN}, {"notpresent", CORVANE_EXT_OPER_NOT_PRESENT},
    {"down", CORVANE_EXT_OPER_DOWN},       {"lowerlayerdown", CORVANE_EXT_OPER_LOWER_LAYER_DOWN},
    {"testing", CORVANE_EXT_OPER_TESTING}, {"dormant", CORVANE_EXT_OPER_DORMANT},
    {"up", CORVANE_EXT_OPER_UP}};
constexpr named_value k_duplexes[] = {{"half", CORVANE_EXT_DUPLEX_HALF}, {"full", CORVANE_EXT_DUPLEX_FULL}};

template <size_t N>
bool lookup(const named_value (&table)[N], const char *word, int32_t &out) {
    for (const named_value &entry : table)
        if (strcmp(entry.word, word) == 0) {
            out = entry.value;
            return true;
        }
    return false;
}

// The interface's folder (an O_PATH descriptor) and where its attributes
// end: at the first short read on sysfs, which spares a read each.
struct link_folder {
    int dir;
    kernel::record_end end;
};

// Reads an attribute of the interface's folder into text; false when it
// cannot be read (EINVAL of a link that is down).
template <size_t N>
bool read_attribute(const link_folder &folder, const char *leaf, char (&text)[N]) {
    return kernel::read_small_file(kernel::open_at(folder.dir, leaf, O_RDONLY), text, N, folder.end);
}

bool attribute_number(const link_folder &folder, const char *leaf, uint64_t &out) {
    char text[64];
    return read_attribute(folder, leaf, text) && kernel::text_scanner(text).number(out);
}

bool attribute_word(const link_folder &folder, const char *leaf, char *word, size_t cap) {
    char text[128];
    return read_attribute(folder, leaf, text) && kernel::text_scanner(text).word(word, cap);
}

// The link of the interface's entry: a virtual one lies under
// devices/virtual/. Read, never followed.
bool read_virtual(int class_net, const char *entry, bool &out) {
    char target[PATH_MAX];
    const ssize_t n = kernel::read_link_at(class_net, entry, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    out = strstr(target, "/devices/virtual/") != nullptr || kernel::starts_with(target, "devices/virtual/");
    return true;
}

bool read_link_attributes(int class_net, const char *entry, corvane_ext_interface &row, string_store &strings) {
    bool is_virtual = false;
    if (read_virtual(class_net, entry, is_virtual)) {
        row.present |= CORVANE_EXT_INTERFACE_VIRTUAL;
        if (is_virtual) row.flags |= CORVANE_EXT_INTERFACE_IS_VIRTUAL;
    }
    const kernel::unique_fd folder(kernel::open_at(class_net, entry, O_PATH | O_DIRECTORY));
    if (!folder) return true;
    // Its own file system, not its class folder's: a mount may cover part of /sys.
    const link_folder dir{folder.get(), kernel::record_end_of(folder.get())};
    char word[64];
    if (attribute_word(dir, "operstate", word, sizeof word) && lookup(k_operstates, word, row.operstate))
        row.present |= CORVANE_EXT_INTERFACE_OPERSTATE;
    uint64_t value = 0;
    if (attribute_number(dir, "carrier", value) && value <= 1) {
        row.carrier = static_cast<int32_t>(value);
        row.present |= CORVANE_EXT_INTERFACE_CARRIER;
    }
    if (attribute_number(dir, "mtu", value) && value <= UINT32_MAX) {
        row.mtu = static_cast<uint32_t>(value);
        row.present |= CORVANE_EXT_INTERFACE_MTU;
    }
    char text[64];
    if (read_attribute(dir, "speed", text)) {
        kernel::text_scanner scan(text);
        const bool negative = *(text + strspn(text, " \t")) == '-';
        if (scan.number(value) && !negative && value != k_speed_unknown_unsigned) {
            row.speed_mbps = value;
            row.present |= CORVANE_EXT_INTERFACE_SPEED;
        }
    }
    if (attribute_word(dir, "duplex", word, sizeof word) && lookup(k_duplexes, word, row.duplex))
        row.present |= CORVANE_EXT_INTERFACE_DUPLEX;
    if (attribute_number(dir, "type", value) && value <= UINT32_MAX) {
        row.type = static_cast<uint32_t>(value);
        row.present |= CORVANE_EXT_INTERFACE_TYPE;
    }
    char address[256];
    if (read_attribute(dir, "address", address)) {
        const char *start = address + strspn(address, " \t\n");
        const size_t len = strcspn(start, " \t\n");
        if (len != 0) {
            if ((row.address = strings.add(start, len)) == nullptr) return false;
            row.present |= CORVANE_EXT_INTERFACE_ADDRESS;
        }
    }
    return true;
}

}  // namespace

bool parse_net_dev_line(const char *text, net_dev_line &out) {
    out = net_dev_line{};
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    const char *name = text;
    while (kernel::text_scanner::is_blank(*name)) name++;
    out.name = name;
    out.name_len = static_cast<size_t>(colon - name);
    kernel::text_scanner scan(colon + 1);
    while (out.counter_count < net_dev_line::k_counters && scan.number(out.counters[out.counter_count]))
        out.counter_count++;
    return true;
}

void fill_interface_counters(const net_dev_line &line, corvane_ext_interface &row) {
    if (line.counter_count < net_dev_line::k_counters) return;
    uint64_t *fields[] = {&row.rx_bytes,       &row.rx_packets,      &row.rx_errors,      &row.rx_dropped,
                          &row.rx_fifo_errors, &row.rx_frame_errors, &row.rx_compressed,  &row.rx_multicast,
                          &row.tx_bytes,       &row.tx_packets,      &row.tx_errors,      &row.tx_dropped,
                          &row.tx_fifo_errors, &row.tx_collisions,   &row.tx_carrier_errors, &row.tx_compressed};
    for (size_t i = 0; i < net_dev_line::k_counters; i++) *fields[i] = line.counters[i];
    row.present |= CORVANE_EXT_INTERFACE_COUNTERS;
}

bool parse_operstate(const char *word, int32_t &out) { return lookup(k_operstates, word, out); }

bool net_family::sample(family_sample &sample) {
    rows.clear();
    kernel::line_reader file(sample.files().open(k_net_dev));
    if (!file) {
        sample.unreadable(k_net_dev, errno);
        return true;
    }
    const kernel::unique_fd class_net(sample.files().open_folder(k_class_net));
    for (bool first = true;; first = false) {
        const whole_lines::outcome got = line.next(file);
        if (got == whole_lines::out_of_memory) return false;
        if (got == whole_lines::end) {
            if (first) sample.unreadable(k_net_dev, "empty");  // the kernel writes two lines of headers
            break;
        }
        net_dev_line n;
        if (!parse_net_dev_line(line.text(), n)) continue;
        corvane_ext_interface *row = rows.append();
        if (row == nullptr || (row->name = sample.strings().add(n.name, n.name_len)) == nullptr) return false;
        fill_interface_counters(n, *row);
        if (!class_net || n.name_len > NAME_MAX || strlen(row->name) != n.name_len || !kernel::is_entry_name(row->name))
            continue;
        if (!read_link_attributes(class_net.get(), row->name, *row, sample.strings())) return false;
    }
    return true;
}

}  // namespace corvane::ext

extern "C" {

size_t corvane_ext_interface_count(const corvane_ext *handle) {
    const auto *family = corvane::ext::read_family<corvane::ext::net_family>(handle, CORVANE_EXT_FAMILY_NET);
    return family != nullptr ? family->rows.size() : 0;
}

int corvane_ext_get_interface_row(const corvane_ext *handle, size_t index, corvane_ext_interface *out, size_t size) {
    const auto *family = corvane::ext::read_family<corvane::ext::net_family>(handle, CORVANE_EXT_FAMILY_NET);
    return corvane::ext::copy_row(handle, family != nullptr ? &family->rows : nullptr, index, out, size,
                                  "interfaces");
}

}  // extern "C"
