// The interface family: /proc/net/dev lines, the link attributes of sysfs
// (speed -1, unreadable ones as of a link that is down, virtual links),
// names that cannot be a sysfs entry, and the real host against
// `ip -s -j link` and psutil.
#include "ext/net.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::test::fixture_tree;
using corvane::test::needed_output;
using corvane::test::open_ext;
using corvane::test::sampled_ext;

// Names for the present bits, short enough that a row of the expected table can list them. The
// counters bit covers all sixteen counters of a line at once.
constexpr uint64_t k_counters = CORVANE_EXT_INTERFACE_COUNTERS;
constexpr uint64_t k_oper = CORVANE_EXT_INTERFACE_OPERSTATE;
constexpr uint64_t k_carrier = CORVANE_EXT_INTERFACE_CARRIER;
constexpr uint64_t k_mtu = CORVANE_EXT_INTERFACE_MTU;
constexpr uint64_t k_speed = CORVANE_EXT_INTERFACE_SPEED;
constexpr uint64_t k_duplex = CORVANE_EXT_INTERFACE_DUPLEX;
constexpr uint64_t k_type = CORVANE_EXT_INTERFACE_TYPE;
constexpr uint64_t k_address = CORVANE_EXT_INTERFACE_ADDRESS;
// Says only that it is known whether the link is virtual. The answer itself is in flags, which is
// why eth0 below has this bit with flags 0.
constexpr uint64_t k_virtual = CORVANE_EXT_INTERFACE_VIRTUAL;

std::vector<corvane_ext_interface> interfaces_of(corvane_ext *handle) {
    return corvane::test::rows_of(handle, corvane_ext_interface_count, corvane_ext_get_interface_row);
}

// In the order of the columns of /proc/net/dev, eight received and then eight sent, because the
// fixture's counters are compared by position.
std::vector<uint64_t> counters_of(const corvane_ext_interface &n) {
    return {n.rx_bytes,       n.rx_packets,      n.rx_errors,   n.rx_dropped,     n.rx_fifo_errors, n.rx_frame_errors,
            n.rx_compressed,  n.rx_multicast,    n.tx_bytes,    n.tx_packets,     n.tx_errors,      n.tx_dropped,
            n.tx_fifo_errors, n.tx_collisions,   n.tx_carrier_errors, n.tx_compressed};
}

