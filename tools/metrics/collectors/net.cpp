// netdev and netclass: the interface family's counters of /proc/net/dev
// and its figures of /sys/class/net, as node_exporter's two collectors give
// them.
#include "collectors.h"

#include <charconv>
#include <vector>

namespace corvane::metrics {

namespace {

std::string_view text(const char *value) { return value != nullptr ? value : ""; }

using I = corvane_ext_interface;
using F = family_id;

struct counter_field {
    F id;
    uint64_t I::*value;
};

constexpr counter_field counters[] = {
    {F::corvane_network_receive_bytes_total, &I::rx_bytes},
    {F::corvane_network_receive_packets_total, &I::rx_packets},
    {F::corvane_network_receive_errs_total, &I::rx_errors},
    {F::corvane_network_receive_drop_total, &I::rx_dropped},
    {F::corvane_network_receive_fifo_total, &I::rx_fifo_errors},
    {F::corvane_network_receive_frame_total, &I::rx_frame_errors},
    {F::corvane_network_receive_compressed_total, &I::rx_compressed},
    {F::corvane_network_receive_multicast_total, &I::rx_multicast},
    {F::corvane_network_transmit_bytes_total, &I::tx_bytes},
    {F::corvane_network_transmit_packets_total, &I::tx_packets},
    {F::corvane_network_transmit_errs_total, &I::tx_errors},
    {F::corvane_network_transmit_drop_total, &I::tx_dropped},
    {F::corvane_network_transmit_fifo_total, &I::tx_fifo_errors},
    {F::corvane_network_transmit_colls_total, &I::tx_collisions},
    {F::corvane_network_transmit_carrier_total, &I::tx_carrier_errors},
    {F::corvane_network_transmit_compressed_total, &I::tx_compressed},
};

// The kernel's operstate words, by number.
constexpr std::string_view operstate_words[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                                "testing", "dormant",   "up"};

std::string_view operstate_word(const I &i) {
    if ((i.present & CORVANE_EXT_INTERFACE_OPERSTATE) == 0 || i.operstate < 0 ||
        static_cast<std::size_t>(i.operstate) >= std::size(operstate_words))
        return "";
    return operstate_words[i.operstate];
}

std::string_view duplex_word(const I &i) {
    if ((i.present & CORVANE_EXT_INTERFACE_DUPLEX) == 0) return "";
    return i.duplex == CORVANE_EXT_DUPLEX_FULL ? "full" : i.duplex == CORVANE_EXT_DUPLEX_HALF ? "half" : "";
}

template <typename Keep>
bool rows_of(scrape_context &context, std::vector<I> &rows, Keep keep) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_NET);
    if (handle == nullptr) return false;
    const std::size_t count = corvane_ext_interface_count(handle);
    for (std::size_t n = 0; n < count; n++) {
        I i{};
        if (corvane_ext_get_interface_row(handle, n, &i, sizeof i) != 0) return false;
        if (keep(text(i.name))) rows.push_back(i);
    }
    return true;
}

} // namespace

bool collect_netdev(scrape_context &context) {
    std::vector<I> rows;
    if (!rows_of(context, rows, [&](std::string_view name) { return context.settings.netdev_devices.passes(name); }))
        return false;
    for (const counter_field &f : counters) {
        context.out.family(f.id);
        for (const I &i : rows)
            if (i.present & CORVANE_EXT_INTERFACE_COUNTERS) context.out.sample({text(i.name)}, i.*f.value);
    }
    return true;
}

bool collect_netclass(scrape_context &context) {
    std::vector<I> rows;
    if (!rows_of(context, rows, [&](std::string_view name) { return !context.settings.netclass_ignored.matches(name); }))
        return false;
    exposition_writer &out = context.out;
    out.family(F::corvane_network_info);
    for (const I &i : rows) {
        const std::string_view address = (i.present & CORVANE_EXT_INTERFACE_ADDRESS) ? text(i.address) : "";
        // address, broadcast, device, duplex, ifalias, operstate
        out.sample({address, "", text(i.name), duplex_word(i), "", operstate_word(i)}, uint64_t{1});
    }
    out.family(F::corvane_network_up);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_OPERSTATE)
            out.sample({text(i.name)}, uint64_t{i.operstate == CORVANE_EXT_OPER_UP ? 1U : 0U});
    out.family(F::corvane_network_carrier);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_CARRIER) out.sample({text(i.name)}, uint64_t{i.carrier == 1 ? 1U : 0U});
    out.family(F::corvane_network_mtu_bytes);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_MTU) out.sample({text(i.name)}, uint64_t{i.mtu});
    out.family(F::corvane_network_speed_bytes);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_SPEED) out.sample({text(i.name)}, i.speed_mbps * 125000U);
    out.family(F::corvane_network_protocol_type);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_TYPE) out.sample({text(i.name)}, uint64_t{i.type});
    out.family(F::corvane_network_virtual);
    for (const I &i : rows)
        if (i.present & CORVANE_EXT_INTERFACE_VIRTUAL)
            out.sample({text(i.name)}, uint64_t{(i.flags & CORVANE_EXT_INTERFACE_IS_VIRTUAL) ? 1U : 0U});
    return true;
}

} // namespace corvane::metrics
