// netdev and netclass: the interface family's counters of /proc/net/dev
// and its figures of /sys/class/net, as node_exporter's two collectors give
// them.
#include "collectors.h"

#include <charconv>
#include <vector>

namespace corvane::metrics {

namespace {

// Gathers the interface rows that a collector's own name filter keeps, then writes them one family
// at a time. rows_of does the reading for both collectors and finishes before they write, so a
// failed row means false and no output. The counters share one presence bit, while the levels have
// a bit and a small conversion function each. Strings pass through text, which makes null an empty
// view, as a string_view must not be built from a null pointer.
std::string_view text(const char *value) { return value != nullptr ? value : ""; }


// Has no bit of its own: collect_netdev tests CORVANE_EXT_INTERFACE_COUNTERS for the whole table,
// so an interface has all these counters or none.
struct counter_field {
    family_id id;
    uint64_t corvane_ext_interface::*value;
};

constexpr counter_field counters[] = {
    {family_id::corvane_network_receive_bytes_total, &corvane_ext_interface::rx_bytes},
    {family_id::corvane_network_receive_packets_total, &corvane_ext_interface::rx_packets},
    {family_id::corvane_network_receive_errs_total, &corvane_ext_interface::rx_errors},
    {family_id::corvane_network_receive_drop_total, &corvane_ext_interface::rx_dropped},
    {family_id::corvane_network_receive_fifo_total, &corvane_ext_interface::rx_fifo_errors},
    {family_id::corvane_network_receive_frame_total, &corvane_ext_interface::rx_frame_errors},
    {family_id::corvane_network_receive_compressed_total, &corvane_ext_interface::rx_compressed},
    {family_id::corvane_network_receive_multicast_total, &corvane_ext_interface::rx_multicast},
    {family_id::corvane_network_transmit_bytes_total, &corvane_ext_interface::tx_bytes},
    {family_id::corvane_network_transmit_packets_total, &corvane_ext_interface::tx_packets},
    {family_id::corvane_network_transmit_errs_total, &corvane_ext_interface::tx_errors},
    {family_id::corvane_network_transmit_drop_total, &corvane_ext_interface::tx_dropped},
    {family_id::corvane_network_transmit_fifo_total, &corvane_ext_interface::tx_fifo_errors},
    {family_id::corvane_network_transmit_colls_total, &corvane_ext_interface::tx_collisions},
    {family_id::corvane_network_transmit_carrier_total, &corvane_ext_interface::tx_carrier_errors},
    {family_id::corvane_network_transmit_compressed_total, &corvane_ext_interface::tx_compressed},
};

// The kernel's operstate words, by number.
constexpr std::string_view operstate_words[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                                "testing", "dormant",   "up"};

// An empty word stands for a state that was not read or has no word here, so the info sample can
// still be written. The position in the table is the number: 6 gives "up", while 7 and -1 both
// give "".
std::string_view operstate_word(const corvane_ext_interface &i) {
    // The sign is tested before the cast, which would turn a negative number into a huge one.
    if ((i.present & CORVANE_EXT_INTERFACE_OPERSTATE) == 0 || i.operstate < 0 ||
        static_cast<std::size_t>(i.operstate) >= std::size(operstate_words))
        return "";
    return operstate_words[i.operstate];
}

// Any value besides full and half gives an empty label, as does a missing one.
std::string_view duplex_word(const corvane_ext_interface &i) {
    if ((i.present & CORVANE_EXT_INTERFACE_DUPLEX) == 0) return "";
    return i.duplex == CORVANE_EXT_DUPLEX_FULL ? "full" : i.duplex == CORVANE_EXT_DUPLEX_HALF ? "half" : "";
}

// The levels of /sys/class/net, each written where the kernel gave it.
struct level_field {
    family_id id;
    uint64_t bit;
    // A function instead of a pointer to member, because these fields need different conversions;
    // lambdas without captures convert to it.
    uint64_t (*value)(const corvane_ext_interface &);
};

// Up is 1 for the state "up" alone, so "unknown" and "dormant" give 0. Speed is multiplied by
// 1000000 / 8: 1000 Mb/s becomes 125000000 bytes per second.
constexpr level_field level_fields[] = {
    {family_id::corvane_network_up, CORVANE_EXT_INTERFACE_OPERSTATE,
     [](const corvane_ext_interface &i) { return uint64_t{i.operstate == CORVANE_EXT_OPER_UP ? 1U : 0U}; }},
    {family_id::corvane_network_carrier, CORVANE_EXT_INTERFACE_CARRIER,
     [](const corvane_ext_interface &i) { return uint64_t{i.carrier == 1 ? 1U : 0U}; }},
    {family_id::corvane_network_mtu_bytes, CORVANE_EXT_INTERFACE_MTU,
     [](const corvane_ext_interface &i) { return uint64_t{i.mtu}; }},
    {family_id::corvane_network_speed_bytes, CORVANE_EXT_INTERFACE_SPEED,
     [](const corvane_ext_interface &i) { return i.speed_mbps * 125000U; }}, // Mb/s as bytes per second
    {family_id::corvane_network_protocol_type, CORVANE_EXT_INTERFACE_TYPE,
     [](const corvane_ext_interface &i) { return uint64_t{i.type}; }},
    {family_id::corvane_network_virtual, CORVANE_EXT_INTERFACE_VIRTUAL,
     [](const corvane_ext_interface &i) {
         return uint64_t{(i.flags & CORVANE_EXT_INTERFACE_IS_VIRTUAL) ? 1U : 0U};
     }},
};

// Appends the rows whose name keep accepts. On false, rows may hold those read before the failure,
// so callers must not write them.
template <typename Keep>
bool rows_of(scrape_context &context, std::vector<corvane_ext_interface> &rows, Keep keep) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_NET);
    if (handle == nullptr) return false;
    const std::size_t count = corvane_ext_interface_count(handle);
    for (std::size_t n = 0; n < count; n++) {
        corvane_ext_interface i{};
        if (corvane_ext_get_interface_row(handle, n, &i, sizeof i) != 0) return false;
        if (keep(text(i.name))) rows.push_back(i);
    }
    return true;
}

} // namespace