// The colon decides whether a line is an interface: both header lines have none and are refused.
// An empty name or too few counters still parse, with the count reported, so that the family can
// judge them.
TEST(ParseNetDev, Lines) {
    struct case_ {
        const char *line;
        bool parsed;
        const char *name;
        size_t counters;
    } cases[] = {
        {"    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", true, "lo", 16},
        {"eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", true, "eth0", 16},  // no blank after the colon
        {"  a-very-long-interface-name-of-forty-bytes: 1 2 3", true, "a-very-long-interface-name-of-forty-bytes", 3},
        {"  : 1 2", true, "", 2},
        {"Inter-|   Receive                |  Transmit", false, "", 0},
        {" face |bytes    packets errs drop fifo frame compressed multicast|bytes", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        corvane::ext::net_dev_line got;
        ASSERT_EQ(corvane::ext::parse_net_dev_line(c.line, got), c.parsed) << c.line;
        // For a refused line nothing is expected of got, so its fields are not looked at.
        if (!c.parsed) continue;
        // The name is compared by pointer and length, without relying on a terminator after it.
        EXPECT_EQ(std::string(got.name, got.name_len), c.name) << c.line;
        EXPECT_EQ(got.counter_count, c.counters) << c.line;
    }
}

TEST(NetFamily, LinksOfAHost) {
    const fixture_tree tree("ext-net-links");
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_NET);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_NET), CORVANE_EXT_READ);
    const auto rows = interfaces_of(handle.get());
    // An attribute that could not be read has its bit clear and its field 0. docker0 and eth1 both
    // show carrier 0, but only docker0 has the bit: its carrier was measured, while that of eth1
    // is unknown.
    struct expected {
        const char *name;
        uint64_t present, flags;
        int32_t operstate, carrier;
        uint32_t mtu;
        uint64_t speed;
        int32_t duplex;
        uint32_t type;
        const char *address;
    } cases[] = {
        {"lo", k_counters | k_oper | k_carrier | k_mtu | k_type | k_address | k_virtual,
         CORVANE_EXT_INTERFACE_IS_VIRTUAL, CORVANE_EXT_OPER_UNKNOWN, 1, 65536, 0, 0, 772, "00:00:00:00:00:00"},
        {"eth0", k_counters | k_oper | k_carrier | k_mtu | k_speed | k_duplex | k_type | k_address | k_virtual, 0,
         CORVANE_EXT_OPER_UP, 1, 1500, 1000, CORVANE_EXT_DUPLEX_FULL, 1, "3c:52:82:aa:bb:cc"},
        {"wlan0", k_counters | k_oper | k_carrier | k_mtu | k_type | k_address | k_virtual, 0, CORVANE_EXT_OPER_DORMANT,
         0, 2304, 0, 0, 1, "a4:c3:f0:11:22:33"},  // speed -1, duplex "unknown"
        {"eth1", k_counters | k_oper | k_mtu | k_type | k_address | k_virtual, 0, CORVANE_EXT_OPER_DOWN, 0, 9000, 0, 0,
         1, "3c:52:82:dd:ee:ff"},  // carrier, speed and duplex cannot be read
        {"docker0", k_counters | k_oper | k_carrier | k_mtu | k_duplex | k_type | k_address | k_virtual,
         CORVANE_EXT_INTERFACE_IS_VIRTUAL, CORVANE_EXT_OPER_LOWER_LAYER_DOWN, 0, 1500, 0, CORVANE_EXT_DUPLEX_HALF, 1,
         "02:42:ac:11:00:01"},  // speed 4294967295
    };
    // Rows are matched with cases by position, so the sizes must agree before either is indexed,
    // and the interfaces must come in the order listed above.
    ASSERT_EQ(rows.size(), sizeof cases / sizeof *cases);
    for (size_t i = 0; i < rows.size(); i++) {
        const auto &got = rows[i];
        const auto &e = cases[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(got.name, e.name);
        EXPECT_EQ(got.present, e.present);
        EXPECT_EQ(got.flags, e.flags);
        EXPECT_EQ(got.operstate, e.operstate);
        EXPECT_EQ(got.carrier, e.carrier);
        EXPECT_EQ(got.mtu, e.mtu);
        // wlan0 has -1 and docker0 4294967295, which are the same 32 bits read with and without a
        // sign. Both mean an unknown speed, so no bit is set and the field is 0.
        EXPECT_EQ(got.speed_mbps, e.speed);
        EXPECT_EQ(got.duplex, e.duplex);
        EXPECT_EQ(got.type, e.type);
        EXPECT_STREQ(got.address, e.address);
        std::vector<uint64_t> want;
        // The fixture numbers its counters by row and column: for eth0, at i = 1, they run from
        // 201 to 216. A swapped column or a row given to the wrong interface shows at once.
        for (uint64_t k = 1; k <= 16; k++) want.push_back((i + 1) * 100 + k);
        EXPECT_EQ(counters_of(got), want);
    }
}

