// The interface family: /proc/net/dev, and of each interface what
// /sys/class/net says of its link.
#ifndef CORVANE_EXT_NET_H
#define CORVANE_EXT_NET_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_descriptors.h"
#include "ext/lines.h"
#include "ext/storage.h"
#include "kernel/file_reading.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

struct net_dev_line {
    static constexpr size_t k_counters = 16;
    const char *name = nullptr;  // into the text, not ended
    size_t name_len = 0;
    uint64_t counters[k_counters] = {};
    size_t counter_count = 0;
};

// Parses a line of /proc/net/dev: "  eth0: 1 2 ... 16". false when it names
// no interface (no colon: the two header lines).
bool parse_net_dev_line(const char *text, net_dev_line &out);

// The counters of a parsed line in the record, marked in present when all
// sixteen are there. The name is not set.
void fill_interface_counters(const net_dev_line &line, corvane_ext_interface &row);

// operstate's word as the kernel's number; false for a word it does not write.
bool parse_operstate(const char *word, int32_t &out);

struct net_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_NET;
    static constexpr char name[] = "net";
    // operstate, carrier, mtu, speed, duplex, type, address
    static constexpr size_t k_attribute_count = 7;

    explicit net_family(const corvane_ext_options &options)
        : read_links((options.net & CORVANE_EXT_NET_SKIP_LINKS) == 0) {}
    bool read_links;  // /sys/class/net too, not /proc/net/dev alone

    table<corvane_ext_interface> rows;
    whole_lines line;
    // proc/net/dev, where the handle keeps descriptors: it shows the
    // network namespace its opener was in at open.
    kept_table dev{"proc/self/ns/net"};
    bool sample(family_sample &sample);
    bool dev_kept() const { return static_cast<bool>(dev.file); }

    // An interface's link as the last sample left it: the descriptors of
    // its attributes kept open (the handle's budget allowing, on sysfs
    // only) and the class entry their folder was opened through, by device
    // and inode: a renamed interface keeps its folder, its descriptors and
    // its entry, so the entry of its name now must be that one. The
    // kernel's names fit 15 bytes; a longer one is read by path.
    struct known_link {
        char name[16];
        dev_t device;
        ino_t inode;
        bool virtual_known;
        bool is_virtual;
        bool short_read;  // its attributes end at their first short read (sysfs)
        kept_slot attributes[k_attribute_count];

        bool holds_any() const;
        void release(descriptor_budget &budget);
    };

private:
    kept_rows<known_link> links;

    // How a pass over a link's attributes went.
    enum class pass { done, lost, out_of_memory };

    bool read_interfaces(family_sample &sample, kernel::line_reader &file);
    bool read_link(int class_net, const char *entry, corvane_ext_interface &row, family_sample &sample);
    bool find_link(int class_net, const char *entry, descriptor_budget &budget, known_link *&link);
    static pass read_kept_link(int class_net, const char *entry, known_link &link, corvane_ext_interface &row,
                               family_sample &sample);
    static pass read_link_by_path(int class_net, const char *entry, known_link *link, corvane_ext_interface &row,
                                  family_sample &sample);
    static pass read_attribute(size_t which, kept_slot &slot, int folder, bool keep, kernel::record_end end,
                               corvane_ext_interface &row, family_sample &sample);
};

}  // namespace corvane::ext

#endif