bool collect_netdev(scrape_context &context) {
    std::vector<corvane_ext_interface> rows;
    // This filter says what to keep; the one in collect_netclass says what to drop, hence the
    // negation there.
    if (!rows_of(context, rows, [&](std::string_view name) { return context.settings.netdev_devices.passes(name); }))
        return false;
    for (const counter_field &f : counters) {
        // Opened before the rows are looked at, so every family in the table is opened even when
        // no interface has counters.
        context.out.family(f.id);
        for (const corvane_ext_interface &i : rows)
            if (i.present & CORVANE_EXT_INTERFACE_COUNTERS) context.out.sample({text(i.name)}, i.*f.value);
    }
    return true;
}

bool collect_netclass(scrape_context &context) {
    std::vector<corvane_ext_interface> rows;
    if (!rows_of(context, rows, [&](std::string_view name) { return !context.settings.netclass_ignored.matches(name); }))
        return false;
    exposition_writer &out = context.out;
    out.family(family_id::corvane_network_info);
    // Every kept interface gets an info sample of value 1, whatever is missing: the figures are in
    // the labels, and unread ones are empty.
    for (const corvane_ext_interface &i : rows) {
        const std::string_view address = (i.present & CORVANE_EXT_INTERFACE_ADDRESS) ? text(i.address) : "";
        // address, broadcast, device, duplex, ifalias, operstate
        out.sample({address, "", text(i.name), duplex_word(i), "", operstate_word(i)}, uint64_t{1});
    }
    // Unlike the info family, a level that was not read gives no sample, as a 0 would look like a
    // reading.
    for (const level_field &f : level_fields) {
        out.family(f.id);
        for (const corvane_ext_interface &i : rows)
            if (i.present & f.bit) out.sample({text(i.name)}, f.value(i));
    }
    return true;
}

} // namespace corvane::metrics