// Links left out, /sys/class/net is never read: every interface has its
// counters alone (no attribute bit, no zeros that look measured), also when
// the class folder would be unreadable; an unknown bit is refused.
TEST(NetFamily, SkipsLinksWhenAsked) {
    for (const bool damaged : {false, true}) {
        const fixture_tree tree("ext-net-links");
        if (damaged) {
            // A plain file in place of the folder: a lookup below it would fail, so a sample that
            // is still READ has not depended on it.
            tree.remove("sys/class/net");
            tree.write("sys/class/net", "not a folder\n");
        }
        corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_NET);
        options.net = CORVANE_EXT_NET_SKIP_LINKS;
        auto handle = open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_NET), CORVANE_EXT_READ) << damaged;
        const auto rows = interfaces_of(handle.get());
        ASSERT_EQ(rows.size(), 5u) << damaged;
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(rows[i].present, k_counters);
            EXPECT_EQ(rows[i].flags, 0u);
            // The counters come from /proc/net/dev alone and must be unaffected: the third row, at
            // i = 2, has 301.
            EXPECT_EQ(rows[i].rx_bytes, (i + 1) * 100 + 1);
        }
    }
    const fixture_tree tree("ext-net-links");
    corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_NET);
    // The bit after the known one, which no option of this library uses. A new option that takes
    // it means choosing another bit here.
    options.net = CORVANE_EXT_NET_SKIP_LINKS << 1;
    int rc = 0;
    EXPECT_FALSE(open_ext(options, &rc));
    EXPECT_EQ(rc, -EINVAL);
}

// Names that cannot stand as one entry of /sys/class/net read nothing
// there (here the attributes of the class folder itself, or of its
// parent, would be read); an interface without an entry has its counters
// only; a line cut short has no counters.
TEST(NetFamily, NamesThatCannotBeEntries) {
    const fixture_tree tree("ext-net-links");
    // Decoys, so that a wrong lookup finds something. An empty name or "." would lead to the class
    // folder itself and ".." to its parent; without these files such a lookup would read nothing
    // and go unnoticed. eth0x is an entry that merely begins like a real one.
    for (const char *leaf : {"operstate", "mtu", "type", "address", "speed"}) {
        tree.write(std::string("sys/class/net/") + leaf, "1\n");
        tree.write(std::string("sys/class/") + leaf, "1\n");
        tree.write(std::string("sys/class/net/eth0x/") + leaf, "1\n");
    }
    // Two lines without a colon take the place of the file's header and must give no rows.
    std::string dev = "h1\nh2\n";
    // "gone" is a proper name that has no entry, unlike the others, which would escape the folder
    // or name it. All six must end the same way, with counters only.
    for (const char *name : {"", ".", "..", "eth0/..", "../net", "gone"})
        dev += std::string(name) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    // Longer than the 255 bytes Linux allows for one file name, so it cannot be an entry, yet the
    // row must carry it uncut.
    const std::string long_name(300, 'x');
    dev += long_name + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    dev += "eth0: 1 2 3\n";
    tree.write("proc/net/dev", dev);
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_NET);
    ASSERT_TRUE(handle);
    const auto rows = interfaces_of(handle.get());
    // Six names from the loop, the long one and the short eth0 line: unusual names are kept as
    // rows, not dropped.
    ASSERT_EQ(rows.size(), 8u);
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(rows[i].present, k_counters) << rows[i].name;
    EXPECT_EQ(std::string(rows[6].name), long_name);
    EXPECT_STREQ(rows[7].name, "eth0");
    // Three of sixteen counters are not reported in part: the bit is clear and rx_bytes is 0
    // although the line gave 1. The mtu still comes from sysfs, since the two sources do not
    // depend on each other.
    EXPECT_EQ(rows[7].present & k_counters, 0u);
    EXPECT_EQ(rows[7].rx_bytes, 0u);
    EXPECT_EQ(rows[7].mtu, 1500u);
}

