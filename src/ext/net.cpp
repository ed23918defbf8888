#include "ext/net.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The link attributes of an interface's folder, each read into a buffer
// of its own size and put into the row by apply_attribute.
enum link_attribute : size_t { k_operstate, k_carrier, k_mtu, k_speed, k_duplex, k_type, k_address };
struct attribute_file {
    const char *leaf;
    size_t cap;
};
constexpr attribute_file k_attribute_files[] = {{"operstate", 128}, {"carrier", 64}, {"mtu", 64},    {"speed", 64},
                                                {"duplex", 128},    {"type", 64},    {"address", 256}};
static_assert(sizeof k_attribute_files / sizeof *k_attribute_files == net_family::k_attribute_count);
constexpr size_t k_attribute_buffer = 256;

// One attribute's text into the row; false when memory ran out.
bool apply_attribute(size_t which, const char *text, corvane_ext_interface &row, string_store &strings) {
    char word[64];
    uint64_t value = 0;
    switch (which) {
    case k_operstate:
        if (kernel::text_scanner(text).word(word, sizeof word) && lookup(k_operstates, word, row.operstate))
            row.present |= CORVANE_EXT_INTERFACE_OPERSTATE;
        break;
    case k_carrier:
        if (kernel::text_scanner(text).number(value) && value <= 1) {
            row.carrier = static_cast<int32_t>(value);
            row.present |= CORVANE_EXT_INTERFACE_CARRIER;
        }
        break;
    case k_mtu:
        if (kernel::text_scanner(text).number(value) && value <= UINT32_MAX) {
            row.mtu = static_cast<uint32_t>(value);
            row.present |= CORVANE_EXT_INTERFACE_MTU;
        }
        break;
    case k_speed: {
        const bool negative = *(text + strspn(text, " \t")) == '-';
        if (kernel::text_scanner(text).number(value) && !negative && value != k_speed_unknown_unsigned) {
            row.speed_mbps = value;
            row.present |= CORVANE_EXT_INTERFACE_SPEED;
        }
        break;
    }
    case k_duplex:
        if (kernel::text_scanner(text).word(word, sizeof word) && lookup(k_duplexes, word, row.duplex))
            row.present |= CORVANE_EXT_INTERFACE_DUPLEX;
        break;
    case k_type:
        if (kernel::text_scanner(text).number(value) && value <= UINT32_MAX) {
            row.type = static_cast<uint32_t>(value);
            row.present |= CORVANE_EXT_INTERFACE_TYPE;
        }
        break;
    case k_address: {
        const char *start = text + strspn(text, " \t\n");
        const size_t len = strcspn(start, " \t\n");
        if (len != 0) {
            if ((row.address = strings.add(start, len)) == nullptr) return false;
            row.present |= CORVANE_EXT_INTERFACE_ADDRESS;
        }
        break;
    }
    default:
        break;
    }
    return true;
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

bool net_family::known_link::holds_any() const {
    return std::any_of(attributes, attributes + k_attribute_count, [](const kept_slot &slot) { return slot.open(); });
}

void net_family::known_link::release(descriptor_budget &budget) {
    for (kept_slot &slot : attributes) slot.release(budget);
}

bool net_family::sample(family_sample &sample) {
    rows.clear();
    links.start(sample.kept_descriptors());
    bool read = true;
    if (!sample.read_kept_lines(dev, k_net_dev,
                                [&](kernel::line_reader &file) { read = read_interfaces(sample, file); }))
        sample.unreadable(k_net_dev, errno);
    // Links not seen in this sample (gone, renamed) free their descriptors.
    return links.finish(read);
}

bool net_family::read_interfaces(family_sample &sample, kernel::line_reader &file) {
    const kernel::unique_fd class_net(read_links ? sample.files().open_folder(k_class_net) : -1);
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
        if (!read_link(class_net.get(), row->name, *row, sample)) return false;
    }
    return true;
}

namespace {

void mark_virtual(bool is_virtual, corvane_ext_interface &row) {
    row.present |= CORVANE_EXT_INTERFACE_VIRTUAL;
    if (is_virtual) row.flags |= CORVANE_EXT_INTERFACE_IS_VIRTUAL;
}

}  // namespace

// One attribute into the row through its slot (see read_through).
net_family::pass net_family::read_attribute(size_t which, kept_slot &slot, int folder, bool keep,
                                            kernel::record_end end, corvane_ext_interface &row,
                                            family_sample &sample) {
    char text[k_attribute_buffer];
    switch (read_through(slot, folder, k_attribute_files[which].leaf, keep, sample.kept_descriptors(), text,
                         k_attribute_files[which].cap, end)) {
    case kept_read::read:
        return apply_attribute(which, text, row, sample.strings()) ? pass::done : pass::out_of_memory;
    case kept_read::unreadable:
        return pass::done;
    case kept_read::lost:
        break;
    }
    return pass::lost;
}

