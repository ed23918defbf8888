// The interface family: /proc/net/dev, and of each interface what
// /sys/class/net says of its link.
#ifndef CORVANE_EXT_NET_H
#define CORVANE_EXT_NET_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/lines.h"
#include "ext/storage.h"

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

    table<corvane_ext_interface> rows;
    whole_lines line;
    bool sample(family_sample &sample);
};

}  // namespace corvane::ext

#endif