TEST(NetFamily, DamagedFileIsUnreadable) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        std::string reason;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc/net/dev"); }, strerror(ENOENT)},
        {"a directory", [](const fixture_tree &t) { t.remove("proc/net/dev"); t.mkdir("proc/net/dev"); },
         strerror(EISDIR)},
        {"empty", [](const fixture_tree &t) { t.write("proc/net/dev", ""); }, "empty"},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-net-links");
        // Damaged before the handle exists, because sampled_ext opens and samples in one step.
        c.damage(tree);
        auto handle = sampled_ext(tree.root(), CORVANE_EXT_NET);
        ASSERT_TRUE(handle);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_NET), CORVANE_EXT_UNREADABLE) << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_NET)),
                  tree.root() + "/proc/net/dev: " + c.reason);
        // An unreadable family has no rows at all; its status is what tells this from a host
        // without interfaces.
        EXPECT_EQ(corvane_ext_interface_count(handle.get()), 0u);
    }
}

// ------------------------------------------------------------- this host

struct ip_link {
    std::string operstate, address;
    uint64_t mtu = 0;
    uint64_t stats[10] = {};  // rx bytes packets errors dropped multicast, tx bytes packets errors dropped collisions
};

std::map<std::string, ip_link> ip_links() {
    std::map<std::string, ip_link> out;
    const std::string text = needed_output("ip -s -j link");
    yyjson_doc *doc = yyjson_read(text.c_str(), text.size(), 0);
    // EXPECT and a plain return, because the ASSERT macros return without a value and cannot be
    // used in a function that gives back a map.
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr) return out;
    yyjson_val *links = yyjson_doc_get_root(doc);
    size_t i, n;
    yyjson_val *link;
    yyjson_arr_foreach(links, i, n, link) {
        ip_link l;
        l.operstate = yyjson_get_str(yyjson_obj_get(link, "operstate"));
        // A link may have no address in the output, and a std::string must not be built from a
        // null pointer, so it becomes an empty one.
        const char *address = yyjson_get_str(yyjson_obj_get(link, "address"));
        l.address = address != nullptr ? address : "";
        l.mtu = yyjson_get_uint(yyjson_obj_get(link, "mtu"));
        yyjson_val *stats = yyjson_obj_get(link, "stats64");
        yyjson_val *rx = yyjson_obj_get(stats, "rx");
        yyjson_val *tx = yyjson_obj_get(stats, "tx");
        const char *rx_keys[] = {"bytes", "packets", "errors", "dropped", "multicast"};
        const char *tx_keys[] = {"bytes", "packets", "errors", "dropped", "collisions"};
        // Received figures fill indexes 0 to 4 and sent ones 5 to 9, so k = 1 stores the packets
        // at 1 and 6. stat_of keeps the same order.
        for (int k = 0; k < 5; k++) {
            l.stats[k] = yyjson_get_uint(yyjson_obj_get(rx, rx_keys[k]));
            l.stats[5 + k] = yyjson_get_uint(yyjson_obj_get(tx, tx_keys[k]));
        }
        out[yyjson_get_str(yyjson_obj_get(link, "ifname"))] = l;
    }
    // The strings belong to the document; they have been copied into the map by now, so it can go.
    yyjson_doc_free(doc);
    return out;
}

// Gives the counter at the index that ip_link::stats uses for it, with k from 0 to 9. The two
// orders must be changed together.
uint64_t stat_of(const corvane_ext_interface &n, int k) {
    const uint64_t v[10] = {n.rx_bytes, n.rx_packets, n.rx_errors, n.rx_dropped, n.rx_multicast,
                            n.tx_bytes, n.tx_packets, n.tx_errors, n.tx_dropped, n.tx_collisions};
    return v[k];
}