// The link's attributes through its kept descriptors; those not kept (one
// whose read failed when opened, or past the budget) by path from its
// folder, opened only for them.
net_family::pass net_family::read_kept_link(int class_net, const char *entry, known_link &link,
                                            corvane_ext_interface &row, family_sample &sample) {
    if (link.virtual_known) mark_virtual(link.is_virtual, row);
    const kernel::record_end end = link.short_read ? kernel::record_end::short_read : kernel::record_end::zero_read;
    kernel::unique_fd folder;
    for (size_t i = 0; i < k_attribute_count; i++) {
        if (!link.attributes[i].open() && !folder) folder.reset(kernel::open_at(class_net, entry, O_PATH | O_DIRECTORY));
        const pass got = read_attribute(i, link.attributes[i], folder.get(), true, end, row, sample);
        if (got != pass::done) return got;
    }
    return pass::done;
}

// The link read by path, as if nothing had been kept; its descriptors kept
// in link (when given, on procfs or sysfs, within the budget) with the
// folder they belong to.
net_family::pass net_family::read_link_by_path(int class_net, const char *entry, known_link *link,
                                               corvane_ext_interface &row, family_sample &sample) {
    bool is_virtual = false;
    const bool virtual_known = read_virtual(class_net, entry, is_virtual);
    if (virtual_known) mark_virtual(is_virtual, row);
    // The entry itself (the class folder's link to the device) before and
    // after the folder is opened through it: the same one, that of the folder.
    struct stat before {};
    const bool entry_known = link != nullptr && kernel::stat_at(class_net, entry, before, AT_SYMLINK_NOFOLLOW) == 0;
    const kernel::unique_fd folder(kernel::open_at(class_net, entry, O_PATH | O_DIRECTORY));
    if (!folder) return pass::done;
    // Its own file system, not its class folder's: a mount may cover part of /sys.
    const kernel::record_end end = kernel::record_end_of(folder.get());
    const descriptor_budget &budget = sample.kept_descriptors();
    struct stat after {};
    const bool keep = entry_known && budget.has_room(1) && budget.may_keep_below(folder.get()) &&
                      kernel::stat_at(class_net, entry, after, AT_SYMLINK_NOFOLLOW) == 0 &&
                      after.st_dev == before.st_dev && after.st_ino == before.st_ino;
    if (keep) {
        link->device = before.st_dev;
        link->inode = before.st_ino;
        link->virtual_known = virtual_known;
        link->is_virtual = is_virtual;
        link->short_read = end == kernel::record_end::short_read;
    }
    for (size_t i = 0; i < k_attribute_count; i++) {
        kept_slot unkept{};
        const pass got = read_attribute(i, keep ? link->attributes[i] : unkept, folder.get(), keep, end, row, sample);
        if (got != pass::done) return got;
    }
    return pass::done;
}

// This sample's kept state of the link named entry (nullptr where nothing
// is kept: no budget, or a name longer than the kernel's 15 bytes), its
// descriptors closed unless the entry of that name is the one their folder
// was opened through: a renamed interface keeps its folder, its
// descriptors and its class entry (renamed, or moved to another network
// namespace's view, with it), and another one that takes its old name has
// an entry of its own. One fstatat of the entry, not of the folder it
// leads to (the link's walk costs three times more). false when memory ran
// out.
bool net_family::find_link(int class_net, const char *entry, descriptor_budget &budget, known_link *&link) {
    link = nullptr;
    const size_t len = strlen(entry);
    if (budget.limit() == 0 || len >= sizeof known_link{}.name) return true;
    bool carried = false;
    link = links.take([entry](const known_link &k) { return strcmp(k.name, entry) == 0; }, carried);
    if (link == nullptr) return false;
    if (!carried) memcpy(link->name, entry, len);  // the rest zeroed
    struct stat now;
    if (link->holds_any() && (kernel::stat_at(class_net, entry, now, AT_SYMLINK_NOFOLLOW) != 0 ||
                              now.st_dev != link->device || now.st_ino != link->inode))
        link->release(budget);
    return true;
}

// What /sys/class/net says of the interface's link: through its kept
// descriptors, or by path where none is kept or a kept one failed (as if
// none had been). false when memory ran out.
bool net_family::read_link(int class_net, const char *entry, corvane_ext_interface &row, family_sample &sample) {
    known_link *link = nullptr;
    if (!find_link(class_net, entry, sample.kept_descriptors(), link)) return false;
    pass got = pass::lost;
    if (link != nullptr && link->holds_any()) {
        const corvane_ext_interface before = row;
        got = read_kept_link(class_net, entry, *link, row, sample);
        if (got == pass::lost) {
            link->release(sample.kept_descriptors());
            row = before;
        }
    }
    if (got == pass::lost) got = read_link_by_path(class_net, entry, link, row, sample);
    return got != pass::out_of_memory;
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