// ip's figures, taken between two samples: counters between them, the
// link attributes equal.
TEST(NetFamily, AgreesWithIpOnThisHost) {
    auto handle = sampled_ext("/", CORVANE_EXT_NET);
    ASSERT_TRUE(handle);
    const auto first = interfaces_of(handle.get());
    const auto links = ip_links();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto second = interfaces_of(handle.get());
    ASSERT_EQ(first.size(), links.size());
    for (size_t i = 0; i < first.size(); i++) {
        const auto &a = first[i];
        SCOPED_TRACE(a.name);
        ASSERT_EQ(links.count(a.name), 1u);
        // Both samples must list the same interfaces in the same order, since the bounds for link
        // i are taken from row i of each.
        ASSERT_STREQ(second[i].name, a.name);
        const ip_link &l = links.at(a.name);
        for (int k = 0; k < 10; k++) {
            if (k == 3 || k == 8) continue;  // ip adds the other drop counters of the link to "dropped"
            EXPECT_LE(stat_of(a, k), l.stats[k]) << "stat " << k;
            EXPECT_LE(l.stats[k], stat_of(second[i], k)) << "stat " << k;
        }
        EXPECT_EQ(a.mtu, l.mtu);
        EXPECT_EQ(std::string(a.address), l.address);
        // Indexed by operstate, so the order is that of the kernel's numbers for these states,
        // from 0 for unknown to 6 for up.
        const char *states[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
        // Without this check an unread state, which is 0, would pass as UNKNOWN.
        ASSERT_NE(a.present & k_oper, 0u);
        EXPECT_EQ(states[a.operstate], l.operstate);
        EXPECT_NE(a.present & k_virtual, 0u);
    }
}

// psutil's net_if_stats (speed 0 for unknown) and net_io_counters.
TEST(NetFamily, AgreesWithPsutilOnThisHost) {
    auto handle = sampled_ext("/", CORVANE_EXT_NET);
    ASSERT_TRUE(handle);
    const auto first = interfaces_of(handle.get());
    // nowrap=False asks for the raw counters, without psutil's own correction for ones that
    // wrapped. The script stands in single quotes for the shell and so must contain none itself.
    const std::string text = needed_output(
        "/usr/bin/python3 -c 'import psutil\n"
        "c = psutil.net_io_counters(pernic=True, nowrap=False)\n"
        "for n, s in psutil.net_if_stats().items():\n"
        "    print(n, int(s.isup), s.duplex, s.speed, s.mtu, c[n].bytes_recv, c[n].packets_recv, c[n].errin, "
        "c[n].bytes_sent, c[n].packets_sent, c[n].errout)'");
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto second = interfaces_of(handle.get());
    // psutil may list the interfaces in another order than the rows, so they are matched by name.
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < first.size(); i++) index[first[i].name] = i;
    std::istringstream lines(text);
    std::string line;
    size_t compared = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name;
        int isup = 0, duplex = 0;
        uint64_t speed = 0, mtu = 0, v[6];
        f >> name >> isup >> duplex >> speed >> mtu;
        for (uint64_t &x : v) f >> x;
        // Must come before index[name], which would add a missing name with the value 0 and
        // compare the line with the first interface.
        ASSERT_EQ(index.count(name), 1u) << name;
        const auto &a = first[index[name]];
        const auto &b = second[index[name]];
        SCOPED_TRACE(name);
        EXPECT_EQ(a.mtu, mtu);
        EXPECT_EQ((a.present & k_speed) != 0 ? a.speed_mbps : 0, speed);
        EXPECT_EQ((a.present & k_duplex) != 0 ? a.duplex : 0, duplex);  // psutil's NIC_DUPLEX_* numbers
        // Lower and upper bounds in the order in which the script prints its six counters; the
        // three arrays are compared by position.
        const uint64_t lo[6] = {a.rx_bytes, a.rx_packets, a.rx_errors, a.tx_bytes, a.tx_packets, a.tx_errors};
        const uint64_t hi[6] = {b.rx_bytes, b.rx_packets, b.rx_errors, b.tx_bytes, b.tx_packets, b.tx_errors};
        for (int k = 0; k < 6; k++) {
            EXPECT_LE(lo[k], v[k]) << k;
            EXPECT_LE(v[k], hi[k]) << k;
        }
        compared++;
    }
    // Without this, empty output would skip the loop and pass, and an interface that psutil leaves
    // out would go unnoticed.
    EXPECT_EQ(compared, first.size());
}

}  // namespace
